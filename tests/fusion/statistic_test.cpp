#include "fusion/statistic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "base/large_buffers.h"
#include "test_support.h"

using namespace tv;

namespace {

// The rows of f, copied out as a placed frame's rows are.
PlacedRows rowsOf(const Image16& f) {
    const size_t rowSamples = size_t(f.width) * 3;
    return [&f, rowSamples](int32_t y0, int32_t y1, uint16_t* rows, Problem&) {
        std::copy(f.samples.begin() + y0 * rowSamples, f.samples.begin() + y1 * rowSamples, rows);
        return true;
    };
}

Image16 run(Statistic statistic, const std::vector<Image16>& frames) {
    StatisticAccumulator acc(frames[0].width, frames[0].height, statistic);
    Problem message;
    for (const auto& f : frames) EXPECT_TRUE(acc.add({rowsOf(f)}, message));
    return acc.finalize();
}

}  // namespace

TEST(Statistic, ModesOnHandValues) {
    auto frames = [](std::vector<uint16_t> v) {
        std::vector<Image16> out;
        for (uint16_t s : v) out.push_back(tvtest::constantImage(2, 1, s));
        return out;
    };
    struct Case {
        const char* name;
        Statistic statistic;
        std::vector<uint16_t> values;
        uint16_t expected;
    } cases[] = {
        {"mean 0 0 1", Statistic::Mean, {0, 0, 1}, 0},
        {"mean 0 1 1", Statistic::Mean, {0, 1, 1}, 1},
        {"mean 0 65535", Statistic::Mean, {0, 65535}, 32768},
        {"max", Statistic::Max, {0, 65535, 3}, 65535},
        {"min", Statistic::Min, {7, 0, 65535}, 0},
        {"one frame mean", Statistic::Mean, {1234}, 1234},
        {"one frame max", Statistic::Max, {1234}, 1234},
        {"one frame min", Statistic::Min, {1234}, 1234},
    };
    for (const auto& c : cases) {
        Image16 r = run(c.statistic, frames(c.values));
        EXPECT_EQ(r.samples, SampleBuffer(6, c.expected)) << c.name;
    }
    for (Statistic statistic : {Statistic::Mean, Statistic::Max, Statistic::Min}) {
        StatisticAccumulator acc(3, 2, statistic);
        Image16 r = acc.finalize();
        EXPECT_EQ(r.width, 3);
        EXPECT_EQ(r.samples, SampleBuffer(18, 0)) << int(statistic);
    }
}

TEST(Statistic, MeanOfMoreFramesThanNarrowSumsHold) {
    // 65537 frames of 65535 fill a 32-bit sum; the mean goes on with wider sums past that, exactly, whether the
    // frame past it comes alone or in a group read in bands that straddles the limit.
    const Image16 white = tvtest::constantImage(2, 1, 65535), grey = tvtest::constantImage(2, 1, 65000);
    const PlacedRows whiteRows = [](int32_t, int32_t, uint16_t* rows, Problem&) {
        std::fill_n(rows, 6, uint16_t(65535));
        return true;
    };
    const int32_t frames = 65537 + 2;
    const uint64_t sum = uint64_t(frames - 1) * 65535 + 65000;  // past 2^32
    for (bool grouped : {false, true}) {
        StatisticAccumulator acc(2, 1, Statistic::Mean);
        const int32_t single = grouped ? frames - 4 : frames;
        Problem message;
        for (int32_t k = 0; k < single; ++k) ASSERT_TRUE(acc.add({rowsOf(k == 0 ? grey : white)}, message));
        if (grouped) {
            ASSERT_TRUE(acc.add(std::vector<PlacedRows>(4, whiteRows), message));
        }
        EXPECT_EQ(acc.finalize().samples, SampleBuffer(6, uint16_t((sum + frames / 2) / frames))) << grouped;
    }
}

// The mean is (sum + n / 2) / n rounded down, exactly, for every remainder: all frames white but the last,
// which sweeps 0 .. 599 (every remainder of the largest sums), and all frames scattered.
TEST(Statistic, MeanIsTheRoundedQuotientForEveryRemainder) {
    for (int32_t n : {1, 2, 3, 7, 10, 49, 99, 256, 300, 599}) {
        std::vector<Image16> sweep(n, tvtest::constantImage(600, 1, 65535)),
            scattered(n, tvtest::constantImage(600, 1, 0));
        for (int32_t i = 0; i < 600; ++i) sweep[n - 1].samples[i] = uint16_t(i);
        std::vector<uint64_t> sweepSums(600), scatteredSums(600);
        for (int32_t k = 0; k < n; ++k)
            for (int32_t i = 0; i < 600; ++i) {
                scattered[k].samples[i] =
                    uint16_t((uint32_t(i) * 7919u + uint32_t(k) * 104729u + uint32_t(i * k) * 31u));
                sweepSums[i] += sweep[k].samples[i];
                scatteredSums[i] += scattered[k].samples[i];
            }
        const Image16 a = run(Statistic::Mean, sweep), b = run(Statistic::Mean, scattered);
        for (int32_t i = 0; i < 600; ++i) {
            ASSERT_EQ(a.samples[i], (sweepSums[i] + n / 2) / n) << n << " " << i;
            ASSERT_EQ(b.samples[i], (scatteredSums[i] + n / 2) / n) << n << " " << i;
        }
    }
}

