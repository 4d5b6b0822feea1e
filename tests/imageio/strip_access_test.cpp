/*
 * Exercises the strip index and partial row reads on small RGB TIFFs written to a scratch
 * directory. buildStripIndex first decides whether a file's layout qualifies and fills a
 * TiffStripIndex; readStripRows then takes that index, not the file name, and returns a range of
 * rows. The expected pixels come either from the image the file was built from or from a full
 * decode by readTiff. Rejected layouts, clamped ranges and read failures are covered alongside the
 * successful reads.
 */
#include "imageio/strip_access.h"

#include <gtest/gtest.h>

#include "imageio/tiff_reader.h"
#include "imageio/tiff_writer.h"
#include "test_support.h"
#include "tiff_builder.h"

using namespace tv;
using tvtest::TiffBuilder;

namespace {

// Cuts out rows y0 up to but not including y1, at three samples per pixel. Nothing is clamped
// here, so callers need 0 <= y0 <= y1 <= img.height.
Image16 rows(const Image16& img, int32_t y0, int32_t y1) {
    Image16 out;
    out.reset(img.width, y1 - y0);
    std::copy(img.samples.begin() + size_t(y0) * img.width * 3, img.samples.begin() + size_t(y1) * img.width * 3,
              out.samples.begin());
    return out;
}

// The defaults describe a file that qualifies: 100 rows in strips of 16. In photometric, spp and
// rowsPerStrip a negative value leaves the tag out, as an empty bits does for its tag.
struct Fixture {
    int32_t w = 6, h = 100;
    std::vector<uint32_t> bits = {16, 16, 16};
    int photometric = 2, spp = 3;
    int64_t rowsPerStrip = 16;  // -1 absent
    // Only the sign counts: negative drops the last strip offset, positive repeats it.
    int offsetsDelta = 0;
    bool byteCounts = true;
    bool tiled = false;
    uint16_t offsetsType = 4;   // LONG
    uint32_t sampleFormat = 0;  // 0: absent
};

// Encodes img with the tags f asks for. The strips hold 16-bit samples whatever f.bits says, so
// the 8-bit case differs in its tag alone.
std::string build(const Fixture& f, const Image16& img) {
    TiffBuilder b;
    // A value that is absent, 0 or at least the height means one strip holding the whole image. It
    // also keeps the step of the loop below above zero. The tag itself still gets the raw value,
    // for example 500 for a 100-row image.
    const uint32_t rps = f.rowsPerStrip > 0 && f.rowsPerStrip < f.h ? uint32_t(f.rowsPerStrip) : uint32_t(f.h);
    std::vector<uint32_t> offsets, counts;
    std::string tail;
    for (int32_t y = 0; y < f.h; y += rps) {
        // The last strip may be short: with 100 rows and 16 per strip, the seventh starts at row
        // 96 and has 4 rows.
        const int32_t n = std::min<int32_t>(rps, f.h - y);
        std::vector<uint8_t> strip;
        for (size_t i = size_t(y) * f.w * 3; i < size_t(y + n) * f.w * 3; ++i) b.put16(strip, img.samples[i]);
        offsets.push_back(b.addData(strip));
        counts.push_back(uint32_t(strip.size()));
    }
    // counts is left alone, so the two arrays disagree in length: 6 or 8 offsets against 7 byte
    // counts.
    if (f.offsetsDelta < 0) offsets.pop_back();
    if (f.offsetsDelta > 0) offsets.push_back(offsets.back());
    b.entry(256, 4, {uint32_t(f.w)});
    b.entry(257, 4, {uint32_t(f.h)});
    if (!f.bits.empty()) b.entry(258, 3, f.bits);
    if (f.photometric >= 0) b.entry(262, 3, {uint32_t(f.photometric)});
    b.entry(273, f.offsetsType, offsets);
    if (f.spp >= 0) b.entry(277, 3, {uint32_t(f.spp)});
    if (f.rowsPerStrip >= 0) b.entry(278, 4, {uint32_t(f.rowsPerStrip)});
    if (f.byteCounts) b.entry(279, 4, counts);
    if (f.tiled) b.entry(322, 3, {16});
    // Only the first of the three values varies, so a check that looked at just the later ones
    // would miss the signed format.
    if (f.sampleFormat) b.entry(339, 3, {f.sampleFormat, 1, 1});
    return b.build();
}

}  // namespace

