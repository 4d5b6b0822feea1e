/*
 * Checks which TIFF files readTiff accepts and that the samples it returns are exact, then tests
 * the entry value readers it shares a header with. A Spec describes a file, makeFile() writes it
 * and expected() computes the decoded image; both draw on sampleValue(), so no reference files are
 * needed. Further tests use broken headers, both byte orders, files rewritten by tiffcp and a tiny
 * file that claims a huge image.
 */
#include "imageio/tiff_reader.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "imageio/loader.h"
#include "test_support.h"
#include "tiff_builder.h"

using namespace tv;
using tvtest::TiffBuilder;

namespace {

// The defaults give a file that is accepted, and the table cases alter only what they test. The
// bits list must never be empty, because its first value sets the sample size of the pixel data
// even when the tag is left out or written with another type.
struct Spec {
    int32_t w = 5, h = 4;
    std::vector<uint32_t> bits = {16, 16, 16};
    uint16_t bitsType = 3;
    bool bitsTag = true;
    uint16_t spp = 3;
    uint16_t photometric = 2;
    uint16_t compression = 1;
    int orientation = -1;  // absent
    std::vector<uint32_t> sampleFormat;
    uint16_t sampleFormatType = 3;
    int64_t rowsPerStrip = -1;  // absent
    int offsetsDelta = 0;       // strip offsets listed beyond (+) or short of (-) the strips needed
    int byteCounts = 0;         // 0 exact, 1 absent, 2 one strip short by a byte, 3 larger
    int padEntries = 0;         // extra unknown entries
    bool big = false;
    uint16_t planar = 1;
    uint32_t offsetOverride = 0;  // first strip offset forced to this when non-zero
};

// A value that depends only on the sample's position in the file, so a shifted or swapped sample
// shows up. 16-bit samples start 13, 2490; 8-bit ones start 5, 42.
uint32_t sampleValue(size_t i, int bytes) { return bytes == 2 ? (i * 2477u + 13) % 65536 : (i * 37u + 5) % 256; }

std::string makeFile(const Spec& s) {
    TiffBuilder b(s.big);
    const int bytes = static_cast<int>(s.bits[0] / 8);
    // Limited to the height for cutting the pixels, while the tag keeps the value asked for: 1000
    // rows per strip on 4 rows gives one strip.
    const uint32_t rps = s.rowsPerStrip > 0 ? std::min<uint32_t>(uint32_t(s.rowsPerStrip), s.h) : s.h;
    std::vector<uint32_t> offsets, counts;
    for (int32_t y = 0; y < s.h; y += rps) {
        const int32_t rows = std::min<int32_t>(rps, s.h - y);
        std::vector<uint8_t> strip;
        for (size_t i = size_t(y) * s.w * s.spp; i < size_t(y + rows) * s.w * s.spp; ++i) {
            if (bytes == 2)
                b.put16(strip, static_cast<uint16_t>(sampleValue(i, 2)));
            else
                strip.push_back(static_cast<uint8_t>(sampleValue(i, 1)));
        }
        offsets.push_back(b.addData(strip));
        counts.push_back(static_cast<uint32_t>(strip.size()));
    }
    // The negative delta is added as an unsigned number and wraps round to the smaller size: 4
    // strips and -1 leave 3. The delta must not exceed the number of strips.
    if (s.offsetsDelta < 0) offsets.resize(offsets.size() + s.offsetsDelta);
    for (int i = 0; i < s.offsetsDelta; ++i) offsets.push_back(offsets.back());
    // Only the tags are bent from here on; the pixel data itself is complete, so a refusal comes
    // from the check on the tag.
    if (s.offsetOverride) offsets[0] = s.offsetOverride;
    if (s.byteCounts == 2) counts[0] -= 1;
    if (s.byteCounts == 3) counts[0] += 100;
    b.entry(256, 4, {uint32_t(s.w)});
    // The height is a SHORT and the width a LONG, so both types are read, and the width can go
    // above 65535.
    b.entry(257, 3, {uint32_t(s.h)});
    if (s.bitsTag) b.entry(258, s.bitsType, s.bits);
    b.entry(259, 3, {s.compression});
    b.entry(262, 3, {s.photometric});
    b.entry(273, 4, offsets);
    if (s.orientation >= 0) b.entry(274, 3, {uint32_t(s.orientation)});
    b.entry(277, 3, {s.spp});
    if (s.rowsPerStrip >= 0) b.entry(278, 4, {uint32_t(s.rowsPerStrip)});
    if (s.byteCounts != 1) b.entry(279, 4, counts);
    b.entry(284, 3, {s.planar});
    if (!s.sampleFormat.empty()) b.entry(339, s.sampleFormatType, s.sampleFormat);
    // Tags from 40000 up that no case relies on, used to bring the IFD to an exact number of
    // entries.
    for (int i = 0; i < s.padEntries; ++i) b.entry(static_cast<uint16_t>(40000 + i), 3, {1});
    return b.build();
}

Image16 expected(const Spec& s) {
    Image16 img;
    img.reset(s.w, s.h);
    const int bytes = static_cast<int>(s.bits[0] / 8);
    for (int32_t p = 0; p < s.w * s.h; ++p)
        for (int c = 0; c < 3; ++c) {
            // Grey repeats its single sample in all three channels. With four samples the stride
            // skips the alpha: pixel 1 starts at sample 4.
            const uint32_t v = sampleValue(size_t(p) * s.spp + (s.spp == 1 ? 0 : c), bytes);
            // 8-bit samples are expected in the full 16-bit range, through the same widening
            // function the library offers.
            img.samples[size_t(p) * 3 + c] = bytes == 2 ? uint16_t(v) : widen8To16(uint8_t(v));
        }
    return img;
}

}  // namespace

