/*
 * Compares the engine's output lines byte for byte: progress lines and their copy in a file, the
 * success line, and error lines with their exit codes. The lines go to string streams in this
 * process, so no engine is started. Progress tests look at the stream, which gathers lines, and at
 * the file, which holds just the latest one. Errors are checked through tables, first from a
 * Failure to its code, then from a whole Problem to its line; writeErrorLine accepts either and
 * returns the exit code. The UTF-8 repair is tested alone and then through the success and error
 * writers.
 */
#include "pipeline/output_lines.h"

#include <gtest/gtest.h>

#include <sstream>

#include "test_support.h"

using namespace tv;

// 120 becomes 100 and -5 becomes 0. The file copy leaves out the PROGRESS prefix. A | in the
// message is not escaped, so a reader has to treat everything after the percentage as message.
TEST(Progress, ClampsAndRewritesFile) {
    tvtest::ScratchDir dir;
    const std::string path = dir.file("progress.txt");
    std::ostringstream out;
    ProgressReporter reporter(path, out);
    reporter.report("ALIGN", 120, "正在准备合成…");
    EXPECT_EQ(tvtest::readFile(path), "ALIGN|100|正在准备合成…\n");
    reporter.report("INIT", -5, "x|y");
    EXPECT_EQ(out.str(), "PROGRESS|ALIGN|100|正在准备合成…\nPROGRESS|INIT|0|x|y\n");
    EXPECT_EQ(tvtest::readFile(path), "INIT|0|x|y\n");
}

// The missing directories are not created for the file, and the line on the stream must come out
// all the same.
TEST(Progress, UnwritableFileIsIgnored) {
    tvtest::ScratchDir dir;
    std::ostringstream out;
    ProgressReporter reporter(dir.file("missing/dir/progress.txt"), out);
    reporter.report("FUSE", 50, "m");
    EXPECT_EQ(out.str(), "PROGRESS|FUSE|50|m\n");
    EXPECT_FALSE(tvtest::fileExists(dir.file("missing")));

    std::ostringstream out2;
    ProgressReporter none("", out2);
    none.report("DONE", 100, "合成完成！");
    EXPECT_EQ(out2.str(), "PROGRESS|DONE|100|合成完成！\n");
}

// A | inside the path is not escaped either. Since the path stands before the size and the time, a
// reader has to take those two from the end of the line.
TEST(Progress, SuccessAndErrorLinesKeepPathsVerbatim) {
    std::ostringstream out, err;
    writeSuccessLine(out, "/tmp/a|b/结果.tif", 640, 480, 1234);
    EXPECT_EQ(out.str(), "STACK_SUCCESS|/tmp/a|b/结果.tif|640x480|1234ms\n");
    EXPECT_EQ(writeErrorLine(err, Failure::IoRead, "图像文件不存在：/照片/ä.tif"), 3);
    EXPECT_EQ(err.str(), "ERROR|IO_READ|图像文件不存在：/照片/ä.tif\n");
}

// The printed code does not determine the exit code: IO_READ leaves with 3 for IoRead but with 4
// for MedianReadBack.
TEST(Progress, EveryFailureHasItsCodeAndExitCode) {
    const struct {
        Failure failure;
        const char* code;
        int exitCode;
    } cases[] = {{Failure::InvalidArgs, "INVALID_ARGS", 2},
                 {Failure::IoRead, "IO_READ", 3},
                 {Failure::MedianReadBack, "IO_READ", 4},
                 {Failure::IoWrite, "IO_WRITE", 4},
                 {Failure::DimensionMismatch, "DIMENSION_MISMATCH", 3},
                 {Failure::OutOfMemory, "OUT_OF_MEMORY", 3},
                 {Failure::RuntimeException, "RUNTIME_EXCEPTION", 3},
                 {Failure::UnknownException, "UNKNOWN_EXCEPTION", 3},
                 {Failure::UnknownCommand, "UNKNOWN_COMMAND", 1}};
    for (const auto& c : cases) {
        EXPECT_STREQ(errorCode(c.failure), c.code);
        EXPECT_EQ(exitCode(c.failure), c.exitCode) << c.code;
    }
}

