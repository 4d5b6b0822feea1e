/*
 * Checks the per-sample median over a stack of frames, both when the frames stay in memory and
 * when they spill to a spool file on disk. The in-memory result is first checked against hand
 * values and a sort, then serves as the reference for the spooled one. The other tests follow the
 * spool's life: when it opens, which folder it lands in, how failures are reported, and that no
 * file is left under its name. Tests that change the process's environment or limits run in a
 * forked child.
 */
#include "fusion/median.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>

#include "fusion/median_kernels.h"
#include "test_support.h"

using namespace tv;

namespace {

constexpr uint64_t kBig = 1ull << 40;

// The defaults are large enough that neither the memory budget nor the band budget limits a test.
// The settings are filled by position, and the budget comes first here but after the folder there.
MedianSettings kept(uint64_t budget = kBig, const std::string& dir = "", uint64_t band = kBig) {
    return {false, dir, budget, band};
}

// The leading true opens the spool in the constructor, before any frame is added.
MedianSettings spooledAtOnce(const std::string& dir, uint64_t band = kBig) { return {true, dir, 1, band}; }

Image16 medianInMemory(const std::vector<Image16>& frames) {
    MedianAccumulator acc(frames[0].width, frames[0].height, kept());
    for (const auto& f : frames) EXPECT_TRUE(acc.add(f));
    Image16 r = acc.finalize();
    EXPECT_FALSE(acc.problem());
    EXPECT_FALSE(acc.isSpooled());
    return r;
}

std::vector<std::string> spoolFiles(const std::string& dir) {
    std::vector<std::string> out;
    for (auto& n : tvtest::listDir(dir))
        if (n.rfind("tamrivolen_median_spool_", 0) == 0) out.push_back(n);
    return out;
}

// Runs body in a child process and expects it to return true there.
template <typename Body>
void expectInChild(Body body) {
    // Environment, signal and limit changes made by the body end with the child. _exit skips the
    // exit handlers inherited from the parent, and only the body's return value reaches the
    // parent, so the body must return its checks instead of using EXPECT.
    const pid_t pid = fork();
    if (pid == 0) _exit(body() ? 0 : 1);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace

TEST(Median, RuleOnHandValues) {
    struct Case {
        std::vector<uint16_t> values;
        // An even count takes the mean of the two middle values, halves rounded up: 10, 21, 30, 40
        // gives (21 + 30 + 1) >> 1 = 26.
        uint16_t median;
    } cases[] = {{{10, 20, 30, 41}, 25},  {{10, 21, 30, 40}, 26}, {{10, 50, 20}, 20}, {{0, 65535}, 32768}, {{7}, 7},
                 {{65535, 65535}, 65535}, {{3, 1, 2, 2, 9, 0}, 2}};
    for (auto c : cases) {
        EXPECT_EQ(medianOf(c.values.data(), int32_t(c.values.size())), c.median);
        std::vector<Image16> frames;
        for (uint16_t v : c.values) frames.push_back(tvtest::constantImage(2, 1, v));
        EXPECT_EQ(medianInMemory(frames).samples, SampleBuffer(6, c.median));
    }
    // With no frames at all the result is black: 3 x 2 pixels of 3 samples make 18 zeros.
    MedianAccumulator none(3, 2, kept());
    EXPECT_EQ(none.finalize().samples, SampleBuffer(18, 0));
}

TEST(Median, SpooledEqualsInMemory) {
    tvtest::ScratchDir dir;
    const int32_t W = 13, H = 37;
    // Three 16-bit channels make 6 bytes a pixel, so 78 bytes a row for one frame. For two frames
    // the middle band budget below is 3 * 78 * 2 + 1 = 469 bytes, just over three rows.
    const uint64_t rowOfAll = uint64_t(W) * 6;  // times n below
    for (int n : {1, 2, 6, 7}) {
        std::vector<Image16> frames;
        for (int k = 0; k < n; ++k) frames.push_back(tvtest::patternImage(W, H, 100 + k));
        const Image16 memory = medianInMemory(frames);
        // Budget of one byte: every frame spills. Band budgets below one row (one row per band), of 3 rows and
        // of everything, read back on 1 to 3 threads.
        tvtest::ForcedThreads threads(1);
        for (uint64_t bandBudget : {uint64_t(10), 3 * rowOfAll * n + 1, kBig})
            for (unsigned t : {1u, 2u, 3u}) {
                threads.set(t);
                MedianAccumulator acc(W, H, kept(1, dir.path.string(), bandBudget));
                for (const auto& f : frames) ASSERT_TRUE(acc.add(f));
                EXPECT_TRUE(acc.isSpooled());
                EXPECT_TRUE(spoolFiles(dir.path.string()).empty());  // the spool has no name once open
                const Image16 spooled = acc.finalize();
                EXPECT_FALSE(acc.problem());
                EXPECT_TRUE(tvtest::sameBits(spooled, memory))
                    << n << " frames, band budget " << bandBudget << ", " << t << " threads";
                EXPECT_TRUE(spoolFiles(dir.path.string()).empty());
                EXPECT_TRUE(acc.isSpooled());
            }
        // Oracle: per-sample median by sorting.
        for (size_t i = 0; i < memory.samples.size(); i += 37) {
            // The step of 37 is not a multiple of 3, so the samples checked rotate through all
            // three channels.
            std::vector<uint16_t> v;
            for (auto& f : frames) v.push_back(f.samples[i]);
            std::sort(v.begin(), v.end());
            // Widened to 32 bits because the sum of two samples can exceed 65535.
            const uint16_t want = n % 2 ? v[n / 2] : uint16_t((uint32_t(v[n / 2]) + v[n / 2 - 1] + 1) >> 1);
            ASSERT_EQ(memory.samples[i], want);
        }
    }
}

TEST(Median, SpillsWhenBudgetExceededAndOpensAtOnceWhenAsked) {
    tvtest::ScratchDir dir;
    const Image16 f = tvtest::constantImage(16, 16, 9);
    // 1536 bytes, so the budget is 12288 and the ninth frame is the first to exceed it.
    const uint64_t frameBytes = 16 * 16 * 6;
    MedianAccumulator acc(16, 16, kept(8 * frameBytes, dir.path.string()));
    for (int k = 0; k < 8; ++k) ASSERT_TRUE(acc.add(f));
    EXPECT_FALSE(acc.isSpooled());  // eight frames fill the budget exactly
    ASSERT_TRUE(acc.add(f));
    EXPECT_TRUE(acc.isSpooled());
    EXPECT_EQ(acc.finalize().samples, f.samples);

    // Opened at once, in the folder asked for, and its name gone as soon as it is open.
    tvtest::CreationWatch watch(dir.path.string());
    // The watch has to be running before this constructor: the name is gone by the time it
    // returns, so a later directory listing could not show that the file was created there.
    MedianAccumulator early(16, 16, spooledAtOnce(dir.path.string()));
    EXPECT_TRUE(early.isSpooled());
    EXPECT_TRUE(watch.waitFor("tamrivolen_median_spool_", 1000));
    EXPECT_EQ(std::filesystem::path(early.spoolPath()).parent_path(), dir.path);
    EXPECT_TRUE(spoolFiles(dir.path.string()).empty());
}

TEST(Median, SpoolFallsBackToTemporaryDirectory) {
    tvtest::ScratchDir dir;
    tvtest::writeFile(dir.file("file"), "x");
    const std::string unusable = dir.file("file");  // a regular file is no directory
    MedianAccumulator acc(4, 4, spooledAtOnce(unusable));
    EXPECT_FALSE(acc.problem());
    ASSERT_TRUE(acc.isSpooled());
    EXPECT_EQ(std::filesystem::path(acc.spoolPath()).parent_path(), std::filesystem::temp_directory_path());
    // Taken before finalize, so the check below is on the path the spool was opened under.
    const std::string path = acc.spoolPath();
    acc.finalize();
    EXPECT_FALSE(tvtest::fileExists(path));
}

TEST(Median, SpoolCreationFailure) {
    // In a child whose temporary directory does not exist either.
    expectInChild([] {
        setenv("TMPDIR", "/nonexistent/tmp", 1);
        MedianAccumulator acc(4, 4, spooledAtOnce("/nonexistent/dir"));
        // The problem names the folder asked for, not the temporary directory tried as the
        // fallback. Testing problem() first keeps the dereferences after it valid.
        return acc.problem() && acc.problem()->reason == Reason::SpoolNotCreated &&
               acc.problem()->path == "/nonexistent/dir" && !acc.isSpooled() &&
               !acc.add(tvtest::constantImage(4, 4, 1));
    });
}

TEST(Median, SpoolWriteFailureRemovesFile) {
    tvtest::ScratchDir dir;
    expectInChild([&] {
        // By default this signal kills a process that writes past its file size limit; ignored,
        // the write fails with an error the accumulator can report.
        std::signal(SIGXFSZ, SIG_IGN);
        // 65536 bytes, while one 200 x 200 frame needs 240000, so the spool cannot hold even the
        // first frame.
        rlimit limit{1 << 16, 1 << 16};
        setrlimit(RLIMIT_FSIZE, &limit);
        MedianAccumulator acc(200, 200, kept(1, dir.path.string()));
        const Image16 f = tvtest::constantImage(200, 200, 5);
        bool failed = false;
        for (int k = 0; k < 5 && !failed; ++k) failed = !acc.add(f);
        // After the failure the accumulator stays usable but refuses further frames, and finalize
        // gives black instead of a median of part of the stack.
        return failed && acc.problem() && acc.problem()->reason == Reason::SpoolDiskFull &&
               acc.problem()->path == dir.path.string() &&
               spoolFiles(dir.path.string()).empty() && !acc.add(f) &&
               acc.finalize().samples == SampleBuffer(200 * 200 * 3, 0);
    });
    EXPECT_TRUE(spoolFiles(dir.path.string()).empty());
}

// Nothing behind the job's back reaches the spool: a file made under its name meanwhile is neither read back nor
// removed.
TEST(Median, TheSpoolCannotBeTakenAway) {
    tvtest::ScratchDir dir;
    MedianAccumulator acc(8, 8, kept(1, dir.path.string()));
    for (int k = 0; k < 3; ++k) ASSERT_TRUE(acc.add(tvtest::constantImage(8, 8, 40)));
    const std::string path = acc.spoolPath();
    // The spool's old name is free, so this creates a separate file; finalize must still read the
    // frames from the one it holds open.
    tvtest::writeFile(path, "someone else's file");
    EXPECT_EQ(acc.finalize().samples, tvtest::constantImage(8, 8, 40).samples);
    EXPECT_FALSE(acc.problem());
    EXPECT_EQ(tvtest::readFile(path), "someone else's file");
}

TEST(Median, DestructionDeletesSpool) {
    tvtest::ScratchDir dir;
    // Declared outside the block so that the path can still be checked after the destructor has
    // run, here without a finalize.
    std::string path;
    {
        MedianAccumulator acc(8, 8, spooledAtOnce(dir.path.string()));
        ASSERT_TRUE(acc.add(tvtest::constantImage(8, 8, 1)));
        path = acc.spoolPath();
        EXPECT_FALSE(tvtest::fileExists(path));  // no name from the start
    }
    EXPECT_FALSE(tvtest::fileExists(path));
}
