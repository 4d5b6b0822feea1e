/*
 * Checks how a frame's placement is classified, how its warped and cut rows are produced, and
 * which source rows a band needs. The first test builds a reference with warpFrame, then derives a
 * Placement from the same transform and rectangle and reads the frame through it, once from
 * decoded samples and once through a strip index of a TIFF written at the start. The second
 * derives placements from a job's geometry instead. The third calls sourceRowRange directly, with
 * exact expectations first and then a pixel-by-pixel bound for a rotation.
 */
#include "pipeline/frame_rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "align/warp.h"
#include "imageio/tiff_writer.h"
#include "test_support.h"

using namespace tv;

// Every kind of placing (none, a cut of whole rows, a cut of columns, a whole-pixel shift, a general warp with and
// without the cut) gives the warped and cut frame, whether its rows come from the decoded frame or from its file,
// band by band on one thread or several, or whole.
TEST(FrameRows, EveryWayGivesTheWarpedAndCutFrame) {
    tvtest::ScratchDir dir;
    const int32_t W = 61, H = 47;
    const Image16 frame = tvtest::patternImage(W, H, 5);
    Problem message;
    ASSERT_TRUE(writeTiff(dir.file("frame.tif"), frame, OutputMetadata{}, message));
    TiffStripIndex index;
    ASSERT_TRUE(buildStripIndex(dir.file("frame.tif"), index));
    // All eight coefficients differ from the identity's, so neither the stored rows nor a
    // whole-pixel shift can stand in for the warp.
    const FrameTransform general{{1.004, 0.012, 1.3, -0.011, 0.997, -0.8, 2e-5, -1e-5}};
    // A rectangle is x, y, width, height. `rows` keeps the full width and takes rows 4 to 40, so
    // each output row is a complete stored row; `cut` also drops columns, keeping 3 to 52.
    const CropRect whole{0, 0, W, H}, rows{0, 4, W, 37}, cut{3, 4, 50, 37};
    // rowsAsStored needs an identity transform and full-width rows; asStored needs the whole
    // height as well. That is why the second case sets only the first flag.
    const struct Case {
        const char* name;
        FrameTransform T;
        CropRect rect;
        bool rowsAsStored, asStored;
    } cases[] = {{"as stored", identityTransform(), whole, true, true},
                 {"identity, whole rows", identityTransform(), rows, true, false},
                 {"identity, cut", identityTransform(), cut, false, false},
                 {"shift, cut", tvtest::translation(2, -3), cut, false, false},
                 {"general, cut", general, cut, false, false},
                 {"general, whole", general, whole, false, false}};
    tvtest::ForcedThreads threads(1);
    for (const Case& c : cases) {
        const Image16 expected = warpFrame(frame, c.T, c.rect);
        const Placement placement = placementOf(W, H, c.T, c.rect);
        EXPECT_EQ(placement.rowsAsStored, c.rowsAsStored) << c.name;
        EXPECT_EQ(placement.asStored, c.asStored) << c.name;
        const size_t rowSamples = size_t(c.rect.width) * 3;
        for (bool fromFile : {false, true}) {
            const std::string how = std::string(c.name) + (fromFile ? " from the file" : " decoded");
            PlacedFrame placed;
            if (fromFile)
                ASSERT_TRUE(placeFromFile(std::make_shared<FileFrame>(index, placement), 1, placed, message));
            else
                placed = placeDecoded(frame, placement, 1);
            EXPECT_EQ(placed.fromFile, fromFile) << how;
            EXPECT_EQ(placed.width, c.rect.width) << how;
            EXPECT_EQ(placed.height, c.rect.height) << how;
            for (unsigned t : {1u, 3u})
                for (const int32_t band : {1, 3, c.rect.height}) {
                    threads.set(t);
                    // The filler makes a sample that no band wrote show up as a mismatch in the
                    // comparison below.
                    std::vector<uint16_t> out(expected.samples.size(), 0xBEEF);
                    // The last band is clipped to the height: 47 rows in bands of 3 end with rows
                    // 45 and 46, while 37 rows end with row 36 alone.
                    for (int32_t y = 0; y < c.rect.height; y += band)
                        ASSERT_TRUE(readRowsInParallel(placed.rows, y, std::min(y + band, c.rect.height), rowSamples,
                                                       out.data() + size_t(y) * rowSamples, message));
                    EXPECT_TRUE(std::equal(out.begin(), out.end(), expected.samples.begin()))
                        << how << ", band " << band << ", threads " << t;
                }
            // Taken after six band-wise passes over the same placed frame, so those passes must
            // leave its source intact.
            Image16 taken;
            ASSERT_TRUE(placed.whole(taken, message));
            EXPECT_TRUE(tvtest::sameBits(taken, expected)) << how << ", whole";
        }
    }
}