TEST(TiffReader, AcceptanceRules) {
    struct Case {
        const char* name;
        Spec spec;
        bool accepted;
    };
    // Starts each case from a fresh Spec, so no change carries over from one case to the next.
    auto with = [](auto f) {
        Spec s;
        f(s);
        return s;
    };
    const Case cases[] = {
        {"plain 16-bit RGB", Spec{}, true},
        {"no BitsPerSample reads as 16-bit", with([](Spec& s) { s.bitsTag = false; }), true},
        {"8,8,8", with([](Spec& s) {
             s.bits = {8, 8, 8};
         }),
         true},
        {"8,8,16", with([](Spec& s) {
             // The pixel data is written as 8-bit, since only the first value counts there; the
             // unequal depths alone must cause the refusal.
             s.bits = {8, 8, 16};
         }),
         false},
        {"bits as ASCII", with([](Spec& s) {
             s.bitsType = 2;
             s.bits = {16, 16, 16};
         }),
         false},
        {"SampleFormat 1,1,1", with([](Spec& s) {
             s.sampleFormat = {1, 1, 1};
         }),
         true},
        {"SampleFormat 3", with([](Spec& s) {
             s.sampleFormat = {3, 3, 3};
         }),
         false},
        {"SampleFormat as BYTE ignored", with([](Spec& s) {
             // The same value 3 is refused when stored as SHORT. Stored as BYTE the tag is passed
             // over, and the file reads as unsigned.
             s.sampleFormat = {3, 3, 3};
             s.sampleFormatType = 1;
         }),
         true},
        {"RowsPerStrip above height", with([](Spec& s) { s.rowsPerStrip = 1000; }), true},
        {"four strips", with([](Spec& s) { s.rowsPerStrip = 1; }), true},
        {"three offsets for four strips", with([](Spec& s) {
             // One row per strip needs four offsets. Too few is fatal because a strip could not be
             // found.
             s.rowsPerStrip = 1;
             s.offsetsDelta = -1;
         }),
         false},
        {"five offsets for four strips", with([](Spec& s) {
             s.rowsPerStrip = 1;
             // The surplus offset repeats the last one; it is ignored and the pixels still match.
             s.offsetsDelta = 1;
         }),
         true},
        {"byte count short", with([](Spec& s) { s.byteCounts = 2; }), false},
        {"byte count larger", with([](Spec& s) { s.byteCounts = 3; }), true},
        {"no byte counts", with([](Spec& s) { s.byteCounts = 1; }), true},
        {"orientation 1", with([](Spec& s) { s.orientation = 1; }), true},
        {"orientation 6", with([](Spec& s) { s.orientation = 6; }), false},
        {"8-bit grey BlackIsZero", with([](Spec& s) {
             s.bits = {8};
             s.spp = 1;
             s.photometric = 1;
         }),
         true},
        {"8-bit grey WhiteIsZero", with([](Spec& s) {
             s.bits = {8};
             s.spp = 1;
             s.photometric = 0;
         }),
         false},
        {"16-bit grey", with([](Spec& s) {
             s.bits = {16};
             s.spp = 1;
             s.photometric = 1;
         }),
         true},
        {"16-bit RGBA", with([](Spec& s) {
             s.bits = {16, 16, 16, 16};
             // The fourth sample is dropped, and the result still has three channels.
             s.spp = 4;
         }),
         true},
        {"8-bit RGBA", with([](Spec& s) {
             s.bits = {8, 8, 8, 8};
             s.spp = 4;
         }),
         true},
        {"grey with alpha", with([](Spec& s) {
             s.bits = {8, 8};
             s.spp = 2;
             s.photometric = 1;
         }),
         false},
        {"palette", with([](Spec& s) {
             s.bits = {8};
             s.spp = 1;
             s.photometric = 3;
         }),
         false},
        {"compressed", with([](Spec& s) { s.compression = 5; }), false},
        {"planar", with([](Spec& s) { s.planar = 2; }), false},
        {"width 65537", with([](Spec& s) {
             // The pixel data for this width is all there, about 393 KB, so only the dimension can
             // be the reason for the refusal. One row keeps the file small.
             s.w = 65537;
             s.h = 1;
         }),
         false},
        {"512 entries", with([](Spec& s) { s.padEntries = 512 - 9; }), true},
        {"513 entries", with([](Spec& s) { s.padEntries = 513 - 9; }), false},
        {"strip past end", with([](Spec& s) { s.offsetOverride = 1u << 30; }), false},
        {"big-endian", with([](Spec& s) { s.big = true; }), true},
        {"big-endian grey 16", with([](Spec& s) {
             s.big = true;
             s.bits = {16};
             s.spp = 1;
             s.photometric = 1;
         }),
         true},
    };
    tvtest::ScratchDir dir;
    for (const auto& c : cases) {
        const std::string path = dir.file("f.tif");
        tvtest::writeFile(path, makeFile(c.spec));
        // An image of the file's size holding stale samples, as a reused frame does: every one must be read.
        Image16 img;
        img.resizeForOverwrite(c.spec.w, c.spec.h);
        std::fill(img.samples.begin(), img.samples.end(), uint16_t(0xBEEF));
        // The assertion ends the whole test at the first wrong verdict, so later cases are not
        // tried; the case name tells where it stopped.
        ASSERT_EQ(readTiff(path, img), c.accepted) << c.name;
        if (!c.accepted) continue;
        Image16 want = expected(c.spec);
        EXPECT_EQ(img.width, want.width) << c.name;
        EXPECT_EQ(img.height, want.height) << c.name;
        EXPECT_EQ(img.samples, want.samples) << c.name;
    }
}

