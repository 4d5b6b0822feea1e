/*
 * Compares a median computed strip by strip from TIFF files with the same median taken in memory
 * over fully warped and cropped frames. writeStack puts patterned frames on disk, indexes them and
 * keeps the originals, so both paths start from the same pixels. Further tests cover the strip
 * arithmetic, the source rows a strip needs, a low limit on open files, and files cut short after
 * indexing.
 */
#include "fusion/strip_median.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>

#include "align/crop.h"
#include "align/warp.h"
#include "base/parallel_rows.h"
#include "fusion/statistic.h"
#include "imageio/tiff_writer.h"
#include "test_support.h"

using namespace tv;

namespace {

// The transform leads from output to source: with ty = 3.5, output row 100 is sampled at source
// row 103.5.
FrameTransform translation(double tx, double ty) { return FrameTransform{{1, 0, tx, 0, 1, ty, 0, 0}}; }

// frames and indexes run in parallel: entry k of both belongs to the same picture, once in memory
// and once on disk.
struct Stack {
    int32_t W, H;
    std::vector<Image16> frames;
    std::vector<TiffStripIndex> indexes;
};

Stack writeStack(const tvtest::ScratchDir& dir, int32_t W, int32_t H, int32_t n) {
    Stack s{W, H, {}, {}};
    for (int32_t k = 0; k < n; ++k) {
        s.frames.push_back(tvtest::patternImage(W, H, 50 + k));
        const std::string path = dir.file("f" + std::to_string(k) + ".tif");
        std::string message;
        EXPECT_TRUE(writeTiff(path, s.frames.back(), OutputMetadata{}, message));
        s.indexes.emplace_back();
        EXPECT_TRUE(buildStripIndex(path, s.indexes.back()));
    }
    return s;
}

// Each frame is warped whole and cropped afterwards, so pixels near the edge of the crop can still
// draw on source pixels outside it. The strip version must reach the same samples although it
// reads only some of the rows.
Image16 medianOfWarpedFrames(const Stack& s, const std::vector<FrameTransform>& T, const CropRect& rect) {
    const int32_t n = int32_t(s.frames.size());
    StatisticAccumulator reference(rect.width, rect.height, kStatMedian, n, "", 1 << 30, 1 << 30);
    for (int32_t k = 0; k < n; ++k) EXPECT_TRUE(reference.accumulate(k, cropImage(warpFrame(s.frames[k], T[k]), rect)));
    return reference.finalize();
}

}  // namespace

TEST(StripMedian, EqualsTheMedianOfWarpedAndCroppedFrames) {
    tvtest::ScratchDir dir;
    const int32_t W = 53, H = 41;
    const FrameTransform rotated = similarityTransform(1.004f, 0.02f, -1.3f, 0.8f);
    const FrameTransform projective{{0.99, 0.01, 1.5, -0.012, 1.01, -0.75, 1.5e-4, -1e-4}};
    // An odd and an even count, so that both the single middle value and the average of two are
    // compared.
    for (int32_t n : {4, 5}) {
        const Stack s = writeStack(dir, W, H, n);
        struct Transforms {
            const char* name;
            std::vector<FrameTransform> T;
            std::optional<CropRect> rect;  // the common crop unless given
        } sets[] = {
            {"identity", std::vector<FrameTransform>(n, identityTransform()), {}},
            {"identity, whole rows of a crop", std::vector<FrameTransform>(n, identityTransform()),
             CropRect{0, 3, W, H - 7}},
            {"whole pixels",
             {translation(2, -1), identityTransform(), translation(-3, 4), translation(0, 2), translation(1, 1)},
             {}},
            {"rotated and projective",
             {rotated, identityTransform(), projective, translation(0.5, -0.25), rotated},
             {}},
        };
        for (auto& set : sets) {
            // The lists of mixed transforms hold five entries; with four frames the last is
            // dropped. This comes before commonCrop, because a transform without a frame could
            // shrink the crop.
            set.T.resize(n);
            const CropRect rect = set.rect ? *set.rect : commonCrop(W, H, set.T);
            const Image16 expected = medianOfWarpedFrames(s, set.T, rect);
            // Strips of one row, of 3 rows (the last one short), of 16 rows, and one strip of everything; frames
            // that need no warp read in bands of one row, of 3 rows, or of the whole strip, on 1 to 3 threads.
            const uint64_t row = uint64_t(rect.width) * n * 6;
            // row is the size in bytes of one output row across all frames. The 5 spare bytes in 3
            // * row + 5 must not buy a fourth row.
            for (uint64_t budget : {row, 3 * row + 5, 16 * row, uint64_t(1) << 30})
                for (uint64_t band : {uint64_t(1), 3 * row + 5, uint64_t(1) << 30})
                    for (unsigned threads : {1u, 2u, 3u}) {
                        setHardwareThreadsForTesting(threads);
                        // A result that holds other samples, so that a sample left unwritten shows.
                        Image16 result;
                        result.reset(rect.width, rect.height);
                        std::fill(result.samples.begin(), result.samples.end(), uint16_t(0xBEEF));
                        std::string message;
                        int32_t reports = 0, strips = 0;
                        ASSERT_TRUE(stripMedian(
                            s.indexes, set.T, rect, W, H, budget,
                            [&](int32_t st, int32_t total) {
                                // Progress must be reported once per strip and in order, starting
                                // at 0, whatever the number of threads.
                                EXPECT_EQ(st, reports++);
                                strips = total;
                            },
                            result, message, band));
                        EXPECT_EQ(reports, strips);
                        // The strip count is the height divided by the strip height, rounded up.
                        // For 41 rows in strips of 3 it is (41 + 2) / 3 = 14, the last strip
                        // having 2 rows.
                        EXPECT_EQ(strips, (rect.height + stripRows(rect.width, rect.height, n, budget) - 1) /
                                              stripRows(rect.width, rect.height, n, budget));
                        EXPECT_TRUE(tvtest::sameBits(result, expected))
                            << set.name << " n " << n << " budget " << budget << " band " << band << " threads "
                            << threads;
                    }
            setHardwareThreadsForTesting(0);
        }
    }
}

