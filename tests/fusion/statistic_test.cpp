/*
 * Exercises the accumulator that folds a stack of frames into one mean, maximum, minimum or median
 * image. Frames go in whole through accumulate or in row bands through accumulateRows, and
 * finalize then gives the result. A median that outgrows its memory budget moves its frames to a
 * spool file, and many of the tests follow that file through creation, write failure, loss and
 * deletion. Results are checked against hand values, 64-bit sums, sorting, or a second path that
 * must give the same samples.
 */
#include "fusion/statistic.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>

#include "base/parallel_rows.h"
#include "test_support.h"

using namespace tv;

namespace {

// 2^40 bytes is far more than any stack here needs, so as a memory budget it keeps a median out of
// the spool, and as a band budget it lets one band hold everything.
constexpr uint64_t kBig = 1ull << 40;

Image16 constantFrame(int32_t w, int32_t h, uint16_t v) {
    Image16 f;
    f.reset(w, h);
    std::fill(f.samples.begin(), f.samples.end(), v);
    return f;
}

// The expected frame count is passed as 0, so a median starts in memory and spools only when the
// frames really exceed the budget. With the default budgets that does not happen.
Image16 run(int32_t mode, const std::vector<Image16>& frames, uint64_t budget = kBig, uint64_t band = kBig,
            const std::string& dir = "") {
    StatisticAccumulator acc(frames[0].width, frames[0].height, mode, 0, dir, budget, band);
    for (const auto& f : frames) EXPECT_TRUE(acc.accumulate(0, f));
    Image16 r = acc.finalize();
    EXPECT_EQ(acc.errorMessage(), "");
    return r;
}

std::vector<std::string> spoolFiles(const std::string& dir) {
    std::vector<std::string> out;
    // rfind with position 0 can match only at the start of a name, so this is a prefix test and
    // other files in the directory are ignored.
    for (auto& n : tvtest::listDir(dir))
        if (n.rfind("tamrivolen_median_spool_", 0) == 0) out.push_back(n);
    return out;
}

}  // namespace

TEST(Statistic, MedianRule) {
    // An even count averages the two middle values and rounds a half up: 20 and 30 give 25, while
    // 21 and 30 give 25.5 and so 26. The pair 0 and 65535 gives 65536 / 2 = 32768, which needs a
    // sum wider than 16 bits. The values need not arrive sorted.
    struct Case {
        std::vector<uint16_t> values;
        uint16_t median;
    } cases[] = {{{10, 20, 30, 41}, 25},  {{10, 21, 30, 40}, 26}, {{10, 50, 20}, 20}, {{0, 65535}, 32768}, {{7}, 7},
                 {{65535, 65535}, 65535}, {{3, 1, 2, 2, 9, 0}, 2}};
    for (auto c : cases) EXPECT_EQ(medianOf(c.values.data(), int32_t(c.values.size())), c.median);
}

TEST(Statistic, ModesOnHandValues) {
    auto frames = [](std::vector<uint16_t> v) {
        std::vector<Image16> out;
        for (uint16_t s : v) out.push_back(constantFrame(2, 1, s));
        return out;
    };
    // The mean rounds to nearest: a sum of 1 over three frames gives (1 + 1) / 3 = 0, and a sum of
    // 2 gives (2 + 1) / 3 = 1. With a single frame each mode must return that frame unchanged.
    struct Case {
        const char* name;
        int32_t mode;
        std::vector<uint16_t> values;
        uint16_t expected;
    } cases[] = {
        {"mean 0 0 1", kStatMean, {0, 0, 1}, 0},
        {"mean 0 1 1", kStatMean, {0, 1, 1}, 1},
        {"mean 0 65535", kStatMean, {0, 65535}, 32768},
        {"median 0 65535", kStatMedian, {0, 65535}, 32768},
        {"max", kStatMax, {0, 65535, 3}, 65535},
        {"min", kStatMin, {7, 0, 65535}, 0},
        {"median even", kStatMedian, {10, 20, 30, 41}, 25},
        {"one frame mean", kStatMean, {1234}, 1234},
        {"one frame max", kStatMax, {1234}, 1234},
        {"one frame min", kStatMin, {1234}, 1234},
        {"one frame median", kStatMedian, {1234}, 1234},
    };
    for (const auto& c : cases) {
        Image16 r = run(c.mode, frames(c.values));
        // A frame of 2 by 1 pixels has 6 samples, three per pixel, and all of them must hold the
        // expected value.
        EXPECT_EQ(r.samples, SampleBuffer(6, c.expected)) << c.name;
    }
}