TEST(Progress, TextThatIsNotOneLineOfUtf8IsShownWithReplacementCharacters) {
    // U+FFFD, the replacement character, in its three UTF-8 bytes.
    const std::string r = "\xEF\xBF\xBD";
    // A cut-off sequence that began validly gets one replacement, so E4 B8 gives one. Bytes that
    // cannot begin or continue a character are replaced singly: ED must not be followed by A0, so
    // ED A0 80 gives three.
    const struct {
        std::string in, out;
    } cases[] = {
        {"/照片/ä.tif", "/照片/ä.tif"},                    // valid text is unchanged
        {"\xFF\xFE.tif", r + r + ".tif"},                  // bytes that never occur in UTF-8
        {"a\xE4\xB8", "a" + r},                            // a sequence cut off at the end: one replacement
        {"\xE4\xB8x", r + "x"},                            // ... or before another character
        {"\xC0\xAF", r + r},                               // an overlong form
        {"\xED\xA0\x80", r + r + r},                       // a surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},               // beyond U+10FFFF
        {"\xF0\x9F\x98\x80\x80", "\xF0\x9F\x98\x80" + r},  // a stray continuation byte after a valid character
        {"a\nERROR|x\r", "a" + r + "ERROR|x" + r},      // a line break in a file name stays on the line
    };
    for (const auto& c : cases) EXPECT_EQ(validUtf8(c.in), c.out) << c.in;
    // Both writers have to apply the repair themselves, and the valid text around the bad byte
    // must come through unchanged.
    std::ostringstream out, err;
    writeSuccessLine(out, "/tmp/\xFF.tif", 1, 1, 0);
    EXPECT_EQ(out.str(), "STACK_SUCCESS|/tmp/" + r + ".tif|1x1|0ms\n");
    writeErrorLine(err, Failure::IoRead, "图像文件不存在：\xFE");
    EXPECT_EQ(err.str(), "ERROR|IO_READ|图像文件不存在：" + r + "\n");
}

