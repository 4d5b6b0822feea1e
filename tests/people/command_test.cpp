// The command for people as a person meets it: what each command line does, the metadata, colour and
// orientation a stack keeps from its first frame whatever its format, what it shows while it runs, and that
// a cancelled job leaves nothing behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "imageio/image_writers.h"
#include "imageio/loader.h"
#include "imageio/tiff_writer.h"
#include "people/messages.h"
#include "people/options.h"
#include "pipeline/frame_rows.h"
#include "pipeline/input_files.h"
#include "pipeline/stack_request.h"
#include "pipeline/verified_alignment.h"
#include "test_support.h"

using namespace tv;

namespace {

// Every result the command writes says when it was made; these tests fix that time, so that two runs give the
// same bytes.
const bool kFixedTime = ::setenv("SOURCE_DATE_EPOCH", "1767225600", 1) == 0;

tvtest::ProcessResult runPeople(const std::vector<std::string>& args, const tvtest::ProcessOptions& options = {}) {
    return tvtest::runProcess(PEOPLE_BINARY, args, options);
}

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// A photograph of a camera that says so: make, model, date taken, a colour profile, an orientation.
OutputMetadata cameraFrame(uint16_t orientation = 1) {
    OutputMetadata m;
    m.make = "Test Camera Co";
    m.model = "Stacker";
    m.orientation = orientation;
    const std::string taken = "2026:01:02 03:04:05";
    std::vector<uint8_t> value(taken.begin(), taken.end());
    value.push_back(0);
    m.exifEntries.push_back({36867, 2, uint32_t(value.size()), value});
    m.iccProfile = tvtest::iccProfile(42);
    return m;
}

void writeFrame(const std::string& path, const Image16& image, const OutputMetadata& m, int depth = 8) {
    ImageFormat format{};
    ASSERT_TRUE(formatOfPath(path, format)) << path;
    Problem message;
    ASSERT_TRUE(writeImageFile(path, image, m, {format, depth, TiffCompression::Deflate, 98}, message)) << message;
}

}  // namespace

TEST(PeopleOptions, NaturalOrderAndNearestSpelling) {
    std::vector<std::string> names = {"img10.jpg", "IMG2.jpg", "img1.jpg", "img002b.jpg", "a.jpg", "img02.jpg"};
    std::sort(names.begin(), names.end(), naturalLess);
    EXPECT_EQ(names,
              (std::vector<std::string>{"a.jpg", "img1.jpg", "IMG2.jpg", "img02.jpg", "img002b.jpg", "img10.jpg"}));
    const std::vector<std::string> modes = {"pyramid", "depth_map", "weighted", "median", "mean"};
    EXPECT_EQ(people::nearest("meidan", modes), "median");
    EXPECT_EQ(people::nearest("depthmap", modes), "depth_map");
    EXPECT_EQ(people::nearest("PYRAMID", modes), "pyramid");
    EXPECT_EQ(people::nearest("banana", modes), "");
}

