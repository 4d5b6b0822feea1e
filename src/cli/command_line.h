// Command line of the engine: parsing into StackOptions, the usage text and dispatch to the self-test or a
// stacking job.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "pipeline/stack_request.h"

namespace tv {

// Walks the arguments after the program name. Options match whole arguments only; a value option
// takes the next argument whatever it is; unknown arguments are skipped. Never fails.
StackOptions parseArguments(const std::vector<std::string>& args);

// "0" and "false" give false, anything else true.
bool parseSwitch(const std::string& value);

// Base-10 like strtol (leading blanks, one sign, trailing junk ignored), clamped to 1..64;
// 16 when the text holds no number or it does not fit in 32 bits.
int32_t parseSmooth(const std::string& value);

void printUsage(std::ostream& out);

// The whole program: argument vector (program name first) to exit code.
int runCommandLine(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace tv