// More files than the process may have open at once: the frames that need no warp are read through the strip
// buffer, one file open at a time, with the same result.
TEST(StripMedian, FilesThatCannotAllBeOpenAtOnce) {
    tvtest::ScratchDir dir;
    const int32_t W = 30, H = 20, n = 6;
    const Stack s = writeStack(dir, W, H, n);
    const std::vector<FrameTransform> T(n, identityTransform());
    const CropRect rect{0, 0, W, H};
    const Image16 expected = medianOfWarpedFrames(s, T, rect);
    int32_t open = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++open;
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    // The limit bounds descriptor numbers for the whole process, so it is set relative to those
    // already in use. Only the soft limit is lowered, which lets it be raised again afterwards.
    low.rlim_cur = rlim_t(open + 2);  // room for two of the six files
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    Image16 result;
    std::string message;
    const bool ok = stripMedian(
        s.indexes, T, rect, W, H, uint64_t(1) << 30, [](int32_t, int32_t) {}, result, message);
    // Holding all six files open is tried under the same limit, to prove that it really bites.
    // Otherwise the test could pass without reaching the case it is meant for.
    std::vector<TiffFile> files(n);
    std::string unopened;
    bool allOpened = true;
    // The call stands before the &&, so each file is tried even after one has failed.
    for (int32_t k = 0; k < n; ++k) allOpened = openStripFile(s.indexes[k], files[k], unopened) && allOpened;
    files.clear();
    // The limit is restored before the results are asserted, because a failed ASSERT returns at
    // once and would leave the low limit to later tests.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_FALSE(allOpened) << "the limit should keep some files closed";
    ASSERT_TRUE(ok) << message;
    EXPECT_TRUE(tvtest::sameBits(result, expected));
}

