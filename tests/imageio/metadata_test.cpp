/*
 * Checks what captureMetadata copies from a TIFF's first IFD and Exif IFD into OutputMetadata, and
 * which entries readEntryValue accepts. TiffBuilder composes the files in memory, and capture()
 * passes each through a scratch file because the code under test takes a path. captureMetadata's
 * result is judged only by the record it fills: input that cannot be parsed must leave the
 * defaults listed in expectDefaults().
 */
#include "imageio/metadata.h"

#include <gtest/gtest.h>

#include "test_support.h"
#include "tiff_builder.h"

using namespace tv;
using tvtest::TiffBuilder;

namespace {

OutputMetadata capture(const std::string& bytes) {
    tvtest::ScratchDir dir;
    tvtest::writeFile(dir.file("m.tif"), bytes);
    OutputMetadata m;
    captureMetadata(dir.file("m.tif"), m);
    return m;
}

void expectDefaults(const OutputMetadata& m) {
    OutputMetadata d;
    EXPECT_EQ(m.xResolutionNumerator, 300u);
    EXPECT_EQ(m.xResolutionDenominator, 1u);
    EXPECT_EQ(m.yResolutionNumerator, 300u);
    EXPECT_EQ(m.resolutionUnit, 2);
    EXPECT_EQ(m.software, d.software);
    EXPECT_TRUE(m.make.empty() && m.model.empty() && m.dateTime.empty() && m.artist.empty() && m.copyright.empty());
    EXPECT_TRUE(m.iccProfile.empty() && m.xmp.empty() && m.iptc.empty() && m.exifEntries.empty());
}

}  // namespace

TEST(Metadata, NonTiffAndBrokenFilesLeaveDefaults) {
    tvtest::ScratchDir dir;
    // The JPEG signature plus 100 bytes makes a file long enough for a TIFF header, so it is the
    // content that gets it turned down; the empty file below covers the length.
    const std::string jpeg = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(100, 'x');
    expectDefaults(capture(jpeg));
    expectDefaults(capture(""));
    OutputMetadata m;
    captureMetadata(dir.file("missing.tif"), m);
    expectDefaults(m);
}

