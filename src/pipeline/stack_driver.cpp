#include "pipeline/stack_driver.h"

#include <ostream>

namespace tv {

int runStack(StackOptions options, std::ostream& out, std::ostream& err) {
    (void)out;
    FusionMode mode;
    if (int code = validateStackRequest(options, mode, err)) return code;
    return 0;
}

}  // namespace tv