TEST(TiffReader, RejectsBrokenHeaders) {
    tvtest::ScratchDir dir;
    const std::string path = dir.file("f.tif");
    const std::string good = makeFile(Spec{});
    // The cases cut or patch a file that reads well, so each has one fault. Strings with embedded
    // zero bytes are given an explicit length, since they would otherwise end at the zero. The
    // false offset is 0x00FFFFFF, about 16 MiB, and the truncated file loses the 4-byte next-IFD
    // link and the last 16 bytes of entries.
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"15 bytes", good.substr(0, 15)},
        {"BigTIFF magic", std::string("II\x2B\0", 4) + good.substr(4)},
        {"bad byte order", "XX" + good.substr(2)},
        {"IFD offset past end", good.substr(0, 4) + std::string("\xFF\xFF\xFF\x00", 4) + good.substr(8)},
        {"zero entries",
         [] {
             // A builder without entries still yields 16 bytes, so the file passes the minimum
             // length and is refused for its empty IFD.
             TiffBuilder b;
             return b.build();
         }()},
        {"truncated IFD", good.substr(0, good.size() - 20)},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        tvtest::writeFile(path, c.bytes);
        Image16 img;
        EXPECT_FALSE(readTiff(path, img)) << c.name;
    }
    Image16 img;
    EXPECT_FALSE(readTiff(dir.file("missing.tif"), img));
    // On POSIX systems a directory can be opened for reading, so a successful open alone must not
    // count as a file.
    EXPECT_FALSE(readTiff(dir.path.string(), img));
}

TEST(TiffReader, BigEndianEqualsLittleEndianAndStripsEqualSingleStrip) {
    tvtest::ScratchDir dir;
    // 31 rows divide evenly by neither 4 nor 7, so both striped files end in a short strip of 3
    // rows.
    const Image16 src = tvtest::patternImage(67, 31, 9);
    Image16 a, b, c;
    tvtest::writeFile(dir.file("le.tif"), tvtest::rgb16Tiff(src, false));
    tvtest::writeFile(dir.file("be.tif"), tvtest::rgb16Tiff(src, true, 4));
    tvtest::writeFile(dir.file("strips.tif"), tvtest::rgb16Tiff(src, false, 7));
    ASSERT_TRUE(readTiff(dir.file("le.tif"), a));
    ASSERT_TRUE(readTiff(dir.file("be.tif"), b));
    ASSERT_TRUE(readTiff(dir.file("strips.tif"), c));
    EXPECT_EQ(a.samples, src.samples);
    EXPECT_EQ(b.samples, src.samples);
    EXPECT_EQ(c.samples, src.samples);
}

