// The "--self-test" command: checks the engine's components on synthetic data.
#pragma once

#include <iosfwd>

namespace tv {

// 0 when every check passed, 2 when one failed (one "SELF_TEST_FAIL|" line on err).
int runSelfTest(std::ostream& out, std::ostream& err);

}  // namespace tv
