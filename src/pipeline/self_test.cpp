// The self-test command. Its checks need the alignment and strip-wise median stages, which the engine does
// not have yet, so it cannot pass: it reports failure through its exit code.
#include "pipeline/self_test.h"

namespace tv {

int runSelfTest(std::ostream&, std::ostream&) { return 2; }

}  // namespace tv