TEST(StripAccess, QualifyingFiles) {
    struct Case {
        const char* name;
        Fixture f;
        bool ok;
        int32_t rowsPerStrip;
        size_t strips;
        bool readerToo = false;  // the own reader judges the same layout alike
    };
    // Starts from the qualifying defaults and lets fn alter them, so each case shows only its
    // deviation.
    auto with = [](auto fn) {
        Fixture f;
        fn(f);
        return f;
    };
    const Case cases[] = {
        {"16 rows per strip", Fixture{}, true, 16, 7},
        {"rows per strip 0", with([](Fixture& f) { f.rowsPerStrip = 0; }), true, 100, 1},
        {"rows per strip absent", with([](Fixture& f) { f.rowsPerStrip = -1; }), true, 100, 1},
        {"rows per strip above height", with([](Fixture& f) { f.rowsPerStrip = 500; }), true, 100, 1},
        {"no byte counts", with([](Fixture& f) { f.byteCounts = false; }), true, 16, 7},
        {"one offset too many", with([](Fixture& f) { f.offsetsDelta = 1; }), false, 0, 0},
        {"one offset too few", with([](Fixture& f) { f.offsetsDelta = -1; }), false, 0, 0},
        {"single bits value", with([](Fixture& f) { f.bits = {16}; }), false, 0, 0},
        {"8-bit", with([](Fixture& f) {
             f.bits = {8, 8, 8};
         }),
         false, 0, 0},
        {"no photometric", with([](Fixture& f) { f.photometric = -1; }), false, 0, 0},
        {"no samples per pixel", with([](Fixture& f) { f.spp = -1; }), false, 0, 0},
        {"grey", with([](Fixture& f) { f.photometric = 1; }), false, 0, 0},
        {"tile width tag", with([](Fixture& f) { f.tiled = true; }), false, 0, 0},
        // The layout is read by the own reader's rules: offsets as SSHORT are read, and every SampleFormat
        // value must say unsigned.
        {"offsets as SSHORT", with([](Fixture& f) { f.offsetsType = 8; }), true, 16, 7, true},
        {"first sample format signed", with([](Fixture& f) { f.sampleFormat = 2; }), false, 0, 0, true},
    };
    tvtest::ScratchDir dir;
    const Image16 img = tvtest::patternImage(6, 100, 4);
    for (const auto& c : cases) {
        const std::string path = dir.file("s.tif");
        tvtest::writeFile(path, build(c.f, img));
        TiffStripIndex index;
        // A leftover value that a failed build has to clear; the check for width 0 below would
        // prove nothing on a fresh index.
        index.width = 99;
        ASSERT_EQ(buildStripIndex(path, index), c.ok) << c.name;
        Image16 decoded;
        if (c.readerToo) {
            EXPECT_EQ(readTiff(path, decoded), c.ok) << c.name;
        }
        if (!c.ok) {
            EXPECT_EQ(index.width, 0) << c.name;
            EXPECT_TRUE(index.path.empty() && index.stripOffsets.empty()) << c.name;
            continue;
        }
        EXPECT_EQ(index.rowsPerStrip, c.rowsPerStrip) << c.name;
        EXPECT_EQ(index.stripOffsets.size(), c.strips) << c.name;
        // A row takes 6 pixels * 3 samples * 2 bytes = 36 bytes. Seven strips of 16 leave 100 - 6
        // * 16 = 4 rows, so 144 bytes; a single strip has 3600. This must also hold where the file
        // has no byte counts tag.
        EXPECT_EQ(index.stripByteCounts.back(), (100 - (c.strips - 1) * c.rowsPerStrip) * 36) << c.name;
        Image16 all;
        Problem message;
        ASSERT_TRUE(readStripRows(index, 0, 100, all, message)) << c.name;
        EXPECT_EQ(all.samples, img.samples) << c.name;
    }
}