// Needs the tiffcp tool on the path. It shows that the reader copes with the layout of another
// writer, not just with that of TiffBuilder.
TEST(TiffReader, LibtiffWrittenFilesReadAlike) {
    tvtest::ScratchDir dir;
    const Image16 src = tvtest::patternImage(40, 30, 5);
    tvtest::writeFile(dir.file("src.tif"), tvtest::rgb16Tiff(src));
    // tiffcp rewrites the file in the other byte order and in strips of 8 rows.
    ASSERT_EQ(tvtest::shell("tiffcp -B -r 8 '" + dir.file("src.tif") + "' '" + dir.file("be.tif") + "'"), 0);
    // Quotes keep a scratch path with spaces in one piece. -L asks for little-endian output, and
    // 30 rows in strips of 3 give ten strips.
    ASSERT_EQ(tvtest::shell("tiffcp -L -r 3 '" + dir.file("src.tif") + "' '" + dir.file("le.tif") + "'"), 0);
    Image16 be, le;
    ASSERT_TRUE(readTiff(dir.file("be.tif"), be));
    ASSERT_TRUE(readTiff(dir.file("le.tif"), le));
    EXPECT_EQ(be.samples, src.samples);
    EXPECT_EQ(le.samples, src.samples);
}

TEST(TiffReader, HugeClaimFromTinyFileDeclinedBeforeSizing) {
    // 60000 x 60000 with 65536 strip offsets that all point at the same few bytes.
    TiffBuilder b;
    // The offset table that follows makes the file about 262 KB, so a 60000-byte strip starting
    // here does lie inside it. Checking strips one by one would find nothing wrong; only the total
    // of 3.6 billion bytes gives the claim away.
    const uint32_t data = b.addData(std::vector<uint8_t>(64, 7));
    b.entry(256, 4, {60000});
    b.entry(257, 4, {60000});
    b.entry(258, 3, {8});
    b.entry(262, 3, {1});
    b.entry(273, 4, std::vector<uint32_t>(65536, data));
    b.entry(277, 3, {1});
    b.entry(278, 4, {1});
    tvtest::ScratchDir dir;
    tvtest::writeFile(dir.file("huge.tif"), b.build());
    Image16 img;
    EXPECT_FALSE(readTiff(dir.file("huge.tif"), img));
    // Zero capacity proves that the refusal came before any buffer was sized. The decoded image
    // would have taken 21.6 GB.
    EXPECT_EQ(img.samples.capacity(), 0u);
    // The platform decoder has to decline the file as well, again without allocating for the
    // image.
    EXPECT_FALSE(decodeWithPlatform(dir.file("huge.tif"), img));
    EXPECT_EQ(img.samples.capacity(), 0u);
}

TEST(TiffReader, ValueReaders) {
    tvtest::ScratchDir dir;
    TiffBuilder b(true);
    // Five SHORTs are 10 bytes, so the array is stored out of line and read through its offset.
    b.entry(1, 3, std::vector<uint32_t>(5, 0xABCD));
    tvtest::writeFile(dir.file("v.tif"), b.build());
    TiffFile f;
    ASSERT_TRUE(f.open(dir.file("v.tif")));
    std::vector<TiffEntry> entries;
    ASSERT_TRUE(readFirstIfd(f, entries));
    // The old content must be replaced, not added to.
    std::vector<uint32_t> values = {42};
    ASSERT_TRUE(readTiffArray(f, entries[0], values));
    EXPECT_EQ(values, std::vector<uint32_t>(5, 0xABCD));

    TiffEntry e{};
    e.type = 8;  // SSHORT is zero-extended
    e.count = 1;
    // The bytes are in file order, so this big-endian file gives 0xFFFE. Sign extension would turn
    // it into 0xFFFFFFFE.
    e.value[0] = 0xFF, e.value[1] = 0xFE;
    ASSERT_TRUE(readTiffArray(f, e, values));
    EXPECT_EQ(values, std::vector<uint32_t>{0xFFFE});
    EXPECT_EQ(readTiffScalar(f, e), 0xFFFEu);
    e.type = 1;
    EXPECT_EQ(readTiffScalar(f, e), 0xFFu);
    // For a rational the scalar reader returns the raw four-byte field, FF FE 00 00, as a number
    // and does not follow it as an offset.
    e.type = 5;
    EXPECT_EQ(readTiffScalar(f, e), 0xFFFE0000u);
    // The array reader is stricter than the scalar one, which took types 1 and 5 above. On refusal
    // the caller's vector must stay as it was.
    for (uint16_t bad : {1, 2, 5, 12, 14}) {
        e.type = bad;
        values = {42};
        EXPECT_FALSE(readTiffArray(f, e, values)) << bad;
        EXPECT_EQ(values, std::vector<uint32_t>{42});
    }
    e.type = 3;
    // One element more than 65536 is refused, even for a type that is otherwise accepted.
    e.count = 65537;
    EXPECT_FALSE(readTiffArray(f, e, values));
}