TEST(Statistic, NoFramesGiveZeros) {
    // The minimum is the telling mode here: a start value such as 65535 must not show when no
    // frame has replaced it.
    for (int32_t mode : {kStatMean, kStatMax, kStatMin, kStatMedian}) {
        StatisticAccumulator acc(3, 2, mode, 0, "", kBig, kBig);
        Image16 r = acc.finalize();
        EXPECT_EQ(r.width, 3);
        EXPECT_EQ(r.samples, SampleBuffer(18, 0)) << mode;
    }
}

TEST(Statistic, SpooledMedianEqualsInMemory) {
    tvtest::ScratchDir dir;
    const int32_t W = 13, H = 37;
    // One row of one frame takes 13 * 6 = 78 bytes. Multiplied by n it is the cost of one row
    // across the whole stack, which is what a band has to hold when the spool is read back.
    const uint64_t rowOfAll = uint64_t(W) * 6;  // times n below
    for (int n : {1, 2, 6, 7}) {
        std::vector<Image16> frames;
        for (int k = 0; k < n; ++k) frames.push_back(tvtest::patternImage(W, H, 100 + k));
        const Image16 memory = run(kStatMedian, frames);
        // Budget of one byte: every frame spills. Band budgets below one row (one row per band), of 3 rows and
        // of everything, read back on 1 to 3 threads.
        for (uint64_t bandBudget : {uint64_t(10), 3 * rowOfAll * n + 1, kBig})
            for (unsigned threads : {1u, 2u, 3u}) {
                setHardwareThreadsForTesting(threads);
                StatisticAccumulator acc(W, H, kStatMedian, 0, dir.path.string(), 1, bandBudget);
                for (const auto& f : frames) ASSERT_TRUE(acc.accumulate(0, f));
                EXPECT_TRUE(acc.isSpooled());
                EXPECT_EQ(spoolFiles(dir.path.string()).size(), 1u);
                const Image16 spooled = acc.finalize();
                EXPECT_EQ(acc.errorMessage(), "");
                EXPECT_TRUE(tvtest::sameBits(spooled, memory))
                    << n << " frames, band budget " << bandBudget << ", " << threads << " threads";
                // finalize removes the file, yet isSpooled stays true: it tells that the frames
                // went to disk, not that a file still exists.
                EXPECT_TRUE(spoolFiles(dir.path.string()).empty());
                EXPECT_TRUE(acc.isSpooled());
            }
        setHardwareThreadsForTesting(0);
        // Oracle: per-sample median by sorting.
        for (size_t i = 0; i < memory.samples.size(); i += 37) {
            std::vector<uint16_t> v;
            for (auto& f : frames) v.push_back(f.samples[i]);
            std::sort(v.begin(), v.end());
            // For n = 6 the middle values are v[2] and v[3]; for n = 7 it is v[3] alone. The even
            // case adds in 32 bits because two samples can sum past 65535.
            const uint16_t want = n % 2 ? v[n / 2] : uint16_t((uint32_t(v[n / 2]) + v[n / 2 - 1] + 1) >> 1);
            ASSERT_EQ(memory.samples[i], want);
        }
    }
}