// Frame 1 carries a half-pixel shift and frame 0 the identity, so only frame 1's placement depends
// on the aligned flag.
TEST(FrameRows, PlacementOfAJobsFrame) {
    FrameGeometry geometry;
    geometry.sourceWidth = 100, geometry.sourceHeight = 80;
    geometry.transforms = {identityTransform(), tvtest::translation(0.5, 0)};
    // The geometry holds the output rectangle as the alignment decided it (the whole frame without a crop).
    for (const CropRect rect : {CropRect{0, 0, 100, 80}, CropRect{2, 3, 90, 70}})
        for (bool aligned : {false, true}) {
            geometry.aligned = aligned;
            geometry.cropRect = rect;
            const Placement p = placementOf(geometry, 1);
            // Without alignment the transforms do not apply.
            const bool cut = rect.width != 100;
            EXPECT_EQ(p.rect.width, rect.width);
            EXPECT_EQ(p.rect.y, rect.y);
            EXPECT_EQ(p.transform.h[2], aligned ? 0.5 : 0.0);
            EXPECT_EQ(p.asStored, !aligned && !cut);
            // With an identity transform alignment changes nothing, and the crop alone decides.
            const Placement still = placementOf(geometry, 0);
            EXPECT_EQ(still.asStored, !cut);
        }
}

TEST(FrameRows, SourceRowRanges) {
    const int32_t W = 1000, H = 800;
    const CropRect full{0, 0, W, H};
    // `y` counts from the top of the crop and the expected range excludes its end: band 0 to 9 in
    // a crop starting at row 5 needs source rows 5 to 14, written {5, 15}. For the 3.5 shift, rows
    // 100 to 119 map to 103.5 to 122.5, giving 103 - 6 = 97 and 123 + 7 = 130.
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
        {"shift down by 3.5: 6 above, 7 below", tvtest::translation(0, 3.5), full, 100, 20, {97, 130}},
        {"far above the frame (largest starts at -1)", tvtest::translation(0, -5000), full, 0, 10, {0, 6}},
        {"no rows", identityTransform(), full, 0, 0, {0, 0}},
    };
    for (const auto& c : cases) {
        const RowRange r = sourceRowRange(W, H, c.T, c.rect, c.y, c.rows);
        EXPECT_EQ(r.r0, c.expected.r0) << c.name;
        EXPECT_EQ(r.r1, c.expected.r1) << c.name;
    }
    // With a rotation the range holds every mapped row of the band with at least 6 rows above and 7 below.
    const FrameTransform rotation = similarityTransform(1, 0.05f, 0, 0);
    const RowRange r = sourceRowRange(W, H, rotation, full, 300, 40);
    // Both start beyond any mapped row, so the first point replaces them.
    double lowest = 1e9, highest = -1e9;
    for (int32_t y = 300; y < 340; ++y)
        for (int32_t x = 0; x < W; ++x) {
            const MappedPoint p = mapPoint(rotation, W, H, x, y);
            lowest = std::min(lowest, p.y), highest = std::max(highest, p.y);
        }
    // Inequalities, because a range may hold more rows than needed but never fewer. They can hold
    // only while the band stays far enough inside the frame that clipping to 0 and 800 does not
    // shorten the margins.
    EXPECT_LE(r.r0, std::floor(lowest) - 6);
    EXPECT_GE(r.r1, std::ceil(highest) + 7);
}