// Every way of naming inputs and every refusal: the exit code and the first line said.
TEST(PeopleCommand, CommandLines) {
    tvtest::ScratchDir dir;
    ASSERT_EQ(tvtest::runProcess(SAMPLE_TOOL_BINARY, {"--out", dir.file("shots"), "--width", "160", "--height", "120",
                                                      "--frames", "3", "--format", "jpeg"})
                  .exitCode,
              0);
    const std::string a = dir.file("shots/frame_000.jpg"), b = dir.file("shots/frame_001.jpg");
    std::filesystem::create_directories(dir.file("lists"));
    std::filesystem::create_directories(dir.file("photos"));  // the frames alone, under names to sort naturally
    for (const char* name : {"frame_000.jpg", "frame_001.jpg", "frame_002.jpg"})
        std::filesystem::copy_file(dir.file(std::string("shots/") + name), dir.file(std::string("photos/") + name));
    tvtest::writeFile(dir.file("photos/.hidden.jpg"), "not a frame");
    tvtest::writeFile(dir.file("photos/notes.txt"), "not a frame");
    tvtest::writeFile(dir.file("lists/relative.txt"), "../shots/frame_000.jpg\r\n\n  ../shots/frame_002.jpg\n");
    tvtest::writeFile(dir.file("stdin.txt"), a + "\n" + b + "\n");
    tvtest::writeFile(dir.file("existing.jpg"), "keep me");
    tvtest::writeFile(dir.file("shots/aligned_001.tif"), "keep me");
    const std::string out = dir.file("out.tif");
    const struct Case {
        const char* name;
        std::vector<std::string> args;
        int exitCode;
        std::string first;  // the first line of standard error (or of standard output for --help, --version)
    } cases[] = {
        {"files", {a, b, "-o", out, "-q"}, 0, ""},
        {"a folder", {dir.file("photos"), "--output=" + out, "-f"}, 0, "Reading 3 frames ("},
        {"a list with relative paths, from another folder",
         {"@" + dir.file("lists/relative.txt"), "-f", "-o", out},
         0,
         "Reading 2 frames ("},
        {"a list on standard input", {"@-", "-m", "median", "-f", "-o", out}, 0, "Reading 2 frames ("},
        {"a typo'd option",
         {a, b, "--mdoe", "median", "-o", out},
         2,
         "tamrivolen: unknown option '--mdoe'; did you mean '--mode'? (see --help)"},
        {"a bad mode",
         {a, b, "-m", "meidan", "-o", out},
         2,
         "tamrivolen: unknown mode 'meidan' for -m; did you mean 'median'? (modes: pyramid, depth_map, weighted, "
         "selective, mean, max, min, median)"},
        {"a bad number",
         {a, b, "--smooth", "100", "-o", out},
         2,
         "tamrivolen: --smooth takes a whole number from 1 to 64, not '100'"},
        {"no output", {a, b}, 2, "tamrivolen: no output file: give one with -o FILE (.tif, .png, .jpg or .webp)"},
        {"an unknown output format",
         {a, b, "-o", dir.file("out.gif")},
         2,
         "tamrivolen: cannot tell the output format from '" + dir.file("out.gif") +
             "': name it .tif, .tiff, .png, .jpg, .jpeg or .webp"},
        {"16 bits into a JPEG",
         {a, b, "--depth", "16", "-o", dir.file("x.jpg")},
         2,
         "tamrivolen: JPEG holds 8 bits a sample; --depth 16 needs .tif or .png"},
        {"one frame", {a, "-o", out}, 2, "tamrivolen: a stack needs at least 2 photographs; 1 given"},
        {"an existing output",
         {a, b, "-o", dir.file("existing.jpg")},
         2,
         "tamrivolen: " + dir.file("existing.jpg") + " exists; give -f to replace it"},
        {"the output is an input",
         {a, b, "-f", "-o", a},
         2,
         "tamrivolen: " + a + " is one of the inputs; name another file"},
        {"a missing input",
         {a, dir.file("nope.jpg"), "-q", "-f", "-o", out},
         3,
         "tamrivolen: no such file or folder: " + dir.file("nope.jpg")},
        {"a depth map of a statistic mode",
         {a, b, "-m", "mean", "--depth-map", dir.file("d.png"), "-o", out},
         2,
         "tamrivolen: --depth-map needs a focus mode (pyramid, depth_map, weighted or selective), not mean"},
        {"an existing aligned frame",
         {a, b, "--aligned", dir.file("shots"), "-o", dir.file("new.jpg")},
         2,
         "tamrivolen: " + dir.file("shots/aligned_001.tif") + " exists; give -f to replace it"},
        {"--help", {"--help"}, 0, "Usage: tamrivolen [OPTIONS] INPUT... -o OUTPUT"},
        {"--version", {"--version"}, 0, "tamrivolen 1.0.0"},
    };
    for (const Case& c : cases) {
        tvtest::ProcessOptions options;
        options.stdinPath = dir.file("stdin.txt");
        options.workingDirectory = dir.file("shots");
        const auto r = runPeople(c.args, options);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.name << ": " << r.err;
        const bool toOut = c.first.rfind("Usage", 0) == 0 || c.first.rfind("tamrivolen 1", 0) == 0;
        const std::string first = firstLine(toOut ? r.out : r.err);
        if (c.first.back() == '(') {
            EXPECT_EQ(first.substr(0, c.first.size()), c.first) << c.name;  // then the time
        } else {
            EXPECT_EQ(first, c.first) << c.name;
        }
        if (c.exitCode == 2) {
            EXPECT_EQ(tvtest::readFile(dir.file("existing.jpg")), "keep me") << c.name;
        }
        if (c.exitCode == 0 && !toOut) {
            Image16 image;
            Problem message;
            EXPECT_TRUE(loadImage(out, image, message)) << c.name;
        }
    }
    // Any number of threads gives the same bytes.
    for (const char* threads : {"1", "3"})
        ASSERT_EQ(
            runPeople({a, b, "-q", "-f", "-j", threads, "-o", dir.file(std::string("j") + threads + ".tif")}).exitCode,
            0);
    EXPECT_TRUE(tvtest::readFile(dir.file("j1.tif")) == tvtest::readFile(dir.file("j3.tif")));
    // --help fits a screen of 80 columns.
    const std::string help = runPeople({"-h"}).out;
    EXPECT_LE(std::count(help.begin(), help.end(), '\n'), 50);
    for (size_t at = 0, end; (end = help.find('\n', at)) != std::string::npos; at = end + 1)
        EXPECT_LE(end - at, 79u) << help.substr(at, end - at);
}

