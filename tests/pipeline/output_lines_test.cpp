#include "pipeline/output_lines.h"

#include <gtest/gtest.h>

#include <sstream>

#include "test_support.h"

using namespace tv;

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

TEST(Progress, SuccessAndErrorLinesKeepPathsVerbatim) {
    std::ostringstream out, err;
    writeSuccessLine(out, "/tmp/a|b/结果.tif", 640, 480, 1234);
    EXPECT_EQ(out.str(), "STACK_SUCCESS|/tmp/a|b/结果.tif|640x480|1234ms\n");
    EXPECT_EQ(writeErrorLine(err, Failure::IoRead, "图像文件不存在：/照片/ä.tif"), 3);
    EXPECT_EQ(err.str(), "ERROR|IO_READ|图像文件不存在：/照片/ä.tif\n");
}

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

TEST(Progress, TextThatIsNotUtf8IsShownWithReplacementCharacters) {
    const std::string r = "\xEF\xBF\xBD";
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
    };
    for (const auto& c : cases) EXPECT_EQ(validUtf8(c.in), c.out) << c.in;
    std::ostringstream out, err;
    writeSuccessLine(out, "/tmp/\xFF.tif", 1, 1, 0);
    EXPECT_EQ(out.str(), "STACK_SUCCESS|/tmp/" + r + ".tif|1x1|0ms\n");
    writeErrorLine(err, Failure::IoRead, "图像文件不存在：\xFE");
    EXPECT_EQ(err.str(), "ERROR|IO_READ|图像文件不存在：" + r + "\n");
}
