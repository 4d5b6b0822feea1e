/*
 * Writes small patterned 16-bit TIFF stacks into a scratch directory and checks how the median of
 * a stack is computed. One test looks at the strategy picked for a byte budget and a set of
 * inputs; the others run the strip-wise median on files. Each written frame stays in memory beside
 * its file and strip index, so the same stack feeds both the file readers under test and a
 * reference median built from whole warped frames. The last two tests disturb the reading, first
 * with a lowered limit on open files, which must be restored before the test returns, then with a
 * file cut after indexing.
 */
#include "pipeline/median_strategy.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "align/crop.h"
#include "align/warp.h"
#include "fusion/median.h"
#include "fusion/strip_median.h"
#include "imageio/tiff_writer.h"
#include "test_support.h"

using namespace tv;

namespace {

// The three vectors run in parallel: entry k of each belongs to frame k. The files must outlive
// the stack's use, because the indexes are read against them later.
struct Stack {
    int32_t W, H;
    std::vector<Image16> frames;
    std::vector<std::string> paths;
    std::vector<TiffStripIndex> indexes;
};

// File names depend on k alone, so a second stack written to the same directory replaces the files
// of the first. The checks are EXPECT, since ASSERT cannot be used in a function that returns a
// value.
Stack writeStack(const tvtest::ScratchDir& dir, int32_t W, int32_t H, int32_t n) {
    Stack s{W, H, {}, {}, {}};
    for (int32_t k = 0; k < n; ++k) {
        s.frames.push_back(tvtest::patternImage(W, H, 50 + k));
        s.paths.push_back(dir.file("f" + std::to_string(k) + ".tif"));
        Problem message;
        EXPECT_TRUE(writeTiff(s.paths.back(), s.frames.back(), OutputMetadata{}, message));
        s.indexes.emplace_back();
        EXPECT_TRUE(buildStripIndex(s.paths.back(), s.indexes.back()));
    }
    return s;
}

// Builds new FileFrame objects on each call, so one run does not inherit open files from another.
// T needs an entry for each index.
std::vector<std::shared_ptr<FileFrame>> fileFrames(const Stack& s, const std::vector<FrameTransform>& T,
                                                   const CropRect& rect) {
    std::vector<std::shared_ptr<FileFrame>> frames;
    for (size_t k = 0; k < s.indexes.size(); ++k)
        frames.push_back(std::make_shared<FileFrame>(s.indexes[k], placementOf(s.W, s.H, T[k], rect)));
    return frames;
}

// The reference route uses the frames held in memory and neither files nor strips, so a mistake in
// indexing or strip reading cannot hide in both results.
Image16 medianOfWarpedFrames(const Stack& s, const std::vector<FrameTransform>& T, const CropRect& rect) {
    MedianAccumulator reference(rect.width, rect.height, {false, "", uint64_t(1) << 30, uint64_t(1) << 30});
    for (size_t k = 0; k < s.frames.size(); ++k) EXPECT_TRUE(reference.add(warpFrame(s.frames[k], T[k], rect)));
    return reference.finalize();
}

}  // namespace

