// Progress, success and error lines; the progress file always holds exactly the latest report.
#include "pipeline/output_lines.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <iterator>
#include <new>
#include <ostream>

#include "base/file_helpers.h"
#include "base/temporary_file.h"

namespace tv {

// Settles once whether there is a progress file at all: an empty path, or one that is the output
// or an input, turns it off and leaves only the stream. The inputs are remembered by device and
// inode rather than by name, so that report can recognise one later through a link or another
// name.
ProgressReporter::ProgressReporter(std::string path, std::ostream& stream, std::string output,
                                   const std::vector<std::string>& inputs)
    : progressFilePath(std::move(path)), out(&stream), outputPath(std::move(output)) {
    if (progressFilePath.empty()) return;
    if (sameFile(progressFilePath, outputPath)) progressFilePath.clear();
    for (const std::string& input : inputs) {
        if (sameFile(progressFilePath, input)) progressFilePath.clear();
        struct stat s {};
        // An input that cannot be examined adds no entry here; the constructor reports nothing
        // about it.
        if (::stat(input.c_str(), &s) == 0) inputFiles.emplace_back(uint64_t(s.st_dev), uint64_t(s.st_ino));
    }
}

namespace {

// Whether the file is one of the process's own standard output and error, which carry the protocol's lines alone.
bool isOwnStream(const struct stat& file) {
    // Device and inode together identify a file, so a stream redirected to a file is recognised
    // under whatever name the progress path has. A stream that is closed makes fstat fail and is
    // passed over.
    for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        struct stat stream {};
        if (::fstat(fd, &stream) == 0 && stream.st_dev == file.st_dev && stream.st_ino == file.st_ino) return true;
    }
    return false;
}

}  // namespace

