// Entry point: translates the argument vector into a command and returns its exit code.
#include <iostream>
#include <string>
#include <vector>

#include "base/cancellation.h"
#include "base/process_settings.h"
#include "cli/command_line.h"

int main(int argc, char** argv) {
    std::ios::sync_with_stdio(true);
    tv::keepFreedImageMemory();
    tv::installCancellationHandlers();
    std::vector<std::string> args(argv, argv + argc);
    return tv::runCommandLine(args, std::cout, std::cerr);
}
