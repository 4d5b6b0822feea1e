#include "base/file_helpers.h"
#include "base/temporary_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "test_support.h"

using namespace tv;

TEST(TemporaryFile, ExclusiveCreationNeverReusesAName) {
    tvtest::ScratchDir dir;
    tvtest::writeFile(dir.file("a0"), "keep");
    ASSERT_EQ(::symlink(dir.file("target").c_str(), dir.file("a1").c_str()), 0);
    TemporaryFile file;
    ASSERT_TRUE(file.create([&](int attempt) { return dir.file("a" + std::to_string(attempt)); }, 0600, false));
    EXPECT_EQ(file.path(), dir.file("a2"));
    ASSERT_TRUE(writeFully(file.descriptor(), "abc", 3));
    file.keep();
    EXPECT_FALSE(file.exists());
    EXPECT_EQ(tvtest::readFile(dir.file("a0")), "keep");
    EXPECT_FALSE(tvtest::fileExists(dir.file("target")));  // the link was not followed
    EXPECT_EQ(tvtest::readFile(dir.file("a2")), "abc");

    // Every name taken, and a directory that does not exist: both fail and leave no file.
    EXPECT_FALSE(file.create([&](int) { return dir.file("a0"); }, 0600, false));
    EXPECT_EQ(file.path(), "");
    EXPECT_FALSE(file.create([&](int) { return dir.file("none/x"); }, 0600, false));
}

// Removed when the owner goes or replaces it, renamed into place in one step, and kept only when asked.
TEST(TemporaryFile, RemovedOnEveryPathButRenameAndKeep) {
    tvtest::ScratchDir dir;
    auto named = [&](const std::string& name) { return [&dir, name](int) { return dir.file(name); }; };
    {
        TemporaryFile dropped;
        ASSERT_TRUE(dropped.create(named("dropped"), 0600, false));
        TemporaryFile moved = std::move(dropped);
        EXPECT_FALSE(dropped.exists());
        ASSERT_TRUE(dropped.create(named("second"), 0600, true));
        dropped = std::move(moved);  // the second file goes, the first is owned again
        EXPECT_FALSE(tvtest::fileExists(dir.file("second")));
        EXPECT_TRUE(tvtest::fileExists(dir.file("dropped")));
    }
    EXPECT_FALSE(tvtest::fileExists(dir.file("dropped")));

    tvtest::writeFile(dir.file("target"), "old");
    TemporaryFile file;
    ASSERT_TRUE(file.create(named("new"), 0600, false));
    FILE* stream = file.stream("wb");
    ASSERT_NE(stream, nullptr);
    ASSERT_GE(std::fputs("new", stream), 0);
    ASSERT_TRUE(file.renameTo(dir.file("target")));
    EXPECT_EQ(tvtest::readFile(dir.file("target")), "new");
    EXPECT_FALSE(tvtest::fileExists(dir.file("new")));
    EXPECT_FALSE(file.exists());

    ASSERT_TRUE(file.createSpool(dir.file("no such folder"), "spool", false));
    EXPECT_EQ(std::filesystem::path(file.path()).parent_path(), std::filesystem::temp_directory_path());
    const std::string spool = file.path();
    file.remove();
    EXPECT_FALSE(tvtest::fileExists(spool));
    EXPECT_EQ(tvtest::listDir(dir.path.string()), std::vector<std::string>{"target"});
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

// Names found again as sameFile matches them, whatever the spelling: the same file, a symbolic or hard link, a
// missing name through a missing folder and "..", a link to a name still to be made; the first match is the one
// found, and an empty name matches nothing.
TEST(FileHelpers, IdentitiesMatchAsSameFileDoes) {
    tvtest::ScratchDir dir;
    std::filesystem::create_directories(dir.file("sub"));
    tvtest::writeFile(dir.file("a.jpg"), "a");
    tvtest::writeFile(dir.file("b.jpg"), "b");
    std::filesystem::create_symlink(dir.file("a.jpg"), dir.file("link.jpg"));
    std::filesystem::create_hard_link(dir.file("b.jpg"), dir.file("hard.jpg"));
    std::filesystem::create_symlink(dir.file("new.tif"), dir.file("later.tif"));
    const std::vector<std::string> names = {
        dir.file("a.jpg"),          dir.file("b.jpg"),         dir.file("sub/../a.jpg"), dir.file("link.jpg"),
        dir.file("hard.jpg"),       dir.file("new.tif"),       dir.file("x/../new.tif"), dir.file("later.tif"),
        dir.file("sub/../out.png"), dir.file("./sub/y/../../out.png"), "", dir.file("c.jpg")};
    FileIdentities added;
    for (size_t k = 0; k < names.size(); ++k) {
        int64_t expected = -1;
        for (size_t u = 0; u < k && expected < 0; ++u)
            if (sameFile(names[u], names[k])) expected = int64_t(u);
        EXPECT_EQ(added.find(names[k]), expected) << names[k];
        added.add(names[k]);
    }
    EXPECT_EQ(added.find(dir.file("sub/../link.jpg")), 0);
    EXPECT_EQ(added.find(dir.file("hard.jpg")), 1);
}