// The stream gets the line first, whatever becomes of the file. Everything after that is best
// effort: each obstacle to writing the file ends in a quiet return, so a progress file can never
// fail the job.
void ProgressReporter::report(const std::string& stage, int32_t percent, const std::string& message) const {
    if (percent < 0) percent = 0;
    if (percent > 100) percent = 100;
    // The file holds these fields without the stream's prefix: the first report of a job is
    // "PROGRESS|INIT|2|..." on the stream and "INIT|2|..." in the file.
    std::string fields = stage + "|" + std::to_string(percent) + "|" + validUtf8(message) + "\n";
    *out << "PROGRESS|" << fields;
    // Without the flush a reader at the other end of a pipe could get the reports late, many at a
    // time.
    out->flush();
    if (progressFilePath.empty()) return;
    // Never an input, the output or the process's own streams, whatever name or link reaches them now.
    struct stat target {};
    // Looked up again for every report, since the path may have come to lead elsewhere since the
    // constructor checked it. stat follows links, so the target is what gets compared.
    const bool exists = ::stat(progressFilePath.c_str(), &target) == 0;
    if (exists && (isOwnStream(target) ||
                   std::find(inputFiles.begin(), inputFiles.end(),
                             std::pair{uint64_t(target.st_dev), uint64_t(target.st_ino)}) != inputFiles.end() ||
                   (!outputPath.empty() && sameFile(progressFilePath, outputPath))))
        return;
    // A path where nothing exists yet is handled like a regular file.
    if (!exists || S_ISREG(target.st_mode)) {
        // A file is replaced whole by one that holds the line, so that a reader never sees it cut or empty.
        // Its folder must be there: the progress file makes none.
        const std::string path = resolvedPath(progressFilePath);
        struct stat folder {};
        if (::stat(std::filesystem::path(path).parent_path().c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode)) return;
        TemporaryFile next;
        // The rename comes only after the whole line is written, so a failed write leaves the
        // previous report in place.
        if (next.createBeside(path, false) &&
            writeFully(next.descriptor(), fields.data(), fields.size()))
            next.renameTo(path);
        return;
    }
    // A FIFO, a terminal or a device is written the line, without waiting and without a seek or a truncation.
    const int fd = ::open(progressFilePath.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    // A FIFO that nobody is reading refuses a non-blocking open for writing, so this report is
    // skipped instead of holding up the job.
    if (fd < 0) return;
    (void)writeFully(fd, fields.data(), fields.size());
    ::close(fd);
}

// Copies well-formed UTF-8 as it is and puts U+FFFD in place of each malformed piece and each line
// break, so that a field cannot break its line. "a\nb" comes out as a, U+FFFD, b. The result can
// be longer than the text, as one bad byte becomes three.
std::string validUtf8(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char lead = p[i];
        size_t length = 0;
        // The narrower ranges below shut out what the lead byte alone cannot: overlong forms after
        // E0 and F0, surrogates after ED, and values above U+10FFFF after F4. Leads such as C0, C1
        // and F5 to FF match no branch and keep length 0.
        unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
        if (lead == '\n' || lead == '\r')
            length = 0;  // a line break inside a field would end the line early
        else if (lead < 0x80)
            length = 1;
        else if (lead >= 0xC2 && lead <= 0xDF)
            length = 2;
        else if (lead >= 0xE0 && lead <= 0xEF)
            length = 3, low = lead == 0xE0 ? 0xA0 : 0x80, high = lead == 0xED ? 0x9F : 0xBF;
        else if (lead >= 0xF0 && lead <= 0xF4)
            length = 4, low = lead == 0xF0 ? 0x90 : 0x80, high = lead == 0xF4 ? 0x8F : 0xBF;
        // Starts at 1 for a usable lead byte, and at 0 for a line break or a byte that cannot
        // begin a character.
        size_t good = length == 0 ? 0 : 1;  // bytes of a well-formed prefix
        while (good < length && i + good < n) {
            const unsigned char c = p[i + good];
            // Only the second byte has a special range; the third and fourth are always 80 to BF.
            if (c < (good == 1 ? low : 0x80) || c > (good == 1 ? high : 0xBF)) break;
            ++good;
        }
        if (length != 0 && good == length) {
            out.append(text, i, length);
            i += length;
        } else {
            out += "\xEF\xBF\xBD";
            // Skips just the well-formed prefix, so the byte that broke the sequence is examined
            // afresh: E4 BD 41 gives one U+FFFD for E4 BD and then keeps the "A". The step is at
            // least 1, which is what ends the loop on bad input.
            i += good == 0 ? 1 : good;
        }
    }
    return out;
}

namespace {

// The code printed in an error line, and the status the process is to exit with.
struct FailureLine {
    const char* code;
    int exitCode;
};

// Indexed by the value of Failure, so the rows must stand in the enum's order. The code alone does
// not settle the exit status: IO_READ occurs with both 3 and 4.
constexpr FailureLine kFailureLines[] = {
    {"INVALID_ARGS", 2},       {"IO_READ", 3},       {"IO_READ", 4},           {"IO_WRITE", 4},
    {"DIMENSION_MISMATCH", 3}, {"OUT_OF_MEMORY", 3}, {"RUNTIME_EXCEPTION", 3}, {"UNKNOWN_EXCEPTION", 3},
    {"UNKNOWN_COMMAND", 1},
};
// Catches a missing or extra row as long as UnknownCommand is the last enumerator; it cannot
// notice two rows that changed places.
static_assert(std::size(kFailureLines) == size_t(Failure::UnknownCommand) + 1);

// The engine's text of a frame whose size differs from the frame it was compared with.
std::string dimensionMismatch(int32_t n, bool againstReference) {
    // n is printed as it comes, so it has to count from 1 already.
    return "第 " + std::to_string(n) + " 张照片尺寸与" + (againstReference ? "基准照片" : "首张照片") +
           "不一致（需来自同一场景同尺寸序列）。";
}

}  // namespace

const char* errorCode(Failure failure) { return kFailureLines[size_t(failure)].code; }

