/*
 * Writes small images as TIFF into scratch directories and judges the result in three ways: by
 * bytes at exact offsets, by reading the pixels back with readTiff, and by running command-line
 * TIFF and metadata tools on the file. The byte checks go through writeToString, which returns the
 * file as a string, then ifdAt, which decodes one directory of it, and find, which looks up a tag
 * there. The remaining tests cover refused input, a write that breaks off part way and the
 * replacement of an existing file.
 */
#include "imageio/tiff_writer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include "imageio/tiff_reader.h"
#include "test_support.h"
#include "tiff_builder.h"

using namespace tv;

namespace {

// Low byte first. The uint8_t casts keep a char of 0x80 or more from being sign-extended into the
// upper bits.
uint16_t rd16(const std::string& b, size_t at) { return uint8_t(b[at]) | uint8_t(b[at + 1]) << 8; }
uint32_t rd32(const std::string& b, size_t at) { return rd16(b, at) | uint32_t(rd16(b, at + 2)) << 16; }

// field is the raw last word of the entry: the value itself when it fits in 4 bytes, otherwise a
// file offset. A single SHORT padded with zeros also reads correctly this way, because the file is
// little-endian.
struct IfdEntry {
    uint16_t tag, type;
    uint32_t count, field;
};

// A directory is a 16-bit entry count followed by 12-byte entries, so entry i starts at at + 2 +
// 12 * i. The offset of the next directory, which follows the last entry, is not returned.
std::vector<IfdEntry> ifdAt(const std::string& b, size_t at) {
    std::vector<IfdEntry> out;
    for (uint16_t i = 0, n = rd16(b, at); i < n; ++i) {
        const size_t e = at + 2 + i * 12;
        out.push_back({rd16(b, e), rd16(b, e + 2), rd32(b, e + 4), rd32(b, e + 8)});
    }
    return out;
}

// Returns the first match, or null if the tag is absent. The pointer refers into ifd and is valid
// only as long as that vector lives unchanged.
const IfdEntry* find(const std::vector<IfdEntry>& ifd, uint16_t tag) {
    for (auto& e : ifd)
        if (e.tag == tag) return &e;
    return nullptr;
}

std::string writeToString(const Image16& img, const OutputMetadata& m) {
    tvtest::ScratchDir dir;
    Problem message;
    EXPECT_TRUE(writeTiff(dir.file("o.tif"), img, m, message)) << message;
    return tvtest::readFile(dir.file("o.tif"));
}

}  // namespace

TEST(TiffWriter, OnePixelLayout) {
    Image16 img;
    img.reset(1, 1);
    img.samples = {1, 2, 3};
    const std::string b = writeToString(img, OutputMetadata{});
    // The length 8 is given explicitly because the header contains zero bytes, which would
    // otherwise end the string early.
    ASSERT_EQ(b.substr(0, 8), std::string("II\x2A\0\x08\0\0\0", 8));
    const auto ifd = ifdAt(b, 8);
    std::vector<uint16_t> tags;
    for (auto& e : ifd) tags.push_back(e.tag);
    EXPECT_EQ(tags, (std::vector<uint16_t>{256, 257, 258, 259, 262, 273, 274, 277, 278, 279, 282, 283, 284, 296, 305}));
    EXPECT_EQ(rd32(b, 8 + 2 + 15 * 12), 0u);  // next IFD, ending at 194
    // Three 16-bit values take 6 bytes and cannot fit in the entry, so they go straight after the
    // directory at 194. The two 8-byte resolutions follow at 200 and 208, and the text at 216.
    EXPECT_EQ(find(ifd, 258)->field, 194u);
    EXPECT_EQ(b.substr(194, 6), std::string("\x10\0\x10\0\x10\0", 6));
    EXPECT_EQ(find(ifd, 282)->field, 200u);
    EXPECT_EQ(find(ifd, 283)->field, 208u);
    EXPECT_EQ(rd32(b, 200), 300u);
    EXPECT_EQ(rd32(b, 204), 1u);
    EXPECT_EQ(find(ifd, 305)->field, 216u);
    const std::string software = "墨汐岚 (Tamrivolen)";
    EXPECT_EQ(find(ifd, 305)->count, software.size() + 1);
    EXPECT_EQ(b.substr(216, software.size() + 1), software + std::string(1, '\0'));
    // Rounds the end of the text up to a multiple of 16. In UTF-8 the text has 22 bytes, 23 with
    // its zero: 216 + 23 = 239, so the pixels start at 240 and the file ends at 246.
    const uint32_t pixels = (216 + software.size() + 1 + 15) / 16 * 16;
    EXPECT_EQ(find(ifd, 273)->field, pixels);
    EXPECT_EQ(find(ifd, 279)->field, 6u);
    EXPECT_EQ(find(ifd, 278)->field, 1u);
    EXPECT_EQ(b.size(), pixels + 6);
    EXPECT_EQ(b.substr(pixels), std::string("\1\0\2\0\3\0", 6));
}