TEST(Statistic, SpillsWhenBudgetExceededAndOpensEarlyWhenExpected) {
    tvtest::ScratchDir dir;
    const Image16 f = constantFrame(16, 16, 9);
    const uint64_t frameBytes = 16 * 16 * 6;
    StatisticAccumulator acc(16, 16, kStatMedian, 0, dir.path.string(), 8 * frameBytes, kBig);
    for (int k = 0; k < 8; ++k) ASSERT_TRUE(acc.accumulate(0, f));
    EXPECT_FALSE(acc.isSpooled());  // eight frames fill the budget exactly
    ASSERT_TRUE(acc.accumulate(0, f));
    EXPECT_TRUE(acc.isSpooled());
    EXPECT_EQ(spoolFiles(dir.path.string()).size(), 1u);
    EXPECT_EQ(acc.finalize().samples, f.samples);

    // Nine announced frames need 9 * 1536 = 13824 bytes against a budget of 12288, so the
    // constructor opens the spool before any frame arrives.
    StatisticAccumulator early(16, 16, kStatMedian, 9, dir.path.string(), 8 * frameBytes, kBig);
    EXPECT_TRUE(early.isSpooled());
    // One file, not two: acc is still in scope, but its finalize has already removed its own
    // spool.
    EXPECT_EQ(spoolFiles(dir.path.string()).size(), 1u);
    struct stat st {};
    ASSERT_EQ(stat(early.spoolPath().c_str(), &st), 0);
    // Only the owner may read or write the spool, which matters because it can land in a temporary
    // directory shared with other users.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Statistic, SpoolFallsBackToTemporaryDirectory) {
    tvtest::ScratchDir dir;
    tvtest::writeFile(dir.file("file"), "x");
    const std::string unusable = dir.file("file");  // a regular file is no directory
    // Five expected frames of 96 bytes exceed the budget of one byte, so the spool is opened
    // during construction. The first directory fails there, and the move to the next one must
    // leave no error message behind.
    StatisticAccumulator acc(4, 4, kStatMedian, 5, unusable, 1, kBig);
    EXPECT_EQ(acc.errorMessage(), "");
    ASSERT_TRUE(acc.isSpooled());
    EXPECT_EQ(std::filesystem::path(acc.spoolPath()).parent_path(), std::filesystem::temp_directory_path());
    // The path is copied while the spool exists, so that the check after finalize still knows
    // which file to look for.
    const std::string path = acc.spoolPath();
    acc.finalize();
    EXPECT_FALSE(tvtest::fileExists(path));
}

