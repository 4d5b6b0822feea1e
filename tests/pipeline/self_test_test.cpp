#include "pipeline/self_test.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <sstream>

#include "base/parallel_rows.h"
#include "test_support.h"

using namespace tv;

namespace {

// Runs the engine's self-test with the temporary directory set to dir.
tvtest::ProcessResult selfTestIn(const std::string& dir) {
    return tvtest::runProcess("/usr/bin/env", {"TMPDIR=" + dir, ENGINE_BINARY, "--self-test"});
}

}  // namespace

TEST(SelfTest, PassesAndLeavesOnlyTheLastChecksFile) {
    tvtest::ScratchDir dir;
    const auto r = selfTestIn(dir.path.string());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(std::regex_match(
        r.out, std::regex("SELF_TEST_OK\\|引擎自检全部通过！\nTHREADS\\|[0-9]+\nELAPSED_MS\\|[0-9]+\n")))
        << r.out;
    const auto left = tvtest::listDir(dir.path.string());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(std::regex_match(left[0], std::regex("tamrivolen_selftest_[0-9]+_[0-9]+\\.tif"))) << left[0];
}

TEST(SelfTest, FailsWhenTheTemporaryDirectoryCannotBeWritten) {
    // Nothing can be created under /proc, not even by root: the spooled median of the second check fails first.
    const auto r = selfTestIn("/proc");
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "SELF_TEST_FAIL|流式中位数缓存写入失败: 无法创建中位数临时缓存文件，请检查磁盘写入权限或可用空间。\n");
}

// On 64 processors the checks pass with 32 row threads and the line says so (one processor shows 1: below).
TEST(SelfTest, ThreadLineIsCappedAt32) {
    tvtest::ForcedThreads forcedThreads(64);
    tvtest::ScratchDir dir;
    ::setenv("TMPDIR", dir.path.c_str(), 1);
    std::ostringstream out, err;
    EXPECT_EQ(runSelfTest(out, err), 0) << err.str();
    EXPECT_NE(out.str().find("\nTHREADS|32\n"), std::string::npos) << out.str();
    ::unsetenv("TMPDIR");
}

// The thread count follows the processors the process may run on, not those of the host.
TEST(SelfTest, ThreadLineFollowsTheProcessorsAllowed) {
    tvtest::ScratchDir dir;
    const auto one = tvtest::runProcess(
        "/usr/bin/env", {"TMPDIR=" + dir.path.string(), "taskset", "-c", "0", ENGINE_BINARY, "--self-test"});
    EXPECT_EQ(one.exitCode, 0) << one.err;
    EXPECT_NE(one.out.find("\nTHREADS|1\n"), std::string::npos) << one.out;
}
