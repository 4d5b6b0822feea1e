/*
 * Checks how new files are claimed by name and how a byte range is read at an offset, using real
 * files in a scratch directory.
 */
#include "base/file_helpers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test_support.h"

using namespace tv;

TEST(FileHelpers, ExclusiveCreationNeverReusesAName) {
    tvtest::ScratchDir dir;
    tvtest::writeFile(dir.file("a0"), "keep");
    // a1 is a dangling link, so a plain creating open would go through it and make target;
    // attempts 0 and 1 must both count as taken, which leaves a2.
    ASSERT_EQ(::symlink(dir.file("target").c_str(), dir.file("a1").c_str()), 0);
    std::string path;
    const int fd =
        createExclusiveFile([&](int attempt) { return dir.file("a" + std::to_string(attempt)); }, 0600, path);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(path, dir.file("a2"));
    ASSERT_TRUE(writeFully(fd, "abc", 3));
    ::close(fd);
    EXPECT_EQ(tvtest::readFile(dir.file("a0")), "keep");
    EXPECT_FALSE(tvtest::fileExists(dir.file("target")));  // the link was not followed
    EXPECT_EQ(tvtest::readFile(dir.file("a2")), "abc");

    // Every name taken, and a directory that does not exist: both give -1 and an empty path.
    EXPECT_EQ(createExclusiveFile([&](int) { return dir.file("a0"); }, 0600, path), -1);
    EXPECT_EQ(path, "");
    EXPECT_EQ(createExclusiveFile([&](int) { return dir.file("none/x"); }, 0600, path), -1);
}

TEST(FileHelpers, PositionedReadNeedsTheWholeRange) {
    tvtest::ScratchDir dir;
    tvtest::writeFile(dir.file("f"), "0123456789");
    const int fd = ::open(dir.file("f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char buf[8] = {};
    EXPECT_TRUE(readFullyAt(fd, 6, buf, 4));
    EXPECT_EQ(std::string(buf, 4), "6789");
    // Four bytes from offset 7 would end at 11, but the file has 10, so the three available bytes
    // are not enough.
    EXPECT_FALSE(readFullyAt(fd, 7, buf, 4));
    EXPECT_TRUE(readFullyAt(fd, 3, buf, 0));
    ::close(fd);
    EXPECT_FALSE(readFullyAt(-1, 0, buf, 1));
}