TEST(Metadata, CapturesFirstIfdTags) {
    TiffBuilder b;
    b.rawEntry(271, 2, 8, {'N', 'i', 'k', 'o', 'n', 0, 0, 0});  // five letters then zeros
    b.rawEntry(272, 2, 4, {'D', '8', '5', 0});                  // inline
    // A zero denominator must not reach the record: 240/0 is expected back as 240/1.
    b.entry(282, 5, {240, 0});
    b.entry(283, 5, {72, 1});
    b.entry(296, 3, {3});
    // The value is a lone zero byte. Empty text must not displace the default software name, which
    // is checked below.
    b.asciiEntry(305, "");
    b.asciiEntry(306, "2026:12:16 10:00:00");
    b.asciiEntry(315, "Photographer");
    b.asciiEntry(33432, "CC-BY");
    // Five bytes here and six for tag 34675 go out of line, while the three bytes of tag 33723 sit
    // in the value field, so blobs are read from both places.
    b.rawEntry(700, 1, 5, {'<', 'x', 'm', 'p', '>'});
    b.rawEntry(33723, 7, 3, {1, 2, 3});
    b.rawEntry(34675, 7, 6, {9, 8, 7, 6, 5, 4});
    b.asciiEntry(271, "Canon");  // a later entry wins
    const OutputMetadata m = capture(b.build());
    EXPECT_EQ(m.make, "Canon");
    EXPECT_EQ(m.model, "D85");
    EXPECT_EQ(m.xResolutionNumerator, 240u);
    EXPECT_EQ(m.xResolutionDenominator, 1u);
    EXPECT_EQ(m.yResolutionNumerator, 72u);
    EXPECT_EQ(m.resolutionUnit, 3);
    EXPECT_EQ(m.software, OutputMetadata{}.software);
    EXPECT_EQ(m.dateTime, "2026:12:16 10:00:00");
    EXPECT_EQ(m.artist, "Photographer");
    EXPECT_EQ(m.copyright, "CC-BY");
    EXPECT_EQ(m.xmp, (std::vector<uint8_t>{'<', 'x', 'm', 'p', '>'}));
    EXPECT_EQ(m.iptc, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(m.iccProfile, (std::vector<uint8_t>{9, 8, 7, 6, 5, 4}));

    // With no second 271 entry to replace it, the zero-padded value shows through, and its
    // trailing zeros must be trimmed.
    TiffBuilder s;
    s.rawEntry(271, 2, 8, {'N', 'i', 'k', 'o', 'n', 0, 0, 0});
    s.asciiEntry(305, "Editor 2");
    EXPECT_EQ(capture(s.build()).software, "Editor 2");
    EXPECT_EQ(capture(s.build()).make, "Nikon");
}

TEST(Metadata, ExifIfdBigEndianConvertedAndFiltered) {
    TiffBuilder b(true);
    std::vector<uint8_t> exif;
    const uint16_t n = 5;
    b.put16(exif, n);
    // Entries are patched with the offsets of their out-of-line values after the IFD.
    auto entry = [&](uint16_t tag, uint16_t type, uint32_t count, uint32_t field) {
        b.put16(exif, tag);
        b.put16(exif, type);
        b.put32(exif, count);
        b.put32(exif, field);
    };
    const uint32_t exifAt = 8;  // first data blob
    // The entries need their value offset before the blob exists, so it is computed: 8 + 2 (count)
    // + 5 * 12 (entries) + 4 (next IFD) = 74.
    const uint32_t valuesAt = exifAt + 2 + n * 12 + 4;
    entry(33434, 5, 1, valuesAt);                  // ExposureTime 1/125 out of line
    entry(37500, 7, 4, 0x01020304);                // MakerNote dropped
    entry(40965, 4, 1, 1234);                      // Interoperability pointer dropped
    entry(34855, 3, 1, 0x00640000);                // ISO 100 inline (big-endian SHORT in the first two bytes)
    // 2,621,441 rationals of 8 bytes claim 20,971,528 bytes.
    entry(37386, 5, 20 * 1024 * 1024 / 8 + 1, 0);  // over 16 MiB: skipped
    b.put32(exif, 0);
    b.put32(exif, 1);
    b.put32(exif, 125);
    // The offset written into the first entry holds only if the blob really lands at 8, so no
    // addData call may come before this one.
    ASSERT_EQ(b.addData(exif), exifAt);
    b.entry(34665, 4, {exifAt});
    const OutputMetadata m = capture(b.build());
    ASSERT_EQ(m.exifEntries.size(), 2u);
    EXPECT_EQ(m.exifEntries[0].tag, 33434);
    // Values are handed over in little-endian order whatever the file's order: each 32-bit half of
    // 1/125 is swapped on its own.
    EXPECT_EQ(m.exifEntries[0].value, (std::vector<uint8_t>{1, 0, 0, 0, 0x7D, 0, 0, 0}));
    EXPECT_EQ(m.exifEntries[1].tag, 34855);
    // Only the two bytes of the SHORT are kept, not the unused half of the value field.
    EXPECT_EQ(m.exifEntries[1].value, (std::vector<uint8_t>{100, 0}));
}

// 256 entries are all captured; one more drops the whole Exif IFD instead of cutting it to the
// first 256.
TEST(Metadata, ExifIfdOf257EntriesIgnored) {
    for (uint16_t count : {256, 257}) {
        TiffBuilder b;
        std::vector<uint8_t> exif;
        b.put16(exif, count);
        for (uint16_t i = 0; i < count; ++i) {
            b.put16(exif, static_cast<uint16_t>(1000 + i));
            b.put16(exif, 3);
            b.put32(exif, 1);
            // In a little-endian file the low half of the number comes first, which is where an
            // inline SHORT is read.
            b.put32(exif, i);
        }
        b.put32(exif, 0);
        b.entry(34665, 4, {b.addData(exif)});
        EXPECT_EQ(capture(b.build()).exifEntries.size(), count == 256 ? 256u : 0u);
    }
}

TEST(Metadata, EntryValueRules) {
    tvtest::ScratchDir dir;
    TiffBuilder b;
    b.entry(1, 3, {1});
    tvtest::writeFile(dir.file("v.tif"), b.build());
    TiffFile f;
    ASSERT_TRUE(f.open(dir.file("v.tif")));
    std::vector<uint8_t> v;
    TiffEntry e{1, 12, 1, {0, 0, 0, 0}};
    EXPECT_TRUE(readEntryValue(f, e, v));  // 8 bytes at offset 0 lie inside the file
    EXPECT_EQ(v.size(), 8u);
    // The offset becomes 255, and the file has only 26 bytes: 8 of header and 18 of IFD.
    e.value[0] = 0xFF;
    EXPECT_FALSE(readEntryValue(f, e, v));
    e.type = 0;
    EXPECT_FALSE(readEntryValue(f, e, v));
    e.type = 14;
    EXPECT_FALSE(readEntryValue(f, e, v));
    // Four bytes fit the value field, so they are returned as they stand and not followed as an
    // offset.
    e = {1, 4, 1, {1, 2, 3, 4}};
    ASSERT_TRUE(readEntryValue(f, e, v));
    EXPECT_EQ(v, (std::vector<uint8_t>{1, 2, 3, 4}));
    e = {1, 7, 16 * 1024 * 1024 + 1, {0, 0, 0, 0}};
    EXPECT_FALSE(readEntryValue(f, e, v));
}