// Every failure a person can meet that concerns a file names it: those the command line and the job provoke on
// real files, and every problem the job can report.
TEST(PeopleCommand, ErrorsNameTheirFile) {
    tvtest::ScratchDir dir;
    ASSERT_EQ(tvtest::runProcess(SAMPLE_TOOL_BINARY, {"--out", dir.file("shots"), "--width", "160", "--height", "120",
                                                      "--frames", "2", "--format", "jpeg"})
                  .exitCode,
              0);
    const std::string a = dir.file("shots/frame_000.jpg"), b = dir.file("shots/frame_001.jpg");
    const std::string small = dir.file("small.png"), garbage = dir.file("garbage.jpg"), plain = dir.file("plain");
    writeFrame(small, tvtest::patternImage(120, 90), {});
    tvtest::writeFile(garbage, "not a photograph");
    tvtest::writeFile(plain, "a file, not a folder");
    std::filesystem::create_directories(dir.file("empty"));
    const std::string nope = dir.file("nope.jpg"), out = dir.file("out.tif");
    const struct Case {
        const char* name;
        std::vector<std::string> args;
        int exitCode;
        std::string line;
    } cases[] = {
        {"a missing input", {a, nope, "-o", out}, 3, "no such file or folder: " + nope},
        {"a missing input, too few left", {nope, "-o", out}, 2, "no such file or folder: " + nope},
        {"an input that is no image", {a, garbage, "-o", out}, 3,
         "cannot read " + garbage + ": it is damaged, or not an image"},
        {"a frame of another size", {a, small, "-o", out}, 3, small + " is 120 \u00D7 90, the first frame 160 \u00D7 120"},
        {"an output in no folder", {a, b, "-o", plain + "/out.tif"}, 4,
         "cannot write into the folder of " + plain + "/out.tif: Not a directory"},
        {"a depth map in no folder", {a, b, "-o", out, "-f", "--depth-map", plain + "/map.png"}, 4,
         "cannot write into the folder of " + plain + "/map.png: Not a directory"},
        {"aligned frames in no folder", {a, b, "-o", out, "-f", "--aligned", plain + "/frames"}, 4,
         "cannot write into the folder of " + plain + "/frames/aligned_001.tif: Not a directory"},
        {"a list that cannot be opened", {"@" + dir.file("list.txt"), "-o", out}, 2,
         "cannot open the list '" + dir.file("list.txt") + "'"},
        {"a folder without images", {dir.file("empty"), a, "-o", out}, 2,
         "the folder '" + dir.file("empty") + "' holds no image files"},
    };
    for (const Case& c : cases) {
        const auto r = runPeople(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find("tamrivolen: " + c.line + "\n"), std::string::npos) << c.name << ": " << r.err;
    }

    // Every reason a job reports about a file, in English with the file's name.
    const std::string path = "/photos/IMG_0008.JPG";
    for (const Reason reason :
         {Reason::OutputIsOwnStream, Reason::NoSuchInput, Reason::UnreadableInput, Reason::SizeMismatch,
          Reason::EmptyImage, Reason::TiffTooLarge, Reason::TiffWithMetadataTooLarge, Reason::OutputNotCreated,
          Reason::OutputDiskError, Reason::OutputNotReplaced, Reason::FormatLimit, Reason::EncoderFailed,
          Reason::SpoolNotCreated, Reason::SpoolNotWritable, Reason::SpoolDiskFull, Reason::SpoolFlushFailed,
          Reason::SpoolNotReadable, Reason::SpoolReadError, Reason::StripOpenFailed, Reason::StripReadFailed,
          Reason::InvalidList, Reason::OutputIsInput, Reason::FrameTooLarge, Reason::NotEnoughMemory,
          Reason::OutputAppeared}) {
        const std::string text = people::englishText(problemAt(reason, path));
        EXPECT_NE(text.find(path), std::string::npos) << text;
    }
    EXPECT_EQ(people::englishText(sizeMismatch("IMG_0008.JPG", 8, 4000, 3000, 6000, 4000)),
              "IMG_0008.JPG is 4000 \u00D7 3000, the first frame 6000 \u00D7 4000");
}