// Frames added one at a time or several in one pass give the same bits, on one thread and on several, with bands
// of one row, of a few rows that do not divide the frame, and of the whole frame; a failed read stops the pass
// and says why.
TEST(Statistic, FramesAddedInBandsMatchWholeFrames) {
    const int32_t w = 13, h = 41;
    std::vector<Image16> frames;
    for (uint32_t k = 0; k < 5; ++k) {
        Image16 f = tvtest::constantImage(w, h, 0);
        for (size_t i = 0; i < f.samples.size(); ++i) f.samples[i] = uint16_t(i * 2654435761u + k * 40503u);
        frames.push_back(f);
    }
    const size_t rowSamples = size_t(w) * 3;
    tvtest::ForcedThreads threads(1);
    for (Statistic statistic : {Statistic::Mean, Statistic::Max, Statistic::Min}) {
        const Image16 whole = run(statistic, frames);
        for (unsigned t : {1u, 2u, 3u})
            for (uint64_t bandBytes : {uint64_t(1), rowSamples * 2 * 7, uint64_t(1) << 40})
                for (size_t group : {1u, 2u, 5u}) {
                    threads.set(t);
                    StatisticAccumulator acc(w, h, statistic);
                    for (size_t k = 0; k < frames.size(); k += group) {
                        std::vector<PlacedRows> readers;
                        for (size_t j = k; j < std::min(k + group, frames.size()); ++j)
                            readers.push_back(rowsOf(frames[j]));
                        Problem message;
                        ASSERT_TRUE(acc.add(readers, message, bandBytes));
                    }
                    EXPECT_EQ(acc.finalize().samples, whole.samples)
                        << int(statistic) << " " << t << " " << bandBytes << " " << group;
                }
    }
    StatisticAccumulator acc(w, h, Statistic::Max);
    const PlacedRows failing = [](int32_t y0, int32_t, uint16_t*, Problem& why) {
        why = problemAt(Reason::StripReadFailed, "cut");
        return y0 < 20;
    };
    Problem message;
    EXPECT_FALSE(acc.add({rowsOf(frames[0]), failing}, message, 1));
    EXPECT_EQ(message.path, "cut");
}

// The sums and the extreme are not cleared before the first frame: a buffer that held other values before (here
// one of their size, filled and given back: all ones, or zeros for the minimum) never shows through, whether
// frames come one at a time or together.
TEST(Statistic, StaleMemoryNeverReachesTheResult) {
    const int32_t w = 1024, h = 700;  // 8.6 MB of 16-bit samples, 17 MB of sums: buffers of their own
    const size_t samples = size_t(w) * h * 3;
    const std::vector<Image16> frames = {tvtest::constantImage(w, h, 7), tvtest::constantImage(w, h, 10),
                                         tvtest::constantImage(w, h, 9)};
    struct Case {
        Statistic statistic;
        size_t bytesPerSample;
        int fill;
        uint16_t expected;
    } cases[] = {{Statistic::Mean, 4, 0xFF, 9}, {Statistic::Max, 2, 0xFF, 10}, {Statistic::Min, 2, 0x00, 7}};
    for (const Case& c : cases)
        for (bool together : {false, true}) {
            void* stale = allocateLargeBuffer(samples * c.bytesPerSample);
            std::memset(stale, c.fill, samples * c.bytesPerSample);
            releaseLargeBuffer(stale);
            StatisticAccumulator acc(w, h, c.statistic);
            Problem message;
            if (together) {
                ASSERT_TRUE(acc.add({rowsOf(frames[0]), rowsOf(frames[1]), rowsOf(frames[2])}, message));
            } else {
                for (const Image16& f : frames) ASSERT_TRUE(acc.add({rowsOf(f)}, message));
            }
            const Image16 result = acc.finalize();
            EXPECT_EQ(std::count(result.samples.begin(), result.samples.end(), c.expected), ptrdiff_t(samples))
                << "statistic " << int(c.statistic) << (together ? " together" : " one at a time");
        }
}
