// Entry point of `tamrivolen`, the command for people.
#include <sys/ioctl.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "base/cancellation.h"
#include "base/process_settings.h"
#include "people/command.h"

int main(int argc, char** argv) {
    std::ios::sync_with_stdio(true);
    tv::keepFreedImageMemory();
    tv::installCancellationHandlers();
    // Zero columns tells the command that standard error is no terminal, so it prints plain lines
    // instead of a bar. A terminal that reports no width, or a width of 0, is taken as 80 columns.
    int columns = 0;
    if (::isatty(STDERR_FILENO)) {
        winsize size{};
        columns = ::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : 80;
    }
    std::vector<std::string> args(argv, argv + argc);
    return tv::people::runCommand(args, std::cin, std::cout, std::cerr, columns);
}
