/*
 * Gives the tests scratch directories, child processes, file helpers, synthetic images and image
 * comparisons. Processes run in two ways: one call that runs a program to its end and returns its
 * output and status, or an object that reads the engine's lines while it still runs and collects
 * the status in a final step. Thread count, kernel table and scratch directories are undone by
 * destructors, so a test that ends early leaves no setting behind. Generated images depend on
 * their seed alone, which lets a test build the same input twice.
 */
#include "test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "base/parallel_rows.h"

namespace tvtest {

namespace fs = std::filesystem;

// The destructor sets 0, not a remembered earlier count, so the end of an inner object also ends
// what an outer one forced.
ForcedThreads::~ForcedThreads() { tv::setRowThreads(0); }
void ForcedThreads::set(unsigned threads) { tv::setRowThreads(threads); }

// Goes back to the level detected for this machine, whatever was forced before.
ForcedKernels::~ForcedKernels() { tv::setSimdLevelForTesting(tv::detectedSimdLevel()); }
void ForcedKernels::set(tv::SimdLevel level) { tv::setSimdLevelForTesting(level); }

ScratchDir::ScratchDir() {
    static std::atomic<int> counter{0};
    // The process id separates test programs running at the same time, the counter separates
    // directories within one of them.
    path = fs::temp_directory_path() / ("tv_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    // Process ids are reused, so a directory left by an earlier run may have this very name; its
    // files must not show up in the new test.
    fs::remove_all(path);
    fs::create_directories(path);
}

ScratchDir::~ScratchDir() {
    // With an error code remove_all reports failure instead of throwing, which in a destructor
    // would end the program.
    std::error_code ec;
    fs::remove_all(path, ec);
}

// Reads to end of file; a read error, as on a descriptor of -1, ends the loop too and leaves what
// was gathered so far, possibly nothing.
static std::string slurp(int fd) {
    std::string data;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
    return data;
}

// Without pipes the child writes to files, so it cannot stall on a full pipe and the parent simply
// waits and reads them afterwards. With pipes the parent has to read while the child runs, and
// waits once both streams have ended.
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& options) {
    ScratchDir tmp;
    const std::string outPath = options.stdoutPath.empty() ? tmp.file("out") : options.stdoutPath;
    const std::string errPath = tmp.file("err");
    int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
    // Close-on-exec keeps the pipe descriptors themselves out of the program; the copies dup2
    // makes at 1 and 2 do not inherit the flag and stay open.
    if (options.throughPipes && (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0)) return {};
    pid_t pid = ::fork();
    // The child leaves through execv or _exit and never returns from here: running the destructor
    // of tmp would delete the directory the parent still needs.
    if (pid == 0) {
        if (options.addressSpaceLimit != 0) {
            const rlimit limit{options.addressSpaceLimit, options.addressSpaceLimit};
            ::setrlimit(RLIMIT_AS, &limit);
        }
        // A pending alarm survives execv, so SIGALRM ends a program that overruns unless it
        // handles the signal.
        if (options.secondsAllowed != 0) ::alarm(options.secondsAllowed);
        // Opened before the change of directory, so a relative stdin path counts from the test's
        // own directory.
        const int in = ::open(options.stdinPath.empty() ? "/dev/null" : options.stdinPath.c_str(), O_RDONLY);
        ::dup2(in, 0);
        if (!options.workingDirectory.empty() && ::chdir(options.workingDirectory.c_str()) != 0) ::_exit(126);
        const int o = options.throughPipes ? outPipe[1] : ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = options.throughPipes ? errPipe[1] : ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(o, 1);
        ::dup2(e, 2);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ProcessResult result;
    if (options.throughPipes) {
        ::close(outPipe[1]), ::close(errPipe[1]);
        // Both streams are watched together: reading one to its end first would deadlock with a
        // child blocked on the other, full pipe. The parent's write ends are closed by now, as end
        // of file comes only when no writer is left.
        pollfd streams[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
        std::string* into[2] = {&result.out, &result.err};
        for (int open = 2; open > 0;) {
            if (::poll(streams, 2, -1) < 0 && errno != EINTR) break;
            for (int i = 0; i < 2; ++i) {
                if (streams[i].fd < 0 || streams[i].revents == 0) continue;
                char buf[65536];
                const ssize_t n = ::read(streams[i].fd, buf, sizeof buf);
                if (n > 0) {
                    into[i]->append(buf, size_t(n));
                } else if (n == 0 || errno != EINTR) {
                    ::close(streams[i].fd);
                    // poll skips entries with a negative descriptor, so the finished stream no
                    // longer wakes the loop.
                    streams[i].fd = -1;
                    --open;
                }
            }
        }
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    // An exit with 3 gives 3, an end by SIGALRM (14) gives 128 + 14 = 142. The child's own
    // failures show as 126 for the working directory and 127 for execv.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // Linux reports ru_maxrss in KiB, so no conversion is needed.
    result.peakKiB = usage.ru_maxrss;
    if (options.throughPipes) return result;
    int fd = ::open(outPath.c_str(), O_RDONLY);
    result.out = slurp(fd);
    ::close(fd);
    fd = ::open(errPath.c_str(), O_RDONLY);
    result.err = slurp(fd);
    ::close(fd);
    return result;
}

ProcessResult runEngine(const std::vector<std::string>& args, const ProcessOptions& options) {
    return runProcess(ENGINE_BINARY, args, options);
}

// Starts the engine and returns at once, with its stdout as a line stream and its stderr as a raw
// descriptor that is not read until finish(). A negative fileSizeLimit means no limit, while 0 is
// a real one.
RunningEngine::RunningEngine(std::vector<std::string> args, const std::vector<std::string>& env, long fileSizeLimit) {
    std::vector<char*> argv = {const_cast<char*>(ENGINE_BINARY)};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int o[2], e[2];
    if (::pipe(o) != 0 || ::pipe(e) != 0) return;
    pid = ::fork();
    if (pid == 0) {
        ::dup2(o[1], 1), ::dup2(e[1], 2);
        ::close(o[0]), ::close(e[0]);
        // putenv keeps the pointer instead of copying; the strings of env live until execv has
        // taken them over.
        for (const auto& setting : env) ::putenv(const_cast<char*>(setting.c_str()));
        if (fileSizeLimit >= 0) {
            // An ignored signal stays ignored across execv, so a write past the limit fails with
            // EFBIG in the engine instead of killing it.
            std::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{rlim_t(fileSizeLimit), rlim_t(fileSizeLimit)};
            ::setrlimit(RLIMIT_FSIZE, &limit);
        }
        ::execv(ENGINE_BINARY, argv.data());
        ::_exit(127);
    }
    ::close(o[1]), ::close(e[1]);
    out = ::fdopen(o[0], "r");
    errFd = e[0];
}

// Blocks until a line or the end of the stream arrives. The line keeps its newline, and one call
// returns at most 1023 characters.
bool RunningEngine::readLine(std::string& line) {
    char buffer[1024];
    if (!out || !std::fgets(buffer, sizeof buffer, out)) return false;
    line = buffer;
    return true;
}

// Lines before the match are consumed and lost to later calls; false means the stream ended
// without the text.
bool RunningEngine::waitForLine(const std::string& text, std::string* found) {
    std::string line;
    while (readLine(line))
        if (line.find(text) != std::string::npos) {
            if (found) *found = line;
            return true;
        }
    return false;
}

// Stderr is drained before the wait, since an engine blocked on a full stderr pipe would never
// exit. Closing stdout first means that an engine still writing there gets SIGPIPE or EPIPE. The
// members are reset, so a second call finds nothing to do and returns 0.
int RunningEngine::finish() {
    if (out) std::fclose(out), out = nullptr;
    char buffer[1024];
    ssize_t got;
    while (errFd >= 0 && (got = ::read(errFd, buffer, sizeof buffer)) > 0) err.append(buffer, size_t(got));
    if (errFd >= 0) ::close(errFd), errFd = -1;
    int status = 0;
    if (pid > 0) ::waitpid(pid, &status, 0), pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The stream closes on return, so a process started afterwards sees the complete bytes.
void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << bytes;
}

std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

bool fileExists(const std::string& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// Unlike runProcess, an end by signal gives -1 here, and the output is discarded.
int shell(const std::string& command) {
    int status = std::system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Creations count from this point on, so the watch must exist before the process that creates the
// file is started.
CreationWatch::CreationWatch(const std::string& dir) : fd_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    inotify_add_watch(fd_, dir.c_str(), IN_CREATE);
}

CreationWatch::~CreationWatch() { ::close(fd_); }

// The timeout restarts after each batch of events, so it limits the quiet time, not the total.
// Events behind the match in the same batch are dropped.
bool CreationWatch::waitFor(const std::string& prefix, int timeoutMs) {
    alignas(inotify_event) char buffer[8192];
    pollfd p{fd_, POLLIN, 0};
    while (::poll(&p, 1, timeoutMs) > 0) {
        const ssize_t got = ::read(fd_, buffer, sizeof buffer);
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if (event->len > 0 && std::string(event->name).rfind(prefix, 0) == 0) return true;
            // Records vary in size: len counts the name with its padding, and the next header
            // begins right after it.
            at += ssize_t(sizeof(inotify_event) + event->len);
        }
    }
    return false;
}

// An unreadable directory gives an empty list. The order is unspecified, so sort before comparing.
std::vector<std::string> listDir(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
    return names;
}

tv::FrameTransform translation(double tx, double ty) { return tv::FrameTransform{{1, 0, tx, 0, 1, ty, 0, 0}}; }

int maxDifference(const tv::Image16& a, const tv::Image16& b) {
    // Two 16-bit samples differ by 65535 at most, so 1 << 20 cannot be mistaken for a real
    // difference.
    if (a.samples.size() != b.samples.size()) return 1 << 20;
    int worst = 0;
    for (size_t i = 0; i < a.samples.size(); ++i)
        worst = std::max(worst, std::abs(int(a.samples[i]) - int(b.samples[i])));
    return worst;
}

std::vector<uint8_t> iccProfile(uint32_t seed) {
    // Header, tag count, one tag entry and its data: 164 bytes. The data therefore starts at 128 +
    // 4 + 12 = 144, the offset written into the tag entry.
    std::vector<uint8_t> p(128 + 4 + 12 + 20, 0);
    auto be32 = [&](size_t at, uint32_t v) {
        // Most significant byte first, as ICC requires: the size 164 becomes 00 00 00 A4.
        for (int i = 0; i < 4; ++i) p[at + i] = uint8_t(v >> (24 - 8 * i));
    };
    auto tag = [&](size_t at, const char* four) { std::memcpy(&p[at], four, 4); };
    be32(0, uint32_t(p.size()));
    be32(8, 0x02100000);  // version 2.1
    tag(12, "mntr"), tag(16, "RGB "), tag(20, "XYZ "), tag(36, "acsp");
    be32(68, 0x0000F6D6), be32(72, 0x00010000), be32(76, 0x0000D32D);  // D50
    be32(80, seed);                                                    // creator: what tells profiles apart
    be32(128, 1);                                                      // one tag: the white point
    tag(132, "wtpt"), be32(136, 144), be32(140, 20);
    tag(144, "XYZ "), be32(152, 0x0000F6D6), be32(156, 0x00010000), be32(160, 0x0000D32D);
    return p;
}

// Text values lose trailing newlines and blanks, binary ones are returned byte for byte. A failing
// command gives an empty string.
std::string exiftoolValue(const std::string& path, const std::string& tag, bool binary) {
    ScratchDir dir;
    const std::string command = "exiftool -q -q " + std::string(binary ? "-b" : "-s3") + " -" + tag + " '" + path +
                                "' > '" + dir.file("value") + "' 2>/dev/null";
    std::string value = std::system(command.c_str()) == 0 ? readFile(dir.file("value")) : "";
    if (!binary)
        while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.pop_back();
    return value;
}

tv::Image16 constantImage(int32_t width, int32_t height, uint16_t value) {
    tv::Image16 img;
    img.reset(width, height);
    std::fill(img.samples.begin(), img.samples.end(), value);
    return img;
}

tv::Image16 patternImage(int32_t width, int32_t height, uint32_t seed) {
    std::mt19937 rng(seed);
    tv::Image16 img;
    img.reset(width, height);
    // Keeps the low 16 bits of each draw. The standard fixes the sequence of mt19937, so a seed
    // gives the same image with any library.
    for (auto& s : img.samples) s = static_cast<uint16_t>(rng());
    return img;
}

tv::GrayImage randomGray(int32_t width, int32_t height, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    tv::GrayImage g(width, height);
    for (float& v : g.data) v = u(rng);
    return g;
}

// Compares bit patterns, stricter than ==: 0.0 and -0.0 differ, while a NaN equals its own copy.
bool sameBits(const tv::GrayImage& a, const tv::GrayImage& b) {
    return a.width == b.width && a.height == b.height && a.data.size() == b.data.size() &&
           std::memcmp(a.data.data(), b.data.data(), a.data.size() * sizeof(float)) == 0;
}

bool sameBits(const tv::Image16& a, const tv::Image16& b) {
    return a.width == b.width && a.height == b.height && a.samples == b.samples;
}

SmoothScene::SmoothScene(uint32_t seed, double width, double height) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    // Widths run from 4 to 40 pixels and amplitudes from -0.25 to 0.25. Braces evaluate from left
    // to right, which fixes which draw becomes which value.
    for (int i = 0; i < 40; ++i)
        blobs.push_back({u(rng) * width, u(rng) * height, 4 + 36 * u(rng), (u(rng) - 0.5) * 0.5});
    for (int i = 0; i < 10; ++i) {
        // Periods grow geometrically from 7 pixels at i = 0 to 160 at i = 9, about 1.42 times per
        // step, so fine and coarse detail are both present.
        const double period = 7 * std::pow(160.0 / 7, i / 9.0), angle = u(rng) * M_PI;
        waves.push_back({std::cos(angle) / period, std::sin(angle) / period, u(rng) * 6.3, 0.04});
    }
}

// A formula rather than stored pixels, so it can be evaluated at fractional or shifted positions
// without interpolation error. The sum is not clamped to 0..1.
double SmoothScene::at(double x, double y) const {
    double v = 0.5;
    for (const Blob& b : blobs) {
        const double dx = x - b.x, dy = y - b.y;
        v += b.amp * std::exp(-(dx * dx + dy * dy) / (2 * b.sigma * b.sigma));
    }
    for (const Wave& w : waves) v += w.amp * std::sin(2 * M_PI * (w.fx * x + w.fy * y) + w.phase);
    return v;
}

// A line passes if it begins with one of the kinds. An empty stream passes, an unfinished last
// line does not; that check also ensures the find below meets a newline.
bool onlyProtocolLines(const std::string& stream, const std::vector<std::string>& kinds) {
    if (!stream.empty() && stream.back() != '\n') return false;
    size_t at = 0;
    while (at < stream.size()) {
        const size_t end = stream.find('\n', at);
        const std::string line = stream.substr(at, end - at);
        if (std::none_of(kinds.begin(), kinds.end(), [&](const std::string& k) { return line.rfind(k, 0) == 0; }))
            return false;
        at = end + 1;
    }
    return true;
}

}  // namespace tvtest

int tvtest::heldCancellationSignals() {
    sigset_t now;
    // With a null set the mask is only read, and the first argument has no effect. The result, 0
    // to 4, concerns the calling thread alone.
    pthread_sigmask(SIG_BLOCK, nullptr, &now);
    int held = 0;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) held += sigismember(&now, sig);
    return held;
}
