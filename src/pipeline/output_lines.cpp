// Progress, success and error lines; the progress file always holds exactly the latest report.
#include "pipeline/output_lines.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <iterator>
#include <new>
#include <ostream>

#include "base/file_helpers.h"

namespace tv {

ProgressReporter::ProgressReporter(std::string path, std::ostream& stream, std::string output,
                                   const std::vector<std::string>& inputs)
    : progressFilePath(std::move(path)), out(&stream), outputPath(std::move(output)) {
    if (progressFilePath.empty()) return;
    if (sameFile(progressFilePath, outputPath)) progressFilePath.clear();
    for (const std::string& input : inputs) {
        if (sameFile(progressFilePath, input)) progressFilePath.clear();
        struct stat s {};
        if (::stat(input.c_str(), &s) == 0) inputFiles.emplace_back(uint64_t(s.st_dev), uint64_t(s.st_ino));
    }
}

void ProgressReporter::report(const std::string& stage, int32_t percent, const std::string& message) const {
    if (percent < 0) percent = 0;
    if (percent > 100) percent = 100;
    std::string fields = stage + "|" + std::to_string(percent) + "|" + validUtf8(message) + "\n";
    *out << "PROGRESS|" << fields;
    out->flush();
    if (progressFilePath.empty()) return;
    // Opened without truncating, so that a file that has become the output or an input (a link to it, say) is
    // left alone; and without waiting, so that a FIFO without a reader fails to open at once.
    const int fd = ::open(progressFilePath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
    if (fd < 0) return;
    struct stat opened {};
    const bool isInput = ::fstat(fd, &opened) == 0 &&
                         std::find(inputFiles.begin(), inputFiles.end(),
                                   std::pair{uint64_t(opened.st_dev), uint64_t(opened.st_ino)}) != inputFiles.end();
    if (!isInput && (outputPath.empty() || !isFileAt(fd, outputPath))) {
        (void)!::ftruncate(fd, 0);
        (void)writeFully(fd, fields.data(), fields.size());
    }
    ::close(fd);
}

std::string validUtf8(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char lead = p[i];
        size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
        if (lead < 0x80)
            length = 1;
        else if (lead >= 0xC2 && lead <= 0xDF)
            length = 2;
        else if (lead >= 0xE0 && lead <= 0xEF)
            length = 3, low = lead == 0xE0 ? 0xA0 : 0x80, high = lead == 0xED ? 0x9F : 0xBF;
        else if (lead >= 0xF0 && lead <= 0xF4)
            length = 4, low = lead == 0xF0 ? 0x90 : 0x80, high = lead == 0xF4 ? 0x8F : 0xBF;
        size_t good = length == 0 ? 0 : 1;  // bytes of a well-formed prefix
        while (good < length && i + good < n) {
            const unsigned char c = p[i + good];
            if (c < (good == 1 ? low : 0x80) || c > (good == 1 ? high : 0xBF)) break;
            ++good;
        }
        if (length != 0 && good == length) {
            out.append(text, i, length);
            i += length;
        } else {
            out += "\xEF\xBF\xBD";
            i += good == 0 ? 1 : good;
        }
    }
    return out;
}

namespace {

struct FailureLine {
    const char* code;
    int exitCode;
};

constexpr FailureLine kFailureLines[] = {
    {"INVALID_ARGS", 2},       {"IO_READ", 3},       {"IO_READ", 4},           {"IO_WRITE", 4},
    {"DIMENSION_MISMATCH", 3}, {"OUT_OF_MEMORY", 3}, {"RUNTIME_EXCEPTION", 3}, {"UNKNOWN_EXCEPTION", 3},
    {"UNKNOWN_COMMAND", 1},
};
static_assert(std::size(kFailureLines) == size_t(Failure::UnknownCommand) + 1);

}  // namespace

const char* errorCode(Failure failure) { return kFailureLines[size_t(failure)].code; }

int exitCode(Failure failure) { return kFailureLines[size_t(failure)].exitCode; }

int writeErrorLine(std::ostream& err, Failure failure, const std::string& message) {
    err << "ERROR|" << errorCode(failure) << "|" << validUtf8(message) << "\n";
    err.flush();
    return exitCode(failure);
}

int runGuarded(const std::function<int()>& command,
               const std::function<int(Failure failure, const std::string& message)>& failed) {
    try {
        return command();
    } catch (const std::bad_alloc&) {
        return failed(Failure::OutOfMemory, msg::kOutOfMemory);
    } catch (const std::exception& e) {
        return failed(Failure::RuntimeException, std::string(msg::kRuntimeExceptionPrefix) + e.what());
    } catch (...) {
        return failed(Failure::UnknownException, msg::kUnknownException);
    }
}

int runGuarded(std::ostream& err, const std::function<int()>& command) {
    return runGuarded(
        command, [&](Failure failure, const std::string& message) { return writeErrorLine(err, failure, message); });
}

void writeSuccessLine(std::ostream& out, const std::string& outputPath, int32_t width, int32_t height,
                      int64_t elapsedMs) {
    out << "STACK_SUCCESS|" << validUtf8(outputPath) << "|" << width << "x" << height << "|" << elapsedMs << "ms\n";
}

}  // namespace tv