int exitCode(Failure failure) { return kFailureLines[size_t(failure)].exitCode; }

// Reduces the detailed reasons to the few failures the protocol knows. The switch has no default
// label, so a compiler that warns about unhandled enumerators can point to a new Reason; at run
// time such a value would come out as UnknownException.
Failure failureOf(Reason reason) {
    switch (reason) {
        case Reason::TooFewInputs:
        case Reason::NoOutput:
        case Reason::OutputIsOwnStream:
        case Reason::UnknownMode:
            return Failure::InvalidArgs;
        case Reason::UnknownCommand:
            return Failure::UnknownCommand;
        case Reason::InvalidList:
        case Reason::OutputIsInput:
            return Failure::InvalidArgs;
        case Reason::FrameTooLarge:
        case Reason::NotEnoughMemory:  // refused as the loader refuses what it cannot read, before any decode
            return Failure::IoRead;
        case Reason::NoSuchInput:
        case Reason::UnreadableInput:
        case Reason::StripOpenFailed:
        case Reason::StripReadFailed:
        case Reason::NoFramesLeft:
            return Failure::IoRead;
        case Reason::SizeMismatch:
            return Failure::DimensionMismatch;
        case Reason::EmptyImage:
        case Reason::TiffTooLarge:
        case Reason::TiffWithMetadataTooLarge:
        case Reason::OutputNotCreated:
        case Reason::OutputDiskError:
        case Reason::OutputNotReplaced:
        case Reason::OutputAppeared:
        case Reason::FormatLimit:
        case Reason::EncoderFailed:
        case Reason::SpoolNotCreated:
        case Reason::SpoolNotWritable:
        case Reason::SpoolDiskFull:
            return Failure::IoWrite;
        case Reason::SpoolFlushFailed:  // the spool is flushed, then read back, once every frame is in
        case Reason::SpoolNotReadable:
        case Reason::SpoolReadError:
            return Failure::MedianReadBack;
        case Reason::OutOfMemory:
            return Failure::OutOfMemory;
        case Reason::RuntimeException:
            return Failure::RuntimeException;
        case Reason::UnknownException:
            break;
    }
    return Failure::UnknownException;
}