TEST(TiffWriter, MetadataEntries) {
    Image16 img = tvtest::patternImage(3, 2);
    OutputMetadata m;
    m.make = "abc";    // 3 bytes + zero: inline
    m.model = "abcd";  // 5 bytes: out of line
    m.software = "";
    // A zero denominator must not reach the file; the check below expects 1 in its place.
    m.xResolutionDenominator = 0;
    m.iccProfile = {1, 2, 3};
    // Given out of tag order and with 33434 twice. The directory written from them must be sorted
    // and hold that tag once, hence three entries from four.
    m.exifEntries = {{37386, 5, 1, {1, 0, 0, 0, 2, 0, 0, 0}},
                     {33434, 5, 1, {1, 0, 0, 0, 125, 0, 0, 0}},
                     {33437, 5, 1, {28, 0, 0, 0, 10, 0, 0, 0}},
                     {33434, 5, 1, {9, 0, 0, 0, 9, 0, 0, 0}}};
    const std::string b = writeToString(img, m);
    const auto ifd = ifdAt(b, 8);
    EXPECT_EQ(find(ifd, 305), nullptr);
    EXPECT_EQ(find(ifd, 306), nullptr);
    EXPECT_EQ(find(ifd, 271)->field, 0x00636261u);
    const uint32_t modelAt = find(ifd, 272)->field;
    EXPECT_EQ(modelAt % 2, 0u);
    EXPECT_EQ(b.substr(modelAt, 5), std::string("abcd\0", 5));
    EXPECT_EQ(rd32(b, find(ifd, 282)->field + 4), 1u);
    EXPECT_EQ(find(ifd, 34675)->type, 7);
    EXPECT_EQ(find(ifd, 34675)->field, 0x00030201u);
    // Strictly less, so this rejects a repeated tag as well as a wrong order.
    for (size_t i = 1; i < ifd.size(); ++i) EXPECT_LT(ifd[i - 1].tag, ifd[i].tag);
    const uint32_t exifAt = find(ifd, 34665)->field;
    EXPECT_EQ(exifAt % 2, 0u);
    const auto exif = ifdAt(b, exifAt);
    ASSERT_EQ(exif.size(), 3u);
    EXPECT_EQ(exif[0].tag, 33434);
    EXPECT_EQ(exif[1].tag, 33437);
    EXPECT_EQ(exif[2].tag, 37386);
    EXPECT_EQ(find(ifd, 273)->field % 16, 0u);

    Image16 back;
    tvtest::ScratchDir dir;
    tvtest::writeFile(dir.file("x.tif"), b);
    ASSERT_TRUE(readTiff(dir.file("x.tif"), back));
    EXPECT_EQ(back.samples, img.samples);
}

TEST(TiffWriter, RoundTripAndTools) {
    tvtest::ScratchDir dir;
    Image16 img = tvtest::patternImage(67, 45, 3);
    OutputMetadata m;
    m.make = "Maker";
    m.model = "Model X";
    m.dateTime = "2026:01:02 03:04:05";
    m.artist = "Someone";
    m.copyright = "(c) Someone";
    // A minimal ICC profile: 128-byte header and one copyright text tag.
    m.iccProfile.assign(156, 0);
    // The profile's numbers are big-endian, so its length 156 sits in the last byte of the first
    // word. The tag table takes 4 + 12 bytes after the header, which puts the text at 144 (0x90),
    // 12 bytes long.
    m.iccProfile[3] = 156;
    m.iccProfile[8] = 2;
    std::memcpy(&m.iccProfile[12], "mntrRGB XYZ ", 12);
    std::memcpy(&m.iccProfile[36], "acsp", 4);
    m.iccProfile[131] = 1;
    std::memcpy(&m.iccProfile[132], "cprt\0\0\0\x90\0\0\0\x0c", 12);
    std::memcpy(&m.iccProfile[144], "text\0\0\0\0ab\0\0", 12);
    const std::string xmp =
        "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
        "<rdf:Description xmlns:dc='http://purl.org/dc/elements/1.1/'><dc:format>image/tiff</dc:format>"
        "</rdf:Description></rdf:RDF></x:xmpmeta>";
    m.xmp.assign(xmp.begin(), xmp.end());
    m.iptc = {0x1C, 0x02, 0x00, 0x00, 0x02, 0x00, 0x04, 0x1C, 0x02, 0x78, 0x00, 0x05, 'h', 'e', 'l', 'l', 'o'};
    m.exifEntries = {{33434, 5, 1, {1, 0, 0, 0, 125, 0, 0, 0}}, {37386, 5, 1, {50, 0, 0, 0, 1, 0, 0, 0}}};
    const std::string path = dir.file("out dir/result.tif");
    Problem message;
    ASSERT_TRUE(writeTiff(path, img, m, message)) << message;
    Image16 back;
    ASSERT_TRUE(readTiff(path, back));
    EXPECT_EQ(back.width, img.width);
    EXPECT_EQ(back.samples, img.samples);
    EXPECT_EQ(tvtest::listDir(dir.file("out dir")), std::vector<std::string>{"result.tif"});

    auto info = tvtest::runProcess("/usr/bin/tiffinfo", {path});
    EXPECT_EQ(info.exitCode, 0);
    // The exit code alone is not enough: these tools can print a warning to stderr and still
    // return 0.
    EXPECT_EQ(info.err, "");
    auto dump = tvtest::runProcess("/usr/bin/tiffdump", {path});
    EXPECT_EQ(dump.exitCode, 0);
    EXPECT_EQ(dump.err, "");
    auto tool = tvtest::runProcess("/usr/bin/exiftool", {"-a", "-G1", "-s", path});
    EXPECT_EQ(tool.exitCode, 0);
    for (const char* want :
         {"Make                            : Maker", "Model                           : Model X",
          "ModifyDate                      : 2026:01:02 03:04:05", "Artist                          : Someone",
          "Copyright                       : (c) Someone", "ExposureTime                    : 1/125",
          "FocalLength                     : 50.0 mm", "Format                          : image/tiff",
          "Caption-Abstract                : hello", "ProfileClass                    : Display Device Profile"}) {
        EXPECT_NE(tool.out.find(want), std::string::npos) << want << "\n" << tool.out;
    }
    EXPECT_EQ(tool.out.find("Warning"), std::string::npos) << tool.out;
}

