// The command for people as a whole: arguments to exit code, with the job run in-process.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace tv::people {

// Runs `tamrivolen` with args (program name first). Messages go to err, prefixed "tamrivolen: ", the progress
// display too (a bar when terminalColumns > 0, else plain lines); --help and --version to out. Exit codes: 0
// done, 2 a command line it cannot take (before any work), and otherwise the engine's own (3 an input that
// cannot be read, 4 an output that cannot be written).
int runCommand(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err,
               int terminalColumns);

}  // namespace tv::people
