// The writers of the common formats: every format read back through its own library with its pixels and the
// metadata it must carry; a full disk on any of them leaves an existing file as it was and nothing beside it.
#include "imageio/image_writers.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <csignal>

#include "imageio/loader.h"
#include "imageio/metadata.h"
#include "test_support.h"

using namespace tv;

namespace {

const std::string kXmp =
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
    "<rdf:Description xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:format>image/x-stack-test</dc:format>"
    "</rdf:Description></rdf:RDF></x:xmpmeta>";

// A camera's metadata: make, model, date taken (in the EXIF IFD), a profile and an XMP packet.
OutputMetadata cameraMetadata(uint32_t seed) {
    OutputMetadata m;
    m.make = "Test Camera Co";
    m.model = "Model " + std::to_string(seed);
    m.dateTime = "2026:05:04 03:02:01";
    const std::string taken = "2026:05:04 03:02:0" + std::to_string(seed % 10);
    std::vector<uint8_t> value(taken.begin(), taken.end());
    value.push_back(0);
    m.exifEntries.push_back({36867, 2, uint32_t(value.size()), value});  // DateTimeOriginal
    m.iccProfile = tvtest::iccProfile(seed);
    m.xmp.assign(kXmp.begin(), kXmp.end());
    return m;
}

// A smooth image, so that the lossy formats come back close.
Image16 sineImage(int32_t w, int32_t h) {
    Image16 img;
    img.reset(w, h);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c)
                img.samples[(size_t(y) * w + x) * 3 + c] =
                    uint16_t(32768 + 20000 * std::sin(x * 0.05 + c) * std::cos(y * 0.07 - c));
    return img;
}

double meanSampleDifference(const Image16& a, const Image16& b) {
    double sum = 0;
    for (size_t i = 0; i < a.samples.size(); ++i) sum += std::abs(int(a.samples[i]) - int(b.samples[i]));
    return sum / double(a.samples.size());
}

struct FormatCase {
    const char* name;
    WriteOptions options;
    double tolerance;  // mean difference allowed against the 8-bit rounding (0: exact)
};

const FormatCase kWriterFormats[] = {
    {"deflate.tif", {ImageFormat::Tiff, 16, TiffCompression::Deflate, 95}, 0},
    {"lzw.tif", {ImageFormat::Tiff, 16, TiffCompression::Lzw, 95}, 0},
    {"none8.tif", {ImageFormat::Tiff, 8, TiffCompression::None, 95}, 0},
    {"out.png", {ImageFormat::Png, 16, TiffCompression::Deflate, 95}, 0},
    {"out8.png", {ImageFormat::Png, 8, TiffCompression::Deflate, 95}, 0},
    {"out.jpg", {ImageFormat::Jpeg, 8, TiffCompression::Deflate, 95}, 2.0 * 257},
    {"out.webp", {ImageFormat::Webp, 8, TiffCompression::Deflate, 95}, 2.5 * 257},
};

}  // namespace

TEST(ImageWriters, FormatsFromNamesAndDepths) {
    const struct {
        const char* path;
        bool known;
        ImageFormat format;
    } cases[] = {{"a.tif", true, ImageFormat::Tiff},
                 {"dir.x/A.TIFF", true, ImageFormat::Tiff},
                 {"a.png", true, ImageFormat::Png},
                 {"a.JPG", true, ImageFormat::Jpeg},
                 {"a.jpeg", true, ImageFormat::Jpeg},
                 {"a.webp", true, ImageFormat::Webp},
                 {"a.gif", false, {}},
                 {"tif", false, {}}};
    for (const auto& c : cases) {
        ImageFormat f{};
        EXPECT_EQ(formatOfPath(c.path, f), c.known) << c.path;
        if (c.known) {
            EXPECT_EQ(f, c.format) << c.path;
        }
    }
    EXPECT_TRUE(formatHoldsDepth(ImageFormat::Png, 16));
    EXPECT_FALSE(formatHoldsDepth(ImageFormat::Jpeg, 16));
    EXPECT_FALSE(formatHoldsDepth(ImageFormat::Webp, 16));
    EXPECT_EQ(to8Bit(0), 0);
    EXPECT_EQ(to8Bit(65535), 255);
    EXPECT_EQ(to8Bit(128), 0);
    EXPECT_EQ(to8Bit(129), 1);
}