TEST(TiffWriter, Failures) {
    tvtest::ScratchDir dir;
    Problem message;
    OutputMetadata m;
    Image16 empty;
    EXPECT_FALSE(writeTiff(dir.file("a.tif"), empty, m, message));
    EXPECT_EQ(message.reason, Reason::EmptyImage);

    Image16 huge;  // only the claimed size matters for the limit
    huge.width = 65536, huge.height = 10241, huge.samples = {0};
    EXPECT_FALSE(writeTiff(dir.file("a.tif"), huge, m, message));
    EXPECT_EQ(message.reason, Reason::TiffTooLarge);
    // One row fewer, 65536 * 10240 * 6 = 4026531840 bytes of pixels, is within the limit. The call
    // still fails, as there is only one sample, but it must overwrite the reason left in message
    // by the call before.
    huge.height = 10240;
    EXPECT_FALSE(writeTiff(dir.file("a.tif"), huge, m, message));
    EXPECT_NE(message.reason, Reason::TiffTooLarge);

    tvtest::writeFile(dir.file("plain"), "x");
    const std::string below = dir.file("plain") + "/out.tif";
    EXPECT_FALSE(writeTiff(below, tvtest::patternImage(2, 2), m, message));
    EXPECT_EQ(message.reason, Reason::OutputNotCreated);
    EXPECT_EQ(message.path, below);
    EXPECT_EQ(tvtest::listDir(dir.path.string()), std::vector<std::string>{"plain"});
}

TEST(TiffWriter, FailedWriteKeepsExistingFileAndLeavesNoTemporary) {
    tvtest::ScratchDir dir;
    const std::string path = dir.file("result.tif");
    tvtest::writeFile(path, "previous result");
    pid_t pid = fork();
    if (pid == 0) {
        // A file size limit makes the pixel write fail part way, like a full disk.
        std::signal(SIGXFSZ, SIG_IGN);
        // The pixels need 200 * 200 * 6 = 240000 bytes, far above 4096. With the signal ignored,
        // the write returns an error instead of killing the process. The limit is set in a forked
        // child so that it does not affect later tests.
        rlimit limit{4096, 4096};
        setrlimit(RLIMIT_FSIZE, &limit);
        Problem message;
        const bool ok = writeTiff(path, tvtest::patternImage(200, 200), OutputMetadata{}, message);
        // _exit skips destructors, so the child's copy of dir cannot touch the directory that the
        // parent still inspects. Exit code 0 means that the write failed with the expected reason
        // and path.
        _exit(!ok && message.reason == Reason::OutputDiskError && message.path == path ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(tvtest::readFile(path), "previous result");
    EXPECT_EQ(tvtest::listDir(dir.path.string()), std::vector<std::string>{"result.tif"});
}

TEST(TiffWriter, ReplacesFileWithUmaskPermissions) {
    tvtest::ScratchDir dir;
    const std::string path = dir.file("r.tif");
    tvtest::writeFile(path, "old");
    // With umask 022 a new file asked for with 0666 ends up as 0644. The umask belongs to the
    // whole process, so it is put back after the write.
    const mode_t old = umask(022);
    Problem message;
    ASSERT_TRUE(writeTiff(path, tvtest::patternImage(4, 4), OutputMetadata{}, message));
    umask(old);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_NE(tvtest::readFile(path), "old");
}