TEST(MedianStrategy, ChosenByTheRule) {
    tvtest::ScratchDir dir, otherDir;
    const Stack s = writeStack(dir, 20, 10, 3);
    tvtest::writeFile(dir.file("other.tif"), tvtest::readFile(s.paths[0]).substr(0, 100));  // not indexable
    // Goes to a directory of its own: its file is also called f0.tif and would replace the first
    // input of s.
    const Stack wider = writeStack(otherDir, 21, 10, 1);
    FrameGeometry geometry;
    geometry.sourceWidth = 20, geometry.sourceHeight = 10;
    geometry.cropRect = {0, 0, 20, 10};
    // 20 x 10 pixels of 6 bytes for 3 frames make 3600 bytes. A budget of exactly 3600 still
    // counts as enough; 3599 does not.
    const uint64_t stackBytes = 20 * 10 * 6 * 3;
    const struct Case {
        const char* name;
        std::vector<std::string> inputs;
        uint64_t budget;
        MedianStrategy strategy;
        bool mismatch;
    } cases[] = {
        {"within the budget", s.paths, stackBytes, MedianStrategy::InMemory, false},
        {"beyond it, every input a 16-bit TIFF", s.paths, stackBytes - 1, MedianStrategy::Strips, false},
        {"beyond it, one input of another kind",
         {s.paths[0], s.paths[1], dir.file("other.tif")},
         stackBytes - 1,
         MedianStrategy::Spool,
         false},
        {"a frame of another size before one of another kind",
         {s.paths[0], wider.paths[0], dir.file("other.tif")},
         stackBytes - 1,
         MedianStrategy::Spool,
         true},
    };
    for (const Case& c : cases) {
        MedianStrategy strategy = MedianStrategy::InMemory;
        std::vector<TiffStripIndex> indexes;
        const StageError error = chooseMedianStrategy(c.inputs, geometry, strategy, indexes, c.budget);
        EXPECT_EQ(bool(error), c.mismatch) << c.name;
        // Frame numbers in errors count from one, so frame 2 is inputs[1]. The wrong size is
        // reported although the third input could not be indexed either.
        if (c.mismatch) {
            EXPECT_EQ(error->reason, Reason::SizeMismatch) << c.name;
            EXPECT_EQ(error->frame, 2) << c.name;
            EXPECT_EQ(error->path, c.inputs[1]) << c.name;
            continue;
        }
        EXPECT_EQ(strategy, c.strategy) << c.name;
        // With one input that cannot be indexed, the entries made for the inputs before it must
        // not remain in the list.
        EXPECT_EQ(indexes.size(), c.strategy == MedianStrategy::Strips ? 3u : 0u) << c.name;
    }
}

TEST(MedianStrategy, StripsEqualTheMedianOfWarpedAndCroppedFrames) {
    tvtest::ScratchDir dir;
    const int32_t W = 53, H = 41;
    const FrameTransform rotated = similarityTransform(1.004f, 0.02f, -1.3f, 0.8f);
    const FrameTransform projective{{0.99, 0.01, 1.5, -0.012, 1.01, -0.75, 1.5e-4, -1e-4}};
    tvtest::ForcedThreads threads(1);
    // An even and an odd count: the even median averages the two middle samples, the odd one takes
    // the middle sample.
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
             {tvtest::translation(2, -1), identityTransform(), tvtest::translation(-3, 4), tvtest::translation(0, 2),
              tvtest::translation(1, 1)},
             {}},
            {"rotated and projective",
             {rotated, identityTransform(), projective, tvtest::translation(0.5, -0.25), rotated},
             {}},
        };
        for (auto& set : sets) {
            // The lists written out above hold five transforms. For n = 4 the fifth is dropped
            // before the common crop is computed, so it cannot shrink the crop.
            set.T.resize(n);
            const CropRect rect = set.rect ? *set.rect : commonCrop(W, H, set.T);
            // Depends on neither budget, band nor thread count, so one reference serves the 36
            // runs below.
            const Image16 expected = medianOfWarpedFrames(s, set.T, rect);
            // Strips of one row, of 3 rows (the last one short), of 16 rows, and one strip of everything; frames
            // that need no warp read in bands of one row, of 3 rows, or of the whole strip, on 1 to 3 threads.
            const uint64_t row = uint64_t(rect.width) * n * 6;
            // One row of the crop takes 53 * 4 * 6 = 1272 bytes for four frames at full width. The
            // 5 spare bytes in 3 * row + 5 are too few for a fourth row.
            for (uint64_t budget : {row, 3 * row + 5, 16 * row, uint64_t(1) << 30})
                for (uint64_t band : {uint64_t(1), 3 * row + 5, uint64_t(1) << 30})
                    for (unsigned t : {1u, 2u, 3u}) {
                        threads.set(t);
                        // A result that holds other samples, so that a sample left unwritten shows.
                        Image16 result;
                        result.reset(rect.width, rect.height);
                        std::fill(result.samples.begin(), result.samples.end(), uint16_t(0xBEEF));
                        Problem message;
                        int32_t reports = 0, strips = 0;
                        ASSERT_TRUE(medianByStrips(
                            fileFrames(s, set.T, rect), rect.width, rect.height, budget,
                            [&](int32_t st, int32_t total) {
                                // Strip numbers must arrive in order from 0 without gaps, whatever
                                // the number of threads.
                                EXPECT_EQ(st, reports++);
                                strips = total;
                            },
                            result, message, band));
                        EXPECT_EQ(reports, strips);
                        // Height divided by rows per strip, rounded up: 34 rows in strips of 16
                        // give (34 + 15) / 16 = 3. It also fails if the callback never ran, when
                        // both counters are 0.
                        EXPECT_EQ(strips, (rect.height + stripRows(rect.width, rect.height, n, budget) - 1) /
                                              stripRows(rect.width, rect.height, n, budget));
                        EXPECT_TRUE(tvtest::sameBits(result, expected))
                            << set.name << " n " << n << " budget " << budget << " band " << band << " threads " << t;
                    }
        }
    }
}