// Which fields of the problem matter depends on its reason: count is a number of photos in one
// text and a line of the list in another, and detail holds the mode or the exception's own words.
// Paths and details are not made valid UTF-8 here; writeErrorLine does that for the whole message.
std::string protocolText(const Problem& p) {
    switch (p.reason) {
        case Reason::TooFewInputs:
        case Reason::NoFramesLeft:
            return "合成至少需要选中 2 张照片（当前传入 " + std::to_string(p.count) + " 张）。";
        case Reason::NoOutput:
            return "未指定输出文件路径（--output）。";
        case Reason::OutputIsOwnStream:
            return "输出文件不能是引擎自身的标准输出或标准错误（图像会混入输出行）：" + p.path;
        case Reason::UnknownMode:
            return "不支持的合成模式：" + p.detail + "。";
        case Reason::UnknownCommand:
            return "未知命令行参数。";
        case Reason::InvalidList:
            return "输入照片列表第 " + std::to_string(p.count) + " 行无效（过长、含空字符或列表过大）：" + shownPath(p.path);
        case Reason::OutputIsInput:
            return "输出文件不能是输入照片之一（会覆盖原照片）：" + shownPath(p.path);
        // Told in the same words as an unreadable file, in line with failureOf, which makes all of
        // them IoRead.
        case Reason::FrameTooLarge:
        case Reason::NotEnoughMemory:
            return "无法读取图像文件：" + shownPath(p.path);
        case Reason::NoSuchInput:
            return "图像文件不存在：" + shownPath(p.path);
        case Reason::UnreadableInput:
            return "无法读取图像文件：" + shownPath(p.path);
        case Reason::SizeMismatch:
            return dimensionMismatch(p.frame, p.againstReference);
        case Reason::EmptyImage:
            return "输出图像缓冲区为空。";
        case Reason::TiffTooLarge:
            return "单张 TIFF 超过 4GB 标准上限。";
        case Reason::TiffWithMetadataTooLarge:
            return "输出 TIFF（含元数据）超过 4GB 标准上限。";
        case Reason::OutputNotCreated:
        case Reason::OutputNotReplaced:
        case Reason::OutputAppeared:
        case Reason::FormatLimit:
        case Reason::EncoderFailed:
            return "无法创建输出 TIFF 文件：" + p.path;
        case Reason::OutputDiskError:
            return "写入输出文件时发生磁盘错误，请检查目标磁盘剩余空间是否充足。";
        case Reason::SpoolNotCreated:
            return "无法创建中位数临时缓存文件，请检查磁盘写入权限或可用空间。";
        case Reason::SpoolNotWritable:
            return "中位数临时缓存文件未处于可写状态。";
        case Reason::SpoolDiskFull:
            return "临时磁盘空间不足，无法写入大张数中位数缓存文件。";
        case Reason::SpoolFlushFailed:
            return "刷新中位数临时缓存文件失败，请检查可用磁盘空间。";
        case Reason::SpoolNotReadable:
            return "无法读取中位数临时缓存文件。";
        case Reason::SpoolReadError:
            return "读取中位数临时缓存文件时发生 I/O 异常。";
        case Reason::StripOpenFailed:
            return "无法打开源 TIFF 文件读取条带数据。";
        case Reason::StripReadFailed:
            return "读取源 TIFF 条带像素数据时发生 I/O 错误。";
        case Reason::OutOfMemory:
            return "系统可用内存不足，无法完成当前批次合成，请关闭其他占用内存的程序或减少单次合成张数后重试。";
        case Reason::RuntimeException:
            return "合成过程中发生异常：" + p.detail;
        case Reason::UnknownException:
            break;
    }
    return "合成过程中发生未知异常。";
}

// Returns the exit code, so a command can print and return in one statement. An UnknownCommand
// problem prints "ERROR|UNKNOWN_COMMAND|..." and gives 1.
int writeErrorLine(std::ostream& err, const Problem& problem) {
    return writeErrorLine(err, failureOf(problem.reason), protocolText(problem));
}

// For a caller that has its own message; the failure alone decides the code and the exit status.
int writeErrorLine(std::ostream& err, Failure failure, const std::string& message) {
    err << "ERROR|" << errorCode(failure) << "|" << validUtf8(message) << "\n";
    err.flush();
    return exitCode(failure);
}

// Turns an exception that leaves command into a Problem and returns what failed makes of it;
// without one, command's own result passes through unchanged. failed is called from the handlers,
// outside the try block, so anything it throws goes on to the caller.
int runGuarded(const std::function<int()>& command, const std::function<int(const Problem& problem)>& failed) {
    try {
        return command();
    } catch (const std::bad_alloc&) {
        return failed(problemOf(Reason::OutOfMemory));
    } catch (const std::exception& e) {
        Problem p = problemOf(Reason::RuntimeException);
        p.detail = e.what();
        return failed(p);
    } catch (...) {
        return failed(problemOf(Reason::UnknownException));
    }
}

// The variant for a command whose failures go straight to err as an error line; the result is then
// that line's exit code.
int runGuarded(std::ostream& err, const std::function<int()>& command) {
    return runGuarded(command, [&](const Problem& problem) { return writeErrorLine(err, problem); });
}

// For a 6000 x 4000 result made in 1234 ms the line ends in "|6000x4000|1234ms". The path goes
// through validUtf8, so a line break in a file name cannot split the line.
void writeSuccessLine(std::ostream& out, const std::string& outputPath, int32_t width, int32_t height,
                      int64_t elapsedMs) {
    out << "STACK_SUCCESS|" << validUtf8(outputPath) << "|" << width << "x" << height << "|" << elapsedMs << "ms\n";
}

}  // namespace tv
