// Helpers shared by the tests: a scratch directory per test, running the engine as a process,
// reading and writing small files.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "align/transform.h"
#include "base/process_settings.h"
#include "imageio/image.h"

namespace tvtest {

// A fresh directory below the system temporary directory, removed with the object.
struct ScratchDir {
    std::filesystem::path path;
    ScratchDir();
    ~ScratchDir();
    std::string file(const std::string& name) const { return (path / name).string(); }
};

struct ProcessResult {
    int exitCode = -1;  // exit status, or 128 + signal number
    std::string out;
    std::string err;
    long peakKiB = 0;  // the most memory the process had resident
};

struct ProcessOptions {
    std::string stdoutPath;          // where standard output goes (read back into out), else a file of its own
    uint64_t addressSpaceLimit = 0;  // bytes of address space the process may have (0: as the test has)
    unsigned secondsAllowed = 0;     // the process is ended by SIGALRM after this many seconds (0: never)
    bool throughPipes = false;       // standard output and error are pipes (else files)
    std::string stdinPath;           // where standard input comes from (else /dev/null)
    std::string workingDirectory;    // where the process starts (else the test's own)
};

// Runs the program with the arguments (no shell), capturing both streams.
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& options = {});
ProcessResult runEngine(const std::vector<std::string>& args, const ProcessOptions& options = {});

// The engine started with its standard output and error on pipes, read line by line while it runs. env adds
// NAME=value settings to its environment; a fileSizeLimit >= 0 caps the size of any file it writes (as a full
// disk would, with SIGXFSZ ignored so that writes fail instead).
struct RunningEngine {
    pid_t pid = -1;
    FILE* out = nullptr;
    int errFd = -1;
    std::string err;

    explicit RunningEngine(std::vector<std::string> args, const std::vector<std::string>& env = {},
                           long fileSizeLimit = -1);
    bool readLine(std::string& line);
    // Reads lines until one contains text; false when the output ends first.
    bool waitForLine(const std::string& text, std::string* line = nullptr);
    // Closes standard output (a front end going away), waits for the engine and returns its exit code (128 +
    // signal when killed) after collecting standard error.
    int finish();
    ~RunningEngine() { finish(); }
};

void writeFile(const std::string& path, const std::string& bytes);
std::string readFile(const std::string& path);
bool fileExists(const std::string& path);

// Runs a command line through the shell, output discarded; returns its exit status.
int shell(const std::string& command);

// The transform of a shift by (tx, ty).
tv::FrameTransform translation(double tx, double ty);

// The largest difference between two images' samples (a large number when their sizes differ).
int maxDifference(const tv::Image16& a, const tv::Image16& b);

// A small valid ICC profile (an RGB display profile with a white point) whose bytes differ for every seed.
std::vector<uint8_t> iccProfile(uint32_t seed);

// What exiftool prints for one tag of a file (-s3: the value alone, -b: binary values as they are).
std::string exiftoolValue(const std::string& path, const std::string& tag, bool binary = false);

// Every sample of every channel equal to value.
tv::Image16 constantImage(int32_t width, int32_t height, uint16_t value);

// Deterministic image of pseudo-random samples.
tv::Image16 patternImage(int32_t width, int32_t height, uint32_t seed = 1);

// Deterministic grey image of uniform values in [0, 1).
tv::GrayImage randomGray(int32_t width, int32_t height, uint32_t seed);

// How many of the four cancellation signals (SIGINT, SIGTERM, SIGHUP, SIGPIPE) the calling thread holds back.
int heldCancellationSignals();

// Same size and the same bits in every element (memcmp, so -0.0 and NaN payloads count).
bool sameBits(const tv::GrayImage& a, const tv::GrayImage& b);
bool sameBits(const tv::Image16& a, const tv::Image16& b);

// A scene defined everywhere, with structure at every scale: blobs of 4 to 40 pixels over sinusoids with
// periods of 7 to 160 pixels; values around 0.5.
struct SmoothScene {
    struct Blob {
        double x, y, sigma, amp;
    };
    struct Wave {
        double fx, fy, phase, amp;
    };
    std::vector<Blob> blobs;
    std::vector<Wave> waves;

    SmoothScene(uint32_t seed, double width, double height);
    double at(double x, double y) const;
};

// While it lives, the engine sees `threads` hardware threads (set changes the count); the real count comes
// back when it goes, however the test ends.
class ForcedThreads {
public:
    explicit ForcedThreads(unsigned threads) { set(threads); }
    ~ForcedThreads();
    ForcedThreads(const ForcedThreads&) = delete;
    ForcedThreads& operator=(const ForcedThreads&) = delete;
    void set(unsigned threads);
};

// While it lives, kernels run at no more than level (set changes it); the processor's own level comes back when
// it goes.
class ForcedKernels {
public:
    explicit ForcedKernels(tv::SimdLevel level) { set(level); }
    ~ForcedKernels();
    ForcedKernels(const ForcedKernels&) = delete;
    ForcedKernels& operator=(const ForcedKernels&) = delete;
    void set(tv::SimdLevel level);
};

// Tells when a file whose name starts with a prefix is created in a directory, from the kernel's own
// notification rather than by polling.
class CreationWatch {
public:
    explicit CreationWatch(const std::string& dir);
    ~CreationWatch();
    CreationWatch(const CreationWatch&) = delete;
    CreationWatch& operator=(const CreationWatch&) = delete;
    // False when no such file appeared within timeoutMs.
    bool waitFor(const std::string& prefix, int timeoutMs);

private:
    int fd_;
};

// Every file name in a directory.
std::vector<std::string> listDir(const std::string& dir);

// Whether every line of a stream starts with one of the kinds (the line protocol's), each ended by a line feed.
bool onlyProtocolLines(const std::string& stream, const std::vector<std::string>& kinds);

}  // namespace tvtest