TEST(StripMedian, RowRangesAndStripHeights) {
    const int32_t W = 1000, H = 800;
    const CropRect full{0, 0, W, H};
    // Ranges exclude their end row. For the shift by 3.5, rows 100 to 119 map to 103.5 to 122.5,
    // so the range runs from 103 - 6 = 97 to 123 + 7 = 130. Far above the frame the rows are held
    // at -1, and -1 + 7 gives the end 6. Identity needs no margin.
    struct Case {
        const char* name;
        FrameTransform T;
        CropRect rect;
        int32_t y, rows;
        RowRange expected;
    } cases[] = {
        {"identity: exactly the rows", identityTransform(), full, 100, 20, {100, 120}},
        {"identity past the last row", identityTransform(), full, 790, 20, {790, 800}},
        {"identity in a crop", identityTransform(), CropRect{10, 5, 900, 700}, 0, 10, {5, 15}},
        {"shift down by 3.5: 6 above, 7 below", translation(0, 3.5), full, 100, 20, {97, 130}},
        {"far above the frame (largest starts at -1)", translation(0, -5000), full, 0, 10, {0, 6}},
        {"no rows", identityTransform(), full, 0, 0, {0, 0}},
    };
    for (const auto& c : cases) {
        const RowRange r = sourceRowRange(W, H, c.T, c.rect, c.y, c.rows);
        EXPECT_EQ(r.r0, c.expected.r0) << c.name;
        EXPECT_EQ(r.r1, c.expected.r1) << c.name;
    }
    // With a rotation the range holds every mapped row of the strip with at least 6 rows above and 7 below.
    const FrameTransform rotation = similarityTransform(1, 0.05f, 0, 0);
    const RowRange r = sourceRowRange(W, H, rotation, full, 300, 40);
    double lowest = 1e9, highest = -1e9;
    for (int32_t y = 300; y < 340; ++y)
        for (int32_t x = 0; x < W; ++x) {
            const MappedPoint p = mapPoint(rotation, W, H, x, y);
            lowest = std::min(lowest, p.y), highest = std::max(highest, p.y);
        }
    // The bounds are inequalities because a wider range only costs extra reading, while a narrower
    // one would lack rows the warp needs.
    EXPECT_LE(r.r0, std::floor(lowest) - 6);
    EXPECT_GE(r.r1, std::ceil(highest) + 7);

    // A row of all frames takes 10000 * 20 * 6 = 1200000 bytes, and the budget holds 335 of them.
    // In the next case one row takes 420000000 bytes, more than the budget, and the result is
    // raised to 1. In the last the budget would hold far more rows than the image has, so the
    // height caps it.
    EXPECT_EQ(stripRows(10000, 8000, 20, 402653184), 335);  // 24 strips, the last of 295 rows
    EXPECT_EQ(stripRows(100000, 10, 700, 402653184), 1);    // one row of all frames is always allowed
    EXPECT_EQ(stripRows(60, 41, 5, 402653184), 41);
}

TEST(StripMedian, MedianRuleOfAStrip) {
    struct Case {
        std::vector<uint16_t> values;
        uint16_t median;
    } cases[] = {{{9, 3, 5}, 5}, {{10, 20, 30, 41}, 25}, {{7, 8}, 8}, {{65535, 65534}, 65535}, {{4}, 4}};
    for (const auto& c : cases) {
        const int32_t n = int32_t(c.values.size());
        std::vector<uint16_t> stack;
        // The strip buffer holds one frame after another, not the values of one pixel side by
        // side.
        for (uint16_t v : c.values) stack.insert(stack.end(), 2 * 3, v);  // 2 pixels, one row, per frame
        Image16 out;
        // The output is three rows high and the strip belongs in the middle one, so samples
        // written above or below it show up as non-zero.
        out.reset(2, 3);
        medianOfStrip(stack.data(), n, 2, 1, 1, out);
        EXPECT_EQ(out.samples, (SampleBuffer{0, 0, 0, 0, 0, 0, c.median, c.median, c.median, c.median, c.median,
                                             c.median, 0, 0, 0, 0, 0, 0}))
            << n;
    }
}

// A file cut after it was indexed, read directly and through the strip buffer.
TEST(StripMedian, ReadFailureAfterIndexing) {
    tvtest::ScratchDir dir;
    const Stack s = writeStack(dir, 30, 20, 3);
    // The index still describes the full file, so the loss shows only when pixels are read.
    std::filesystem::resize_file(s.indexes[2].path, 200);
    // The identity needs no warp and is read directly, while half a pixel sideways needs the warp
    // and so the strip buffer. Both must end in the same message.
    for (const FrameTransform& T : {identityTransform(), translation(0.5, 0)}) {
        Image16 result;
        std::string message;
        EXPECT_FALSE(stripMedian(
            s.indexes, std::vector<FrameTransform>(3, T), CropRect{0, 0, 30, 20}, 30, 20, 1 << 20,
            [](int32_t, int32_t) {}, result, message));
        EXPECT_EQ(message, "读取源 TIFF 条带像素数据时发生 I/O 错误。");
    }
}
