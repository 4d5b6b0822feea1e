// Entry point of `tamrivolen`: the command for people, and with "app" the application in the browser.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <iostream>
#include <streambuf>
#include <string>
#include <vector>

#include "base/cancellation.h"
#include "base/file_helpers.h"
#include "base/process_settings.h"
#include "app/app_server.h"
#include "people/command.h"

namespace {

// Standard error through a descriptor of its own, so that what a person is told reaches the terminal even while
// a format library's decode has the process's standard error silenced.
class DescriptorBuffer : public std::streambuf {
public:
    explicit DescriptorBuffer(int fd) : fd_(fd) {}

private:
    int overflow(int c) override {
        const char ch = static_cast<char>(c);
        return c == traits_type::eof() || tv::writeFully(fd_, &ch, 1) ? c : traits_type::eof();
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        return tv::writeFully(fd_, s, size_t(n)) ? n : 0;
    }
    int fd_;
};

}  // namespace

int main(int argc, char** argv) {
    std::ios::sync_with_stdio(true);
    // A job keeps its freed memory for the next frame; the application's server, which lives long and looks at one
    // image at a time, gives it back.
    const bool server = argc > 1 && std::string(argv[1]) == "app" && !(argc > 2 && std::string(argv[2]) == "--worker");
    if (!server) tv::keepFreedImageMemory();
    tv::installCancellationHandlers();
    int columns = 0;
    if (::isatty(STDERR_FILENO)) {
        winsize size{};
        columns = ::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : 80;
    }
    const int errFd = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    DescriptorBuffer errBuffer(errFd >= 0 ? errFd : STDERR_FILENO);
    std::ostream err(&errBuffer);
    std::vector<std::string> args(argv, argv + argc);
    if (args.size() > 1 && args[1] == "app")  // the application in the browser, and its jobs' workers
        return tv::app::runApp(std::vector<std::string>(args.begin() + 2, args.end()), std::cin, std::cout, err);
    return tv::people::runCommand(args, std::cin, std::cout, err, columns);
}
