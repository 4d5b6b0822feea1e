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
    writeErrorLine(err, "IO_READ", "图像文件不存在：/照片/ä.tif");
    EXPECT_EQ(err.str(), "ERROR|IO_READ|图像文件不存在：/照片/ä.tif\n");
}