// Photo folders as they are: an earlier result among the frames, shots kept as raw and JPEG, a folder given
// twice, comments in a list, a file that cannot be read, an output that cannot be written. Each by its exit code,
// its first line and the files left.
TEST(PeopleCommand, PhotoFoldersAsTheyAre) {
    tvtest::ScratchDir dir;
    for (const char* format : {"jpeg", "dng"})
        ASSERT_EQ(tvtest::runProcess(SAMPLE_TOOL_BINARY, {"--out", dir.file(format), "--width", "200", "--height",
                                                          "150", "--frames", "3", "--format", format})
                      .exitCode,
                  0);
    const std::string g = dir.file("g"), h = dir.file("h"), pairs = dir.file("pairs"), broken = dir.file("broken");
    for (const std::string& folder : {g, h, pairs, broken}) std::filesystem::create_directories(folder);
    std::vector<std::string> jpegs, others;
    for (int k = 0; k < 3; ++k) {
        const std::string name = "frame_00" + std::to_string(k);
        jpegs.push_back(g + "/" + name + ".jpg");
        others.push_back(h + "/" + name + ".jpg");
        std::filesystem::copy_file(dir.file("jpeg/" + name + ".jpg"), jpegs.back());
        std::filesystem::copy_file(dir.file("jpeg/" + name + ".jpg"), others.back());
        std::filesystem::copy_file(dir.file("jpeg/" + name + ".jpg"), pairs + "/" + name + ".jpg");
        std::filesystem::copy_file(dir.file("dng/" + name + ".dng"), pairs + "/" + name + ".dng");
        std::filesystem::copy_file(dir.file("jpeg/" + name + ".jpg"), broken + "/" + name + ".jpg");
    }
    tvtest::writeFile(broken + "/frame_009.jpg", "");  // a card's file that was never finished
    tvtest::writeFile(dir.file("list.txt"), "# the sharp ones\n" + jpegs[0] + "\n  # " + jpegs[1] + "\n" + jpegs[2] + "\n");
    // A first result in the folder: a glob of the folder takes it along afterwards.
    ASSERT_EQ(runPeople({g, "-q", "-o", g + "/stacked.jpg"}).exitCode, 0);
    std::vector<std::string> glob = jpegs;
    glob.push_back(g + "/stacked.jpg");
    auto with = [](std::vector<std::string> args, std::vector<std::string> more) {
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    const struct Case {
        const char* name;
        std::vector<std::string> args;
        int exitCode;
        std::string first;
        std::string writes;  // the file the run leaves (empty: none)
        std::string last;    // a line that ends the run's report
    } cases[] = {
        // (the first line of a run, or of a failure its error line)
        {"a glob that takes an earlier result", with(glob, {"-o", g + "/stacked_v2.jpg"}), 0,
         "tamrivolen: left out stacked.jpg, a result of an earlier stack", g + "/stacked_v2.jpg", "from 3 frames"},
        {"the earlier result replaced", with(glob, {"-f", "-o", g + "/stacked.jpg"}), 0,
         "tamrivolen: left out stacked.jpg, a result of an earlier stack", g + "/stacked.jpg", "from 3 frames"},
        {"raw and JPEG pairs", {pairs, "-o", dir.file("pairs.tif")}, 0,
         "tamrivolen: 3 shots are kept as raw and JPEG: the raw files are taken (--prefer jpeg for the others)",
         dir.file("pairs.tif"), "from 3 frames"},
        {"raw and JPEG pairs, the JPEGs preferred", {pairs, "--prefer", "jpeg", "-o", dir.file("pairs.jpg")}, 0,
         "tamrivolen: 3 shots are kept as raw and JPEG: the JPEG files are taken (--prefer raw for the others)",
         dir.file("pairs.jpg"), "from 3 frames"},
        {"a folder given twice", {h, h, "-o", dir.file("twice.jpg")}, 0,
         "tamrivolen: " + others[0] + ", " + others[1] + " and " + others[2] + " are given twice; each is taken once",
         dir.file("twice.jpg"), "from 3 frames"},
        {"a list with comments", {"@" + dir.file("list.txt"), "-o", dir.file("list.jpg")}, 0, "Reading 2 frames (",
         dir.file("list.jpg"), "from 2 frames"},
        {"a folder's file that cannot be read", {broken, "-o", dir.file("broken.jpg")}, 0,
         "tamrivolen: " + broken + "/frame_009.jpg cannot be read; left out", dir.file("broken.jpg"), "from 3 frames"},
        {"a named file that cannot be read", {jpegs[0], broken + "/frame_009.jpg", "-o", dir.file("named.jpg")}, 3,
         "tamrivolen: cannot read " + broken + "/frame_009.jpg: it is damaged, or not an image", "", ""},
        {"an output no folder takes", {g, "-o", "/proc/stacked.jpg"}, 4,
         "tamrivolen: cannot write into the folder of /proc/stacked.jpg: No such file or directory", "", ""},
    };
    for (const Case& c : cases) {
        const auto before = tvtest::listDir(g);
        const auto r = runPeople(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.name << ": " << r.err;
        const std::string lines = "\n" + r.err;  // the first line said, or (a failure) the error line
        if (c.exitCode == 0)
            EXPECT_EQ(firstLine(r.err).substr(0, c.first.size()), c.first) << c.name << ": " << r.err;
        else
            EXPECT_NE(lines.find("\n" + c.first + "\n"), std::string::npos) << c.name << ": " << r.err;
        if (!c.writes.empty()) EXPECT_TRUE(tvtest::fileExists(c.writes)) << c.name;
        if (!c.last.empty()) EXPECT_NE(r.err.find(c.last), std::string::npos) << c.name << ": " << r.err;
        if (c.exitCode != 0) EXPECT_EQ(tvtest::listDir(g), before) << c.name;  // nothing new, no temporary file
    }
    // The earlier result is the stack of the same frames, not a stack that took itself in.
    EXPECT_TRUE(tvtest::readFile(g + "/stacked.jpg") == tvtest::readFile(g + "/stacked_v2.jpg"));
}

// A first frame of each format with a colour profile and EXIF: every output of the command carries them, and the
// engine's own TIFF carries the profile too.
TEST(PeopleCommand, FirstFrameOfAnyFormatGivesItsMetadataAndProfile) {
    tvtest::ScratchDir dir;
    const Image16 frame = tvtest::patternImage(64, 48, 3);
    const OutputMetadata camera = cameraFrame();
    writeFrame(dir.file("second.png"), tvtest::patternImage(64, 48, 4), {});
    for (const char* first : {"first.jpg", "first.png", "first.webp", "first.tif"})
        writeFrame(dir.file(first), frame, camera);
    // libheif's encoder carries a JPEG's profile and EXIF into the HEIF file, as a phone's does.
    ASSERT_EQ(tvtest::shell("heif-enc -q 90 -o '" + dir.file("first.heic") + "' '" + dir.file("first.jpg") + "'"), 0);
    for (const char* first : {"first.jpg", "first.png", "first.webp", "first.tif", "first.heic"}) {
        for (const char* output : {"out.jpg", "out.png", "out.tif", "out.webp"}) {
            const std::string out = dir.file(output);
            const auto r = runPeople({"-q", "--no-align", dir.file(first), dir.file("second.png"), "-o", out});
            ASSERT_EQ(r.exitCode, 0) << first << " -> " << output << ": " << r.err;
            EXPECT_EQ(tvtest::exiftoolValue(out, "Make"), "Test Camera Co") << first << " -> " << output;
            EXPECT_EQ(tvtest::exiftoolValue(out, "DateTimeOriginal"), "2026:01:02 03:04:05")
                << first << " -> " << output;
            const std::string icc = tvtest::exiftoolValue(out, "ICC_Profile", true);
            EXPECT_EQ(std::vector<uint8_t>(icc.begin(), icc.end()), camera.iccProfile) << first << " -> " << output;
            std::filesystem::remove(out);
        }
        const std::string engineOut = dir.file("engine.tif");
        const auto r = tvtest::runEngine({"--stack", "--align", "0", "--input", dir.file(first), "--input",
                                          dir.file("second.png"), "--output", engineOut});
        ASSERT_EQ(r.exitCode, 0) << first << ": " << r.err;
        const std::string icc = tvtest::exiftoolValue(engineOut, "ICC_Profile", true);
        EXPECT_EQ(std::vector<uint8_t>(icc.begin(), icc.end()), camera.iccProfile) << first << " (engine)";
    }
}

// Frames stored turned, with the EXIF orientation that tells a viewer so: the output's pixels stand upright and
// The first frame's position, description and keywords, as a camera or a cataloguing program leaves them, reach
// every output format that holds them (WebP holds no IPTC); the result's modification date is when it was made,
// its DateTimeOriginal the first frame's; a JPEG of quality 90 or more keeps its colour at full resolution; the
// depth map has one channel.
TEST(PeopleCommand, EveryTagOfTheFirstFrameReachesEveryFormat) {
    tvtest::ScratchDir dir;
    const OutputMetadata camera = cameraFrame();
    writeFrame(dir.file("second.jpg"), tvtest::patternImage(64, 48, 4), {});
    std::tm local{};
    const std::time_t made = 1767225600;  // the time the tests fix
    localtime_r(&made, &local);
    char madeText[32];
    std::strftime(madeText, sizeof madeText, "%Y:%m:%d %H:%M:%S", &local);
    for (const char* first : {"first.jpg", "first.tif"}) {
        writeFrame(dir.file(first), tvtest::patternImage(64, 48, 3), camera);
        ASSERT_EQ(tvtest::shell("exiftool -q -q -overwrite_original -IPTC:Keywords=bee -IPTC:Keywords=flower "
                                "'-ImageDescription=A bee on a flower' -GPSLatitude=47.5 -GPSLatitudeRef=N "
                                "-GPSLongitude=8.25 -GPSLongitudeRef=E '" + dir.file(first) + "'"),
                  0);
        for (const char* output : {"out.jpg", "out.png", "out.tif", "out.webp"}) {
            const std::string out = dir.file(output), map = dir.file(std::string("map_") + output);
            const auto r =
                runPeople({"-q", "-f", "--no-align", dir.file(first), dir.file("second.jpg"), "-o", out, "--depth-map", map});
            ASSERT_EQ(r.exitCode, 0) << first << " -> " << output << ": " << r.err;
            const std::string what = std::string(first) + " -> " + output;
            EXPECT_EQ(tvtest::exiftoolValue(out, "ImageDescription"), "A bee on a flower") << what;
            EXPECT_EQ(tvtest::exiftoolValue(out, "GPSPosition"), "47 deg 30' 0.00\" N, 8 deg 15' 0.00\" E") << what;
            EXPECT_EQ(tvtest::exiftoolValue(out, "Keywords"), std::string(output) == "out.webp" ? "" : "bee, flower")
                << what;
            EXPECT_EQ(tvtest::exiftoolValue(out, "DateTimeOriginal"), "2026:01:02 03:04:05") << what;
            EXPECT_EQ(tvtest::exiftoolValue(out, "ModifyDate"), madeText) << what;
            Image16 image;
            Problem problem;
            ASSERT_TRUE(loadImage(map, image, problem)) << problem;
            const std::string channels = std::string(output) == "out.webp" ? ""
                                         : std::string(output) == "out.jpg" ? tvtest::exiftoolValue(map, "ColorComponents")
                                         : std::string(output) == "out.png" ? tvtest::exiftoolValue(map, "ColorType")
                                                                            : tvtest::exiftoolValue(map, "SamplesPerPixel");
            if (!channels.empty()) EXPECT_TRUE(channels == "1" || channels == "Grayscale") << what << ": " << channels;
        }
    }
    for (const auto& [quality, sampling] : {std::pair{"95", "YCbCr4:4:4 (1 1)"}, std::pair{"80", "YCbCr4:2:0 (2 2)"}}) {
        const std::string out = dir.file(std::string("q") + quality + ".jpg");
        ASSERT_EQ(runPeople({"-q", "--no-align", "--quality", quality, dir.file("first.jpg"), dir.file("second.jpg"),
                             "-o", out})
                      .exitCode,
                  0);
        EXPECT_EQ(tvtest::exiftoolValue(out, "YCbCrSubSampling"), sampling) << quality;
    }
}

// say orientation 1 (or nothing), whatever the format, and the EXIF pixel dimensions are the output's.
TEST(PeopleCommand, TurnedFramesComeOutUpright) {
    tvtest::ScratchDir dir;
    Image16 stored = tvtest::constantImage(60, 40, 20000);
    for (int32_t y = 0; y < 10; ++y)
        for (int32_t x = 0; x < 10; ++x) stored.samples[(size_t(y) * 60 + x) * 3] = 60000;  // red top-left corner
    for (uint16_t orientation : {1, 3, 6, 8}) {
        OutputMetadata m = cameraFrame(orientation);
        m.exifEntries.push_back({40962, 3, 1, {60, 0}});
        const std::string a = dir.file("a.jpg"), b = dir.file("b.jpg");
        writeFrame(a, stored, m);
        writeFrame(b, stored, m);
        const Image16 upright = orientedUpright(stored, orientation);
        for (const char* output : {"out.png", "out.jpg"}) {
            const std::string out = dir.file(output);
            const auto r = runPeople({"-q", "-f", "--no-align", "-m", "max", a, b, "-o", out});
            ASSERT_EQ(r.exitCode, 0) << r.err;
            Image16 shown;
            Problem message;
            ASSERT_TRUE(loadImage(out, shown, message));
            ASSERT_EQ(shown.width, upright.width) << orientation << " " << output;
            ASSERT_EQ(shown.height, upright.height) << orientation << " " << output;
            // The red corner shows where it should, and nowhere else.
            const auto red = [](const Image16& img, int32_t x, int32_t y) {
                return img.samples[(size_t(y) * img.width + x) * 3];
            };
            int32_t cx = 5, cy = 5;
            for (int32_t x : {5, upright.width - 6})
                for (int32_t y : {5, upright.height - 6})
                    if (red(upright, x, y) > 50000) cx = x, cy = y;
            ASSERT_GT(red(upright, cx, cy), 50000);
            EXPECT_GT(red(shown, cx, cy), 50000) << orientation << " " << output;
            EXPECT_LT(red(shown, upright.width - 1 - cx, upright.height - 1 - cy), 30000)
                << orientation << " " << output;
            EXPECT_LT(red(shown, cx, upright.height - 1 - cy), 30000) << orientation << " " << output;
            const std::string said = tvtest::exiftoolValue(out, "Orientation#");
            EXPECT_TRUE(said.empty() || said == "1") << orientation << " " << output << ": " << said;
            EXPECT_EQ(tvtest::exiftoolValue(out, "ExifImageWidth"), std::to_string(upright.width)) << orientation;
        }
    }
}

// What a person sees on standard error: a bar redrawn in place on a terminal, plain lines in a pipe.
TEST(PeopleCommand, ProgressOnATerminalAndInAPipe) {
    tvtest::ScratchDir dir;
    ASSERT_EQ(tvtest::runProcess(SAMPLE_TOOL_BINARY,
                                 {"--out", dir.file("s"), "--width", "200", "--height", "150", "--frames", "4"})
                  .exitCode,
              0);
    const std::string out = dir.file("out.jpg");
    const auto piped = runPeople({dir.file("s/frame_000.tif"), dir.file("s/frame_001.tif"), dir.file("s/frame_002.tif"),
                                  dir.file("s/frame_003.tif"), "-o", out},
                                 [] {
                                     tvtest::ProcessOptions o;
                                     o.throughPipes = true;
                                     return o;
                                 }());
    ASSERT_EQ(piped.exitCode, 0) << piped.err;
    EXPECT_EQ(piped.out, "");
    EXPECT_EQ(piped.err.find('\r'), std::string::npos);
    for (const char* line : {"Reading 4 frames (", "\nAligning (", "\nFusing (", "\nWriting (", "\nWrote "})
        EXPECT_NE(piped.err.find(line), std::string::npos) << line << " in " << piped.err;
    EXPECT_NE(piped.err.find("\nWrote " + out + " ("), std::string::npos) << piped.err;
    // -v tells, after the frames, each stage's time.
    const auto verbose = runPeople({"-v", "-f", dir.file("s"), "-o", out});
    ASSERT_EQ(verbose.exitCode, 0) << verbose.err;
    EXPECT_TRUE(std::regex_search(verbose.err, std::regex("\nStages: reading and aligning [0-9.]+ s, fusing [0-9.]+ s, "
                                                          "writing [0-9.]+ s\n")))
        << verbose.err;

    // On a pseudo-terminal (script gives the command one): the bar is redrawn with carriage returns and cleared
    // before the last line.
    const std::string typescript = dir.file("typescript");
    std::string command = std::string(PEOPLE_BINARY) + " -f";
    for (int k = 0; k < 4; ++k) command += " " + dir.file("s/frame_00" + std::to_string(k) + ".tif");
    command += " -o " + out;
    ASSERT_EQ(tvtest::shell("script -qec '" + command + "' '" + typescript + "' </dev/null"), 0);
    const std::string screen = tvtest::readFile(typescript);
    EXPECT_NE(screen.find("\rAligning [#"), std::string::npos) << screen;
    EXPECT_NE(screen.find(" 4/4 "), std::string::npos) << screen;
    EXPECT_NE(screen.find("\r\x1b[KWrote "), std::string::npos) << screen;
}

// Ctrl-C while each writer writes: the job ends by the signal and leaves no output and no temporary file.
TEST(PeopleCommand, CancelledWhileWritingLeavesNothing) {
    tvtest::ScratchDir dir;
    const Image16 big = tvtest::patternImage(2400, 1600, 9);  // noise: every writer takes a moment
    Problem message;
    for (const char* name : {"a.tif", "b.tif"}) ASSERT_TRUE(writeTiff(dir.file(name), big, {}, message));
    std::filesystem::create_directories(dir.file("out"));
    for (const char* output : {"r.tif", "r.png", "r.jpg", "r.webp"}) {
        tvtest::CreationWatch watch(dir.file("out"));
        const pid_t child = ::fork();
        if (child == 0) {
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 2);
            const std::string out = dir.file("out/") + output;
            ::execl(PEOPLE_BINARY, PEOPLE_BINARY, "--no-align", "-m", "max", dir.file("a.tif").c_str(),
                    dir.file("b.tif").c_str(), "-o", out.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        const bool writing = watch.waitFor(std::string(".") + output + ".tv", 60000);
        ::kill(child, SIGINT);
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(writing) << output;
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << output;
        EXPECT_TRUE(tvtest::listDir(dir.file("out")).empty()) << output;
    }
    // Cancelled once the first aligned frame is written: the run's aligned frames go, and their folder when the run
    // made it; a folder that was there stays.
    std::filesystem::create_directories(dir.file("there"));
    for (const char* folder : {"made", "there"}) {
        const std::string frames = dir.file(folder);
        const pid_t child = ::fork();
        if (child == 0) {
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 2);
            ::execl(PEOPLE_BINARY, PEOPLE_BINARY, "--no-align", "-m", "max", "--aligned", frames.c_str(),
                    dir.file("a.tif").c_str(), dir.file("b.tif").c_str(), "-o", dir.file("out/r.tif").c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        bool written = false;
        for (int waited = 0; waited < 60000 && !written; ++waited) {
            written = tvtest::fileExists(frames + "/aligned_001.tif");
            if (!written) ::usleep(1000);
        }
        ::kill(child, SIGINT);
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(written) << folder;
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << folder;
        EXPECT_EQ(tvtest::fileExists(frames), std::string(folder) == "there") << folder;
        if (std::string(folder) == "there") EXPECT_TRUE(tvtest::listDir(frames).empty());
        EXPECT_TRUE(tvtest::listDir(dir.file("out")).empty()) << folder;
    }
}

// A stack whose sharp frame in each region is known: frame k has texture in the k-th third of the picture and is
// flat elsewhere. The depth map shows frame 0 black, frame 1 mid grey and frame 2 white there, in every focus
// mode.
TEST(PeopleCommand, DepthMapShowsTheSharpFrameOfEachRegion) {
    tvtest::ScratchDir dir;
    const int32_t w = 150, h = 60;
    std::vector<std::string> inputs;
    for (int k = 0; k < 3; ++k) {
        Image16 frame = tvtest::constantImage(w, h, 30000);
        const Image16 texture = tvtest::patternImage(w, h, 11 + k);
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = k * 50; x < k * 50 + 50; ++x)
                for (int c = 0; c < 3; ++c) {
                    const size_t i = (size_t(y) * w + x) * 3 + c;
                    frame.samples[i] = uint16_t(20000 + texture.samples[i] / 3);
                }
        inputs.push_back(dir.file("f" + std::to_string(k) + ".tif"));
        writeFrame(inputs.back(), frame, {}, 16);
    }
    for (const char* mode : {"pyramid", "depth_map", "weighted"}) {
        const std::string map = dir.file(std::string(mode) + ".png");
        std::vector<std::string> args = {"-q", "--no-align",        "-m", mode, "--depth-map", map,
                                         "-o", dir.file("out.tif"), "-f"};
        args.insert(args.end(), inputs.begin(), inputs.end());
        const auto r = runPeople(args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        Image16 shown;
        Problem message;
        ASSERT_TRUE(loadImage(map, shown, message));
        ASSERT_EQ(shown.width, w);
        for (int k = 0; k < 3; ++k) {
            const uint16_t expected = uint16_t(k * 65535 / 2 + (k == 1 ? 1 : 0));  // 32768 for the middle frame
            const size_t centre = (size_t(h / 2) * w + k * 50 + 25) * 3;
            EXPECT_EQ(shown.samples[centre], expected) << mode << " region " << k;
            EXPECT_EQ(shown.samples[centre + 1], expected) << mode << " region " << k;
        }
    }
}

// The aligned frames are the engine's own warp and cut of each frame onto the output's grid, bit for bit.
TEST(PeopleCommand, AlignedFramesAreTheJobsWarpAndCrop) {
    tvtest::ScratchDir dir;
    ASSERT_EQ(tvtest::runProcess(SAMPLE_TOOL_BINARY, {"--out", dir.file("s"), "--width", "240", "--height", "160",
                                                      "--frames", "3", "--shift", "6", "--rotate", "0.01"})
                  .exitCode,
              0);
    std::vector<std::string> inputs;
    for (int k = 0; k < 3; ++k) inputs.push_back(dir.file("s/frame_00" + std::to_string(k) + ".tif"));
    std::vector<std::string> args = {"-q", "--aligned", dir.file("aligned"), "-o", dir.file("out.tif")};
    args.insert(args.end(), inputs.begin(), inputs.end());
    const auto r = runPeople(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;

    std::ostringstream lines;
    const ProgressReporter reporter("", lines);
    FrameGeometry geometry;
    ASSERT_FALSE(alignVerified(inputs, AlignmentSettings{}, JobProgress{reporter, 3}, geometry, nullptr, ""));
    Image16 out;
    Problem message;
    ASSERT_TRUE(loadImage(dir.file("out.tif"), out, message));
    for (int32_t k = 0; k < 3; ++k) {
        Image16 frame, placed, written;
        ASSERT_TRUE(loadImage(inputs[k], frame, message));
        ASSERT_TRUE(placeDecoded(std::move(frame), placementOf(geometry, k), k).whole(placed, message));
        ASSERT_TRUE(loadImage(dir.file("aligned/aligned_00" + std::to_string(k + 1) + ".tif"), written, message));
        EXPECT_EQ(written.width, out.width);
        EXPECT_TRUE(tvtest::sameBits(written, placed)) << k;
    }
    EXPECT_EQ(tvtest::listDir(dir.file("aligned")).size(), 3u);

    // Only aligned, to a reference of one's choosing: the same frames as that alignment places them, and no result.
    std::vector<std::string> only = {"-q", "--align-only", dir.file("only"), "--reference", "1"};
    only.insert(only.end(), inputs.begin(), inputs.end());
    const auto o = runPeople(only);
    ASSERT_EQ(o.exitCode, 0) << o.err;
    AlignmentSettings first;
    first.reference = 0;
    FrameGeometry toFirst;
    ASSERT_FALSE(alignVerified(inputs, first, JobProgress{reporter, 3}, toFirst, nullptr, ""));
    EXPECT_EQ(toFirst.reference, 0);
    for (int32_t k = 0; k < 3; ++k) {
        Image16 frame, placed, written;
        ASSERT_TRUE(loadImage(inputs[k], frame, message));
        ASSERT_TRUE(placeDecoded(std::move(frame), placementOf(toFirst, k), k).whole(placed, message));
        ASSERT_TRUE(loadImage(dir.file("only/aligned_00" + std::to_string(k + 1) + ".tif"), written, message));
        EXPECT_TRUE(tvtest::sameBits(written, placed)) << k;
    }
    EXPECT_EQ(tvtest::listDir(dir.file("only")).size(), 3u);
    EXPECT_EQ(firstLine(runPeople({"--align-only", dir.file("x"), "--reference", "4", inputs[0], inputs[1], inputs[2]}).err),
              "tamrivolen: --reference 4: the stack has 3 frames");
}

// A frame of another scene is named and left out, and the result is the stack's without it; a file given twice
// is taken once; with fewer than two frames left there is no stack. -v tells what the alignment did per frame.
TEST(PeopleCommand, FramesThatDoNotBelongAreLeftOut) {
    tvtest::ScratchDir dir;
    const std::vector<std::string> stack = {"--width", "240", "--height", "160", "--frames", "6", "--shift", "6",
                                            "--rotate", "0.01", "--breathing", "0.01"};
    std::vector<std::string> withForeign = {"--out", dir.file("f"), "--foreign", "2"};
    withForeign.insert(withForeign.end(), stack.begin(), stack.end());
    ASSERT_EQ(tvtest::runProcess(SAMPLE_TOOL_BINARY, withForeign).exitCode, 0);
    const std::vector<std::string> frames = readInputList(dir.file("f/list.txt"));
    ASSERT_EQ(frames.size(), 7u);
    std::vector<std::string> belonging = frames;
    belonging.erase(belonging.begin() + 2);

    std::vector<std::string> args = {"-v", "-o", dir.file("with.tif")};
    args.insert(args.end(), frames.begin(), frames.end());
    args.push_back(frames[4]);  // the same file again
    const auto r = runPeople(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(firstLine(r.err), "tamrivolen: " + frames[4] + " is given twice; taken once");
    EXPECT_NE(r.err.find("tamrivolen: frame_002.tif does not match the other frames; left out\n"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(") from 6 frames in "), std::string::npos) << r.err;
    // One line per frame stacked, then the crop and the reference.
    std::istringstream lines(r.err);
    int frameLines = 0;
    for (std::string line; std::getline(lines, line);)
        if (line.find(" shift ") != std::string::npos) {
            ++frameLines;
            EXPECT_NE(line.find(" scale "), std::string::npos) << line;
            EXPECT_NE(line.find(" gain 1.000 1.000 1.000"), std::string::npos) << line;
            EXPECT_EQ(line.find("frame_002.tif"), std::string::npos) << line;
        }
    EXPECT_EQ(frameLines, 6);
    EXPECT_NE(r.err.find("\ncrop "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("; reference frame_004.tif\n"), std::string::npos) << r.err;

    std::vector<std::string> without = {"-q", "-o", dir.file("without.tif")};
    without.insert(without.end(), belonging.begin(), belonging.end());
    ASSERT_EQ(runPeople(without).exitCode, 0);
    EXPECT_TRUE(tvtest::readFile(dir.file("with.tif")) == tvtest::readFile(dir.file("without.tif")));

    // Three frames of three scenes: nothing is left to stack.
    ASSERT_EQ(tvtest::runProcess(SAMPLE_TOOL_BINARY, {"--out", dir.file("m"), "--scene", "microscope", "--width", "240",
                                                      "--height", "160", "--frames", "1"})
                  .exitCode,
              0);
    const auto none = runPeople({"-q", frames[2], frames[3], dir.file("m/frame_000.tif"), "-o", dir.file("none.tif")});
    EXPECT_EQ(none.exitCode, 3);
    EXPECT_NE(none.err.find("left out"), std::string::npos) << none.err;
    EXPECT_NE(none.err.find("tamrivolen: fewer than 2 frames are left to stack\n"), std::string::npos) << none.err;
    EXPECT_FALSE(tvtest::fileExists(dir.file("none.tif")));
}

// Frames darkened to 80 % and one tinted come out as the stack without the drift does, within 1 % in every block of
// 64 pixels; with --no-match the drift shows.
TEST(PeopleCommand, ExposureDriftIsMatched) {
    tvtest::ScratchDir dir;
    const std::vector<std::string> stack = {"--width", "320", "--height", "256", "--frames", "5", "--shift", "6",
                                            "--rotate", "0.01"};
    for (const bool drift : {false, true}) {
        std::vector<std::string> args = {"--out", dir.file(drift ? "drift" : "plain")};
        args.insert(args.end(), stack.begin(), stack.end());
        if (drift) args.insert(args.end(), {"--gain", "0:0.8,0.8,0.8", "--gain", "3:0.8,0.9,0.8"});
        ASSERT_EQ(tvtest::runProcess(SAMPLE_TOOL_BINARY, args).exitCode, 0);
    }
    ASSERT_EQ(runPeople({"-q", "@" + dir.file("plain/list.txt"), "-o", dir.file("plain.tif")}).exitCode, 0);
    ASSERT_EQ(runPeople({"-q", "@" + dir.file("drift/list.txt"), "-o", dir.file("matched.tif")}).exitCode, 0);
    ASSERT_EQ(runPeople({"-q", "--no-match", "@" + dir.file("drift/list.txt"), "-o", dir.file("unmatched.tif")}).exitCode,
              0);
    const auto level = tvtest::runProcess(SCORE_TOOL_BINARY, {"level", dir.file("plain.tif"), dir.file("matched.tif"),
                                                              dir.file("unmatched.tif")});
    ASSERT_EQ(level.exitCode, 0) << level.err;
    std::istringstream lines(level.out);
    std::string header, name;
    std::getline(lines, header);
    double mean, p1, p99, matchedWorst, unmatchedWorst;
    lines >> name >> mean >> p1 >> p99 >> matchedWorst >> name >> mean >> p1 >> p99 >> unmatchedWorst;
    EXPECT_LE(matchedWorst, 1.0);
    EXPECT_GE(unmatchedWorst, 5.0);
}
