#include "pipeline/self_test.h"

namespace tv {

int runSelfTest(std::ostream&, std::ostream&) { return 2; }

}  // namespace tv
