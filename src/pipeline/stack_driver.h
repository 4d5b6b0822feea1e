// The stacking job: validation, then frame geometry (or an alignment stage), fusion of every frame,
// finalisation and writing, with fixed progress reports and one error line and exit code for any failure.
#pragma once

#include <iosfwd>

#include "pipeline/stack_request.h"

namespace tv {

// Validates the request (INVALID_ARGS, exit 2) and runs the job. Returns the process exit code.
int runStack(StackOptions options, std::ostream& out, std::ostream& err);

}  // namespace tv