// Each format read back with its own library: size, the pixels against what was written (exact at 16 bits,
// exact after rounding to 8 bits for the lossless 8-bit ones, close for the lossy ones), and the metadata as
// exiftool reads it.
TEST(ImageWriters, EveryFormatReadsBackWithItsMetadata) {
    tvtest::ScratchDir dir;
    const Image16 image = sineImage(97, 61);
    Image16 rounded = image;
    for (auto& v : rounded.samples) v = uint16_t(to8Bit(v) * 257);
    const OutputMetadata m = cameraMetadata(7);
    for (const FormatCase& c : kWriterFormats) {
        const std::string path = dir.file(c.name);
        Problem message;
        ASSERT_TRUE(writeImageFile(path, image, m, c.options, message)) << c.name << ": " << message;
        Image16 back;
        ASSERT_TRUE(loadImage(path, back, message)) << c.name;
        ASSERT_EQ(back.width, 97) << c.name;
        ASSERT_EQ(back.height, 61) << c.name;
        const Image16& expected = c.options.depth == 16 ? image : rounded;
        if (c.tolerance == 0) {
            EXPECT_TRUE(tvtest::sameBits(back, expected)) << c.name;
        } else {
            EXPECT_LT(meanSampleDifference(back, expected), c.tolerance) << c.name;
        }
        if (c.options.format == ImageFormat::Tiff) {
            EXPECT_EQ(tvtest::exiftoolValue(path, "BitsPerSample"), c.options.depth == 16 ? "16 16 16" : "8 8 8");
        }
        if (c.options.format == ImageFormat::Png) {
            EXPECT_EQ(tvtest::exiftoolValue(path, "BitDepth"), std::to_string(c.options.depth));
        }
        EXPECT_EQ(tvtest::exiftoolValue(path, "Make"), "Test Camera Co") << c.name;
        EXPECT_EQ(tvtest::exiftoolValue(path, "DateTimeOriginal"), "2026:05:04 03:02:07") << c.name;
        const std::string icc = tvtest::exiftoolValue(path, "ICC_Profile", true);
        EXPECT_EQ(std::vector<uint8_t>(icc.begin(), icc.end()), m.iccProfile) << c.name;
        EXPECT_NE(tvtest::exiftoolValue(path, "XMP", true).find("image/x-stack-test"), std::string::npos) << c.name;
        // What the engine's own capture finds in it is what was written.
        OutputMetadata captured;
        captureImageMetadata(path, captured);
        EXPECT_EQ(captured.iccProfile, m.iccProfile) << c.name;
        EXPECT_EQ(captured.make, m.make) << c.name;
        EXPECT_EQ(std::string(captured.xmp.begin(), captured.xmp.end()), kXmp) << c.name;
    }
    EXPECT_EQ(tvtest::listDir(dir.path.string()).size(), std::size(kWriterFormats));  // nothing else beside them
}

// A full disk while any writer runs: the existing file is untouched and no temporary file is left.
TEST(ImageWriters, FullDiskLeavesTheExistingFileAndNothingElse) {
    tvtest::ScratchDir dir;
    const Image16 image = tvtest::patternImage(400, 300, 5);  // noise: no format shrinks it much
    for (const FormatCase& c : kWriterFormats) {
        const std::string path = dir.file(c.name);
        tvtest::writeFile(path, "the photographer's file");
        const pid_t child = ::fork();
        if (child == 0) {
            std::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{32768, 32768};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            Problem message;
            const bool written = writeImageFile(path, image, cameraMetadata(1), c.options, message);
            ::_exit(!written && message.reason == Reason::OutputDiskError && message.path == path ? 0 : 1);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name;
        EXPECT_EQ(tvtest::readFile(path), "the photographer's file") << c.name;
        EXPECT_EQ(tvtest::listDir(dir.path.string()).size(), 1u) << c.name;
        std::filesystem::remove(path);
    }
}

TEST(ImageWriters, SizesAFormatCannotHoldAreRefused) {
    tvtest::ScratchDir dir;
    Image16 wide;
    wide.reset(16384, 1);
    Problem message;
    EXPECT_FALSE(writeImageFile(dir.file("wide.webp"), wide, {}, {ImageFormat::Webp, 8}, message));
    EXPECT_EQ(message.reason, Reason::FormatLimit) << message;
    EXPECT_EQ(message.count, 16383) << message;
    EXPECT_EQ(message.width, 16384) << message;
    EXPECT_FALSE(writeImageFile(dir.file("deep.jpg"), wide, {}, {ImageFormat::Jpeg, 16}, message));
    EXPECT_TRUE(tvtest::listDir(dir.path.string()).empty());
}

// Every EXIF orientation turns the stored pixels the way a viewer shows them.
TEST(ImageWriters, OrientedUprightTurnsAsAViewerDoes) {
    Image16 stored = tvtest::constantImage(3, 2, 0);
    stored.samples[0] = 1;  // the stored top-left pixel's red
    const struct {
        uint16_t orientation;
        int32_t w, h, x, y;  // where that pixel shows
    } cases[] = {{1, 3, 2, 0, 0}, {2, 3, 2, 2, 0}, {3, 3, 2, 2, 1}, {4, 3, 2, 0, 1},
                 {5, 2, 3, 0, 0}, {6, 2, 3, 1, 0}, {7, 2, 3, 1, 2}, {8, 2, 3, 0, 2}};
    for (const auto& c : cases) {
        const Image16 shown = orientedUpright(stored, c.orientation);
        ASSERT_EQ(shown.width, c.w) << c.orientation;
        ASSERT_EQ(shown.height, c.h) << c.orientation;
        EXPECT_EQ(shown.samples[(size_t(c.y) * c.w + c.x) * 3], 1) << c.orientation;
    }
}