TEST(StripAccess, StripBeyondEndOfFileDoesNotQualify) {
    tvtest::ScratchDir dir;
    const Image16 img = tvtest::patternImage(6, 100, 4);
    std::string bytes = build(Fixture{}, img);
    TiffStripIndex index;
    tvtest::writeFile(dir.file("ok.tif"), bytes);
    ASSERT_TRUE(buildStripIndex(dir.file("ok.tif"), index));
    const uint64_t last = index.stripOffsets.back();
    const uint64_t need = 4 * 36;
    // The last strip has 4 rows of 36 bytes, 144 in all. Starting here it would end exactly one
    // byte past the end of the file, the smallest overrun.
    const uint64_t newOffset = bytes.size() - need + 1;
    // Patch the last element of the StripOffsets array (stored out of line) to the new offset.
    const std::string oldLe = std::string(reinterpret_cast<const char*>(&last), 4);
    const size_t at = bytes.rfind(oldLe);
    ASSERT_NE(at, std::string::npos);
    const uint32_t nv = static_cast<uint32_t>(newOffset);
    // Replacing four bytes with four keeps the file size and all other offsets as they were. Both
    // values are copied from memory, which matches the file only on a little-endian host.
    bytes.replace(at, 4, std::string(reinterpret_cast<const char*>(&nv), 4));
    tvtest::writeFile(dir.file("bad.tif"), bytes);
    EXPECT_FALSE(buildStripIndex(dir.file("bad.tif"), index));
}

TEST(StripAccess, RowRangesAcrossStripsAndByteOrders) {
    tvtest::ScratchDir dir;
    const Image16 img = tvtest::patternImage(9, 50, 8);
    tvtest::writeFile(dir.file("le.tif"), tvtest::rgb16Tiff(img, false, 7));
    tvtest::writeFile(dir.file("be.tif"), tvtest::rgb16Tiff(img, true, 7));
    Image16 full;
    // One decode of the little-endian file is the reference for both files, so a missed byte swap
    // in the other shows up as differing samples.
    ASSERT_TRUE(readTiff(dir.file("le.tif"), full));
    for (const char* name : {"le.tif", "be.tif"}) {
        TiffStripIndex index;
        ASSERT_TRUE(buildStripIndex(dir.file(name), index)) << name;
        Problem message;
        Image16 part;
        ASSERT_TRUE(readStripRows(index, 5, 20, part, message));  // strips 0, 1 and 2
        EXPECT_EQ(part.samples, rows(full, 5, 20).samples) << name;
        const uint16_t* before = part.samples.data();
        // Again 15 rows, so the samples fit the existing buffer, and the pointer check below
        // expects no reallocation.
        ASSERT_TRUE(readStripRows(index, 30, 45, part, message));
        EXPECT_EQ(part.samples.data(), before) << "buffer reused";
        EXPECT_EQ(part.samples, rows(full, 30, 45).samples) << name;
        // Ranges reaching outside the image are clamped, not refused: -5 to 3 gives rows 0 to 2,
        // and 48 to 900 gives the last two.
        ASSERT_TRUE(readStripRows(index, -5, 3, part, message));
        EXPECT_EQ(part.height, 3);
        EXPECT_EQ(part.samples, rows(full, 0, 3).samples);
        ASSERT_TRUE(readStripRows(index, 48, 900, part, message));
        EXPECT_EQ(part.samples, rows(full, 48, 50).samples);
        // An empty range succeeds and leaves an empty image, clearing what the previous read put
        // in part.
        ASSERT_TRUE(readStripRows(index, 10, 10, part, message));
        EXPECT_EQ(part.width, 0);
        EXPECT_TRUE(part.samples.empty());
    }
}

TEST(StripAccess, WriterOutputQualifiesAndReadFailuresReport) {
    tvtest::ScratchDir dir;
    const Image16 img = tvtest::patternImage(5, 4, 2);
    Problem message;
    ASSERT_TRUE(writeTiff(dir.file("w.tif"), img, OutputMetadata{}, message));
    TiffStripIndex index;
    ASSERT_TRUE(buildStripIndex(dir.file("w.tif"), index));
    EXPECT_EQ(index.rowsPerStrip, 4);
    EXPECT_EQ(index.stripOffsets.size(), 1u);

    Image16 part;
    // The failures are provoked on copies of a good index, after the build has checked the file,
    // so it is readStripRows that has to notice and report them.
    TiffStripIndex gone = index;
    gone.path = dir.file("missing.tif");
    EXPECT_FALSE(readStripRows(gone, 0, 4, part, message));
    EXPECT_EQ(message.reason, Reason::StripOpenFailed);
    EXPECT_EQ(message.path, gone.path);
    TiffStripIndex shifted = index;
    // An offset of 1048576 lies far beyond this file, whose pixels take only 5 * 4 * 6 = 120
    // bytes. The file still opens, so the reason must be the read, not the open.
    shifted.stripOffsets[0] = 1u << 20;
    EXPECT_FALSE(readStripRows(shifted, 0, 4, part, message));
    EXPECT_EQ(message.reason, Reason::StripReadFailed);
    EXPECT_EQ(message.path, index.path);
}