TEST(Statistic, SpoolCreationFailure) {
    // Runs in a child whose temporary directory does not exist either.
    pid_t pid = fork();
    if (pid == 0) {
        // The variable is changed in the child only, so the parent and the tests after it keep
        // their temporary directory.
        setenv("TMPDIR", "/nonexistent/tmp", 1);
        StatisticAccumulator acc(4, 4, kStatMedian, 5, "/nonexistent/dir", 1, kBig);
        // A failed creation leaves the accumulator in a refusing state: the message is set,
        // isSpooled is false, and accumulate returns false instead of quietly keeping frames in
        // memory beyond the budget.
        const bool ok = acc.errorMessage() == "无法创建中位数临时缓存文件，请检查磁盘写入权限或可用空间。" &&
                        !acc.isSpooled() && !acc.accumulate(0, constantFrame(4, 4, 1));
        // The child reports through its exit status, since a failed expectation recorded in its
        // memory would not reach the parent. _exit also skips exit handlers and the flushing of
        // output buffers copied by fork.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Statistic, SpoolWriteFailureRemovesFile) {
    tvtest::ScratchDir dir;
    pid_t pid = fork();
    if (pid == 0) {
        // Writing past the file size limit raises SIGXFSZ, which ends the process by default. With
        // the signal ignored, the write returns an error that the accumulator can handle.
        std::signal(SIGXFSZ, SIG_IGN);
        // The limit is 65536 bytes, while one frame takes 200 * 200 * 6 = 240000, so not even the
        // first frame fits in the file. The limit applies to the whole process, which is why this
        // runs in a child.
        rlimit limit{1 << 16, 1 << 16};
        setrlimit(RLIMIT_FSIZE, &limit);
        StatisticAccumulator acc(200, 200, kStatMedian, 0, dir.path.string(), 1, kBig);
        const Image16 f = constantFrame(200, 200, 5);
        bool failed = false;
        // Up to five frames are offered, so the test does not depend on which call reports the
        // failed write.
        for (int k = 0; k < 5 && !failed; ++k) failed = !acc.accumulate(0, f);
        // After the failure the spool is already deleted while acc is still alive, further frames
        // are refused, and finalize gives a black image of the right size instead of a median of
        // partial data.
        const bool ok = failed && acc.errorMessage() == "临时磁盘空间不足，无法写入大张数中位数缓存文件。" &&
                        spoolFiles(dir.path.string()).empty() && !acc.accumulate(0, f) &&
                        acc.finalize().samples == SampleBuffer(200 * 200 * 3, 0);
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(spoolFiles(dir.path.string()).empty());
}

TEST(Statistic, ReadBackFailures) {
    tvtest::ScratchDir dir;
    // A missing file fails when it is opened. A directory under the same name can be opened for
    // reading on Linux, but reading from it fails, which leads to the second message.
    struct Case {
        const char* name;
        bool replaceWithDirectory;
        const char* message;
    } cases[] = {{"spool gone", false, "无法读取中位数临时缓存文件。"},
                 {"spool unreadable", true, "读取中位数临时缓存文件时发生 I/O 异常。"}};
    for (const auto& c : cases) {
        StatisticAccumulator acc(8, 8, kStatMedian, 0, dir.path.string(), 1, kBig);
        for (int k = 0; k < 3; ++k) ASSERT_TRUE(acc.accumulate(0, constantFrame(8, 8, 40)));
        const std::string path = acc.spoolPath();
        ASSERT_EQ(unlink(path.c_str()), 0);  // the spool vanishes behind the engine's back
        if (c.replaceWithDirectory) {
            ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
        }
        acc.finalize();
        EXPECT_EQ(acc.errorMessage(), c.message) << c.name;
        // A failed read also ends the accumulator's use: the path is cleared and the next frame is
        // refused.
        EXPECT_EQ(acc.spoolPath(), "") << c.name;
        EXPECT_FALSE(acc.accumulate(0, constantFrame(8, 8, 1))) << c.name;
        // The directory carries the spool's name and would be counted by spoolFiles, so it is
        // removed before the check that nothing is left.
        if (c.replaceWithDirectory) rmdir(path.c_str());
        EXPECT_TRUE(spoolFiles(dir.path.string()).empty()) << c.name;
    }
}

TEST(Statistic, DestructionDeletesSpool) {
    tvtest::ScratchDir dir;
    std::string path;
    {
        // finalize is not called in this scope, so the destructor alone has to delete the file.
        // The path is copied to the outer variable because acc is gone by the time it is checked.
        StatisticAccumulator acc(8, 8, kStatMedian, 4, dir.path.string(), 1, kBig);
        ASSERT_TRUE(acc.accumulate(0, constantFrame(8, 8, 1)));
        path = acc.spoolPath();
        EXPECT_TRUE(tvtest::fileExists(path));
    }
    EXPECT_FALSE(tvtest::fileExists(path));
}

TEST(Statistic, MeanOfMoreFramesThanNarrowSumsHold) {
    // 65537 frames of 65535 fill a 32-bit sum; the mean goes on with wider sums past that, exactly, whether the
    // frame past it comes alone or in a group read in bands that straddles the limit.
    const Image16 white = constantFrame(2, 1, 65535), grey = constantFrame(2, 1, 65000);
    const FrameRowReader whiteRows = [](int32_t, int32_t, uint16_t* rows, std::string&) {
        std::fill_n(rows, 6, uint16_t(65535));
        return true;
    };
    const int32_t frames = 65537 + 2;
    // The sum is 4295097830 and its rounded mean 65535. In 32 bits it would wrap to 130534 and
    // give a mean of 2, so an overflow cannot go unnoticed.
    const uint64_t sum = uint64_t(frames - 1) * 65535 + 65000;  // past 2^32
    for (bool grouped : {false, true}) {
        StatisticAccumulator acc(2, 1, kStatMean, 0, "", kBig, kBig);
        // In the grouped case 65535 frames go in singly. The first two of the last four then reach
        // 65537 and the other two go past it, so the limit falls inside one accumulateRows call.
        const int32_t single = grouped ? frames - 4 : frames;
        for (int32_t k = 0; k < single; ++k) ASSERT_TRUE(acc.accumulate(k, k == 0 ? grey : white));
        std::string message;
        if (grouped) {
            ASSERT_TRUE(acc.accumulateRows(std::vector<FrameRowReader>(4, whiteRows), message));
        }
        EXPECT_EQ(acc.finalize().samples, SampleBuffer(6, uint16_t((sum + frames / 2) / frames))) << grouped;
    }
}

// The mean is (sum + n / 2) / n rounded down, exactly, for every remainder: all frames white but the last,
// which sweeps 0 .. 599 (every remainder of the largest sums), and all frames scattered.
TEST(Statistic, MeanIsTheRoundedQuotientForEveryRemainder) {
    for (int32_t n : {1, 2, 3, 7, 10, 49, 99, 256, 300, 599}) {
        // Each of the first 600 samples is a case of its own. In sweep, sample i sums to (n - 1) *
        // 65535 + i, and since n is below 600, these consecutive sums cover every remainder of a
        // division by n.
        std::vector<Image16> sweep(n, constantFrame(600, 1, 65535)), scattered(n, constantFrame(600, 1, 0));
        for (int32_t i = 0; i < 600; ++i) sweep[n - 1].samples[i] = uint16_t(i);
        std::vector<uint64_t> sweepSums(600), scatteredSums(600);
        for (int32_t k = 0; k < n; ++k)
            for (int32_t i = 0; i < 600; ++i) {
                // Unsigned wrap-around and the cut to 16 bits scatter the values over the range,
                // the same way in each run.
                scattered[k].samples[i] =
                    uint16_t((uint32_t(i) * 7919u + uint32_t(k) * 104729u + uint32_t(i * k) * 31u));
                sweepSums[i] += sweep[k].samples[i];
                scatteredSums[i] += scattered[k].samples[i];
            }
        const Image16 a = run(kStatMean, sweep), b = run(kStatMean, scattered);
        for (int32_t i = 0; i < 600; ++i) {
            // The reference works in 64-bit integers, so no rounding but the intended one enters.
            // For n = 2 and i = 0 it gives (65535 + 1) / 2 = 32768.
            ASSERT_EQ(a.samples[i], (sweepSums[i] + n / 2) / n) << n << " " << i;
            ASSERT_EQ(b.samples[i], (scatteredSums[i] + n / 2) / n) << n << " " << i;
        }
    }
}

// Frames added band by band, one at a time or several in one pass, give the same bits as whole frames, on one
// thread and on several, with bands of one row, of a few rows that do not divide the frame, and of the whole
// frame; a failed read stops the pass and says why.
TEST(Statistic, FramesAddedInBandsMatchWholeFrames) {
    const int32_t w = 13, h = 41;
    std::vector<Image16> frames;
    for (uint32_t k = 0; k < 5; ++k) {
        Image16 f = constantFrame(w, h, 0);
        for (size_t i = 0; i < f.samples.size(); ++i) f.samples[i] = uint16_t(i * 2654435761u + k * 40503u);
        frames.push_back(f);
    }
    const size_t rowSamples = size_t(w) * 3;
    // The reader holds a reference to the frame, so the frame must outlive it. It fills rows from
    // the start of the buffer with rows y0 up to but not including y1, and does not offset by y0.
    auto readerOf = [&](const Image16& f) -> FrameRowReader {
        return [&f, rowSamples](int32_t y0, int32_t y1, uint16_t* rows, std::string&) {
            std::copy(f.samples.begin() + y0 * rowSamples, f.samples.begin() + y1 * rowSamples, rows);
            return true;
        };
    };
    for (int32_t mode : {kStatMean, kStatMax, kStatMin}) {
        const Image16 whole = run(mode, frames);
        for (unsigned threads : {1u, 2u, 3u})
            for (uint64_t bandBytes : {uint64_t(1), rowSamples * 2 * 7, kBig})
                for (size_t group : {1u, 2u, 5u}) {
                    setHardwareThreadsForTesting(threads);
                    StatisticAccumulator acc(w, h, mode, 0, "", kBig, kBig);
                    for (size_t k = 0; k < frames.size(); k += group) {
                        std::vector<FrameRowReader> readers;
                        // The bound matters for groups of 2: five frames split into 2, 2 and 1.
                        for (size_t j = k; j < std::min(k + group, frames.size()); ++j)
                            readers.push_back(readerOf(frames[j]));
                        std::string message;
                        ASSERT_TRUE(acc.accumulateRows(readers, message, bandBytes));
                    }
                    EXPECT_EQ(acc.finalize().samples, whole.samples)
                        << mode << " " << threads << " " << bandBytes << " " << group;
                }
        setHardwareThreadsForTesting(0);
    }
    StatisticAccumulator acc(w, h, kStatMax, 0, "", kBig, kBig);
    const FrameRowReader failing = [](int32_t y0, int32_t, uint16_t*, std::string& why) {
        why = "cut";
        return y0 < 20;
    };
    std::string message;
    // A band budget of 1 byte gives bands of one row, so the second reader succeeds up to row 19
    // and fails in the middle of the pass. In a single band of the whole frame y0 would be 0 and
    // the read would not fail.
    EXPECT_FALSE(acc.accumulateRows({readerOf(frames[0]), failing}, message, 1));
    EXPECT_EQ(message, "cut");
}

// The sums and the extreme are not cleared before the first frame: a buffer that held other values before (here
// one of their size, filled and given back: all ones, or zeros for the minimum) never shows through, whether
// frames come whole or in bands.
TEST(Statistic, StaleMemoryNeverReachesTheResult) {
    const int32_t w = 1024, h = 700;  // 8.6 MB of 16-bit samples, 17 MB of sums: buffers of their own
    const size_t samples = size_t(w) * h * 3;
    const std::vector<Image16> frames = {constantFrame(w, h, 7), constantFrame(w, h, 10), constantFrame(w, h, 9)};
    // The fill is the value that would win if it leaked: 65535 beats the true maximum 10, and 0
    // beats the true minimum 7. The mean of 7, 10 and 9 is (26 + 1) / 3 = 9. bytesPerSample is 4
    // for sums and 2 for extremes, so the released block has the size of the buffer that is needed
    // next.
    struct Case {
        int32_t mode;
        size_t bytesPerSample;
        int fill;
        uint16_t expected;
    } cases[] = {{kStatMean, 4, 0xFF, 9}, {kStatMax, 2, 0xFF, 10}, {kStatMin, 2, 0x00, 7}};
    for (const Case& c : cases)
        for (bool bands : {false, true}) {
            void* stale = allocateLargeBuffer(samples * c.bytesPerSample);
            std::memset(stale, c.fill, samples * c.bytesPerSample);
            releaseLargeBuffer(stale);
            StatisticAccumulator acc(w, h, c.mode, 0, "", kBig, kBig);
            for (const Image16& f : frames) {
                if (!bands) {
                    ASSERT_TRUE(acc.accumulate(0, f));
                    continue;
                }
                std::string message;
                ASSERT_TRUE(acc.accumulateRows({[&f, w](int32_t y0, int32_t y1, uint16_t* rows, std::string&) {
                                                   std::copy_n(f.samples.begin() + size_t(y0) * w * 3,
                                                               size_t(y1 - y0) * w * 3, rows);
                                                   return true;
                                               }},
                                               message));
            }
            const Image16 result = acc.finalize();
            EXPECT_EQ(std::count(result.samples.begin(), result.samples.end(), c.expected), ptrdiff_t(samples))
                << "mode " << c.mode << (bands ? " in bands" : " whole");
        }
}