// More files than the process may have open at once: the frames that need no warp are read through the strip
// buffer, one file open at a time, with the same result.
TEST(MedianStrategy, FilesThatCannotAllBeOpenAtOnce) {
    tvtest::ScratchDir dir;
    const int32_t W = 30, H = 20, n = 6;
    const Stack s = writeStack(dir, W, H, n);
    const std::vector<FrameTransform> T(n, identityTransform());
    const CropRect rect{0, 0, W, H};
    const Image16 expected = medianOfWarpedFrames(s, T, rect);
    const auto frames = fileFrames(s, T, rect);
    int32_t open = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++open;
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // Lowers the soft limit and keeps the hard one, so the process may raise it again afterwards.
    rlimit low = saved;
    low.rlim_cur = rlim_t(open + 2);  // room for two of the six files
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    Image16 result;
    Problem message;
    // The outcome is stored and asserted after the limit is back: an ASSERT here would return
    // early and leave the low limit to later tests.
    const bool ok = medianByStrips(
        frames, W, H, uint64_t(1) << 30, [](int32_t, int32_t) {}, result, message);
    Problem unopened;
    bool allOpened = true;
    // open stands left of &&, so it is tried on each frame even after one has failed. Frames
    // opened earlier stay open meanwhile, which shows that the limit really bites.
    for (const auto& frame : frames) allOpened = frame->open(unopened) && allOpened;
    for (const auto& frame : frames) frame->close();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_FALSE(allOpened) << "the limit should keep some files closed";
    ASSERT_TRUE(ok) << message;
    EXPECT_TRUE(tvtest::sameBits(result, expected));
}

// A file cut after it was indexed, read directly and through the strip buffer.
TEST(MedianStrategy, ReadFailureAfterIndexing) {
    tvtest::ScratchDir dir;
    const Stack s = writeStack(dir, 30, 20, 3);
    // The pixels of one frame take 30 * 20 * 6 = 3600 bytes, so 200 bytes cannot hold them, while
    // the index still describes the full file.
    std::filesystem::resize_file(s.paths[2], 200);
    // Identity needs no warp and half a pixel does, so both ways of reading meet the cut file.
    for (const FrameTransform& T : {identityTransform(), tvtest::translation(0.5, 0)}) {
        Image16 result;
        Problem message;
        EXPECT_FALSE(medianByStrips(
            fileFrames(s, std::vector<FrameTransform>(3, T), CropRect{0, 0, 30, 20}), 30, 20, 1 << 20,
            [](int32_t, int32_t) {}, result, message));
        EXPECT_EQ(message.reason, Reason::StripReadFailed);
    }
}