// Every problem a job or the request can have, as the engine's error line and exit code: the fixed texts the
// protocol's readers match, with the facts each names.
TEST(Progress, EveryProblemGivesItsErrorLine) {
    const std::string p = "/照片/IMG_0008.JPG";
    // The 8 is the photo number shown in the line; the four dimensions do not appear there.
    Problem few = problemOf(Reason::TooFewInputs), size = sizeMismatch(p, 8, 4000, 3000, 6000, 4000);
    few.count = 1;
    Problem againstReference = size, exception = problemOf(Reason::RuntimeException);
    // Changes the wording from the first photo to the reference photo. Photo 1 can be the odd one
    // out only in that comparison.
    againstReference.againstReference = true, againstReference.frame = 1;
    exception.detail = "vector::reserve";
    Problem list = problemAt(Reason::InvalidList, "/照片/list.txt", "a NUL byte"), tooLarge = size, noMemory = size;
    // Printed as the line number within the list file; the detail text given above is not printed.
    list.count = 7;
    tooLarge.reason = Reason::FrameTooLarge, tooLarge.count = 250;
    // 40000000000 does not fit in 32 bits, so count needs a wider type. Neither it nor the detail
    // shows in the line, which reads as for any unreadable image.
    noMemory.reason = Reason::NotEnoughMemory, noMemory.count = 40000000000, noMemory.detail = "1000000000";
    // Different reasons may share a line: an output that appeared, was not created or was not
    // replaced prints the same text, and "Permission denied" is left out. Spool read errors exit
    // with 4 and strip read errors with 3, both as IO_READ. A path of 5000 bytes is cut to 4096
    // and an ellipsis.
    const struct {
        Problem problem;
        std::string line;
        int exitCode;
    } cases[] = {
        {few, "ERROR|INVALID_ARGS|合成至少需要选中 2 张照片（当前传入 1 张）。", 2},
        {problemOf(Reason::NoOutput), "ERROR|INVALID_ARGS|未指定输出文件路径（--output）。", 2},
        {problemAt(Reason::OutputIsOwnStream, "/dev/stdout"),
         "ERROR|INVALID_ARGS|输出文件不能是引擎自身的标准输出或标准错误（图像会混入输出行）：/dev/stdout", 2},
        {problemAt(Reason::UnknownMode, "", "focus"), "ERROR|INVALID_ARGS|不支持的合成模式：focus。", 2},
        {problemAt(Reason::OutputIsInput, p), "ERROR|INVALID_ARGS|输出文件不能是输入照片之一（会覆盖原照片）：" + p, 2},
        {list, "ERROR|INVALID_ARGS|输入照片列表第 7 行无效（过长、含空字符或列表过大）：/照片/list.txt", 2},
        {tooLarge, "ERROR|IO_READ|无法读取图像文件：" + p, 3},
        {noMemory, "ERROR|IO_READ|无法读取图像文件：" + p, 3},
        {problemAt(Reason::OutputAppeared, p), "ERROR|IO_WRITE|无法创建输出 TIFF 文件：" + p, 4},
        {problemAt(Reason::NoSuchInput, std::string(5000, 'a')), "ERROR|IO_READ|图像文件不存在：" + std::string(4096, 'a') + "…", 3},
        {problemOf(Reason::UnknownCommand), "ERROR|UNKNOWN_COMMAND|未知命令行参数。", 1},
        {problemAt(Reason::NoSuchInput, p), "ERROR|IO_READ|图像文件不存在：" + p, 3},
        {problemAt(Reason::UnreadableInput, p), "ERROR|IO_READ|无法读取图像文件：" + p, 3},
        {size, "ERROR|DIMENSION_MISMATCH|第 8 张照片尺寸与首张照片不一致（需来自同一场景同尺寸序列）。", 3},
        {againstReference, "ERROR|DIMENSION_MISMATCH|第 1 张照片尺寸与基准照片不一致（需来自同一场景同尺寸序列）。", 3},
        {problemAt(Reason::EmptyImage, p), "ERROR|IO_WRITE|输出图像缓冲区为空。", 4},
        {problemAt(Reason::TiffTooLarge, p), "ERROR|IO_WRITE|单张 TIFF 超过 4GB 标准上限。", 4},
        {problemAt(Reason::TiffWithMetadataTooLarge, p), "ERROR|IO_WRITE|输出 TIFF（含元数据）超过 4GB 标准上限。", 4},
        {problemAt(Reason::OutputNotCreated, p, "Permission denied"), "ERROR|IO_WRITE|无法创建输出 TIFF 文件：" + p, 4},
        {problemAt(Reason::OutputNotReplaced, p), "ERROR|IO_WRITE|无法创建输出 TIFF 文件：" + p, 4},
        {problemAt(Reason::OutputDiskError, p, "No space left on device"),
         "ERROR|IO_WRITE|写入输出文件时发生磁盘错误，请检查目标磁盘剩余空间是否充足。", 4},
        {problemAt(Reason::SpoolNotCreated, "/tmp"),
         "ERROR|IO_WRITE|无法创建中位数临时缓存文件，请检查磁盘写入权限或可用空间。", 4},
        {problemAt(Reason::SpoolNotWritable, "/tmp"), "ERROR|IO_WRITE|中位数临时缓存文件未处于可写状态。", 4},
        {problemAt(Reason::SpoolDiskFull, "/tmp"), "ERROR|IO_WRITE|临时磁盘空间不足，无法写入大张数中位数缓存文件。", 4},
        {problemAt(Reason::SpoolFlushFailed, "/tmp"), "ERROR|IO_READ|刷新中位数临时缓存文件失败，请检查可用磁盘空间。", 4},
        {problemAt(Reason::SpoolNotReadable, "/tmp"), "ERROR|IO_READ|无法读取中位数临时缓存文件。", 4},
        {problemAt(Reason::SpoolReadError, "/tmp"), "ERROR|IO_READ|读取中位数临时缓存文件时发生 I/O 异常。", 4},
        {problemAt(Reason::StripOpenFailed, p), "ERROR|IO_READ|无法打开源 TIFF 文件读取条带数据。", 3},
        {problemAt(Reason::StripReadFailed, p), "ERROR|IO_READ|读取源 TIFF 条带像素数据时发生 I/O 错误。", 3},
        {problemOf(Reason::OutOfMemory),
         "ERROR|OUT_OF_MEMORY|系统可用内存不足，无法完成当前批次合成，请关闭其他占用内存的程序或减少单次合成张数后重试。", 3},
        {exception, "ERROR|RUNTIME_EXCEPTION|合成过程中发生异常：vector::reserve", 3},
        {problemOf(Reason::UnknownException), "ERROR|UNKNOWN_EXCEPTION|合成过程中发生未知异常。", 3},
    };
    // A new stream per case lets the comparison cover the entire output, closing line break
    // included.
    for (const auto& c : cases) {
        std::ostringstream err;
        EXPECT_EQ(writeErrorLine(err, c.problem), c.exitCode) << c.line;
        EXPECT_EQ(err.str(), c.line + "\n");
    }
}
