// Both programs as a careless or hostile user drives them: an output spelt to lead onto an input or onto another
// output of the run, lists and paths no system call takes, a progress file that is the engine's own stream, small
// files that decode to hundreds of megapixels, two runs racing for one output. Whatever is given, no file is
// replaced that was not named as the output, nothing new is left on disk after a refusal, the engine's streams
// carry only protocol lines, and a small file never takes the machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "imageio/loader.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// Every file below the folder with its bytes, and every folder (as an empty string).
std::map<std::string, std::string> filesBelow(const std::string& root) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_symlink())
            files[entry.path().string()] = "-> " + fs::read_symlink(entry.path()).string();
        else
            files[entry.path().string()] = entry.is_directory() ? "" : tvtest::readFile(entry.path().string());
    }
    return files;
}

#if defined(TAMRIVOLEN_SANITIZED)
constexpr bool kPeakMeasured = false;  // the sanitizers' shadow memory takes resident pages of its own
#else
constexpr bool kPeakMeasured = true;
#endif

}  // namespace

TEST(HostileUse, NothingReplacedNothingLeftOnlyProtocolLines) {
    tvtest::ScratchDir dir;
    ASSERT_EQ(tvtest::runProcess(SAMPLE_TOOL_BINARY, {"--out", dir.file("s"), "--width", "160", "--height", "120",
                                                      "--frames", "3", "--format", "jpeg"})
                  .exitCode,
              0);
    const std::string a = dir.file("A.jpg"), b = dir.file("B.jpg"), c = dir.file("C.jpg");
    fs::rename(dir.file("s/frame_000.jpg"), a), fs::rename(dir.file("s/frame_001.jpg"), b);
    fs::rename(dir.file("s/frame_002.jpg"), c), fs::remove_all(dir.file("s"));
    ASSERT_EQ(tvtest::runProcess(BOMBS_TOOL_BINARY, {"--out", dir.file("bombs")}).exitCode, 0);
    fs::create_directories(dir.file("dir/x")), fs::create_directories(dir.file("al"));
    tvtest::writeFile(dir.file("dir/keep.jpg"), "keep me");
    fs::create_symlink("loop", dir.file("loop"));
    tvtest::writeFile(dir.file("nul.txt"), a + "\n" + b + std::string(1, '\0') + "\n" + c + "\n");
    tvtest::writeFile(dir.file("long.txt"), a + "\n" + std::string(5000, 'x') + "\n" + b + "\n");
    std::string many;  // 20000 frames whose last is missing: refused before the first is decoded
    for (int k = 0; k < 20000; ++k) many += (k % 2 ? a : b) + "\n";
    tvtest::writeFile(dir.file("many.txt"), many + dir.file("missing.jpg") + "\n");
    std::string deep = dir.file("");
    for (int k = 0; k < 2100; ++k) deep += "d/";
    deep += "x.jpg";
    const std::string out = dir.file("out.tif"), cut = std::string(deep, 0, 4096) + "…";
    const auto before = filesBelow(dir.path.string());

    const struct Case {
        const char* name;
        bool engine;
        std::vector<std::string> args;
        int exitCode;
        std::string firstErrorLine;
    } cases[] = {
        {"output through a missing folder and .. onto an input", false,
         {a, b, c, "-o", dir.file("dir/nosuch/../../B.jpg")}, 2,
         "tamrivolen: " + dir.file("dir/nosuch/../../B.jpg") + " is one of the inputs; name another file"},
        {"existing file through a folder and ..", false, {a, b, c, "-o", dir.file("dir/x/../keep.jpg")}, 2,
         "tamrivolen: " + dir.file("dir/x/../keep.jpg") + " exists; give -f to replace it"},
        {"... with -f it is still not an input", false, {a, b, c, "-f", "-o", dir.file("x/../B.jpg")}, 2,
         "tamrivolen: " + dir.file("x/../B.jpg") + " is one of the inputs; name another file"},
        {"depth map onto the result", false, {a, b, c, "-o", out, "--depth-map", dir.file("./out.tif")}, 2,
         "tamrivolen: " + dir.file("./out.tif") +
             " would be written twice (as the result, as the depth map); name another file"},
        {"result onto an aligned frame", false, {a, b, c, "-o", dir.file("al/aligned_002.tif"), "--aligned",
                                                 dir.file("al")}, 2,
         "tamrivolen: " + dir.file("al/aligned_002.tif") +
             " would be written twice (as the result, as an aligned frame); name another file"},
        {"a list with a NUL byte", false, {"@" + dir.file("nul.txt"), "-o", out}, 2,
         "tamrivolen: the list '" + dir.file("nul.txt") + "' is no list of paths: line 2 holds a NUL byte"},
        {"an endless list", false, {"@/dev/zero", "-o", out}, 2,
         "tamrivolen: the list '/dev/zero' is no list of paths: line 1 holds a NUL byte"},
        {"a loop of links", false, {a, dir.file("loop"), "-o", out}, 3,
         "tamrivolen: cannot read " + dir.file("loop") + ": it is damaged, or not an image"},
        {"a path longer than the system takes", false, {a, deep, "-o", out}, 3,
         "tamrivolen: cannot read " + cut + ": it is damaged, or not an image"},
        {"a failed job in folders still to be made", false,
         {a, dir.file("bombs/png_16384x16384.png"), "-o", dir.file("new/er/out.tif")}, 3,
         "tamrivolen: " + dir.file("bombs/png_16384x16384.png") +
             " is 16384 × 16384 (268 MP), more than 250 MP a frame; --max-megapixels 269 takes it"},
        {"engine: output through .. onto an input", true,
         {"--stack", "--input", a, "--input", b, "--output", dir.file("al/../A.jpg")}, 2,
         "ERROR|INVALID_ARGS|输出文件不能是输入照片之一（会覆盖原照片）：" + dir.file("al/../A.jpg")},
        {"engine: a list with a NUL byte", true, {"--stack", "--input-list", dir.file("nul.txt"), "--output", out},
         2, "ERROR|INVALID_ARGS|输入照片列表第 2 行无效（过长、含空字符或列表过大）：" + dir.file("nul.txt")},
        {"engine: a line longer than a path", true,
         {"--stack", "--input-list", dir.file("long.txt"), "--output", out}, 2,
         "ERROR|INVALID_ARGS|输入照片列表第 2 行无效（过长、含空字符或列表过大）：" + dir.file("long.txt")},
        {"engine: an endless list", true, {"--stack", "--input-list", "/dev/urandom", "--output", out}, 2, ""},
        {"engine: 20000 frames, the last missing", true,
         {"--stack", "--input-list", dir.file("many.txt"), "--output", out}, 3,
         "ERROR|IO_READ|图像文件不存在：" + dir.file("missing.jpg")},
        {"engine: a path longer than the system takes", true,
         {"--stack", "--input", a, "--input", deep, "--output", out}, 3, "ERROR|IO_READ|无法读取图像文件：" + cut},
    };
    for (const Case& k : cases) {
        tvtest::ProcessOptions options;
        options.throughPipes = true;
        options.secondsAllowed = 120;
        const auto r = tvtest::runProcess(k.engine ? ENGINE_BINARY : PEOPLE_BINARY, k.args, options);
        EXPECT_EQ(r.exitCode, k.exitCode) << k.name << ": " << r.err;
        // The engine's one error line; the command's first line of its own (after any progress).
        const size_t at = k.engine ? 0 : std::min(r.err.find("tamrivolen: "), r.err.size());
        const std::string first = r.err.substr(at, r.err.find('\n', at) - at);
        if (k.firstErrorLine.empty())
            EXPECT_EQ(first.rfind("ERROR|INVALID_ARGS|输入照片列表第 ", 0), 0u) << k.name << ": " << first;
        else
            EXPECT_EQ(first, k.firstErrorLine) << k.name;
        if (k.engine) {
            EXPECT_TRUE(tvtest::onlyProtocolLines(r.out, {"PROGRESS|INIT|"})) << k.name << ": " << r.out;
            EXPECT_TRUE(tvtest::onlyProtocolLines(r.err, {"ERROR|"})) << k.name;
        }
        EXPECT_TRUE(filesBelow(dir.path.string()) == before) << k.name << ": a file was changed, made or left";
    }

    // Small files that decode to real pixels, hundreds of megapixels: each refused, by both programs, before it is
    // decoded, in little memory.
    for (const auto& entry : fs::directory_iterator(dir.file("bombs"))) {
        const std::string bomb = entry.path().string();
        for (const bool engine : {false, true}) {
            tvtest::ProcessOptions options;
            options.throughPipes = true;
            options.secondsAllowed = 120;
            if (kPeakMeasured) options.addressSpaceLimit = uint64_t(8) << 30;  // so that a fault cannot take the machine
            const std::vector<std::string> args =
                engine ? std::vector<std::string>{"--stack", "--input", a, "--input", bomb, "--output", out}
                       : std::vector<std::string>{"-q", a, bomb, "-o", out};
            const auto r = tvtest::runProcess(engine ? ENGINE_BINARY : PEOPLE_BINARY, args, options);
            EXPECT_EQ(r.exitCode, 3) << bomb << ": " << r.err;
            if (engine)
                EXPECT_EQ(r.err, "ERROR|IO_READ|无法读取图像文件：" + bomb + "\n");
            else
                EXPECT_NE(r.err.find(bomb), std::string::npos) << r.err;  // too large, or more than its data holds
            if (kPeakMeasured) EXPECT_LT(r.peakKiB, 100 * 1024) << bomb << (engine ? " (engine)" : "");
        }
    }
    EXPECT_TRUE(filesBelow(dir.path.string()) == before) << "a bomb left something";

    // A progress file that is the engine's own standard output (a file, as a front end may have it) or error: the
    // protocol's lines stay whole, nothing else reaches either stream.
    for (const std::string stream : {"/dev/stdout", "/dev/stderr"}) {
        tvtest::ProcessOptions options;
        options.stdoutPath = dir.file("engine_out.txt");
        const auto r = tvtest::runProcess(
            ENGINE_BINARY, {"--stack", "--input", a, "--input", b, "--output", out, "--progress-file", stream}, options);
        EXPECT_EQ(r.exitCode, 0) << stream << ": " << r.err;
        EXPECT_TRUE(tvtest::onlyProtocolLines(r.out, {"PROGRESS|", "STACK_SUCCESS|"})) << stream << ": " << r.out;
        EXPECT_EQ(r.out.find('\0'), std::string::npos) << stream;
        EXPECT_EQ(r.out.rfind("PROGRESS|INIT|", 0), 0u) << stream << ": the first lines were cut";
        EXPECT_EQ(r.err, "") << stream;
        fs::remove(out), fs::remove(dir.file("engine_out.txt"));
    }
    EXPECT_TRUE(filesBelow(dir.path.string()) == before);

    // Two runs without -f racing for one output: one writes it, the other finds it there (before or after its
    // work) and keeps it.
    int codes[2] = {-1, -1};
    std::thread runs[2];
    for (int k = 0; k < 2; ++k)
        runs[k] = std::thread([&, k] { codes[k] = tvtest::runProcess(PEOPLE_BINARY, {"-q", a, b, c, "-o", out}).exitCode; });
    for (auto& run : runs) run.join();
    std::sort(codes, codes + 2);
    EXPECT_EQ(codes[0], 0);
    EXPECT_TRUE(codes[1] == 2 || codes[1] == 4) << codes[1];
    tv::Image16 image;
    tv::Problem problem;
    EXPECT_TRUE(tv::loadImage(out, image, problem)) << problem;
    fs::remove(out);
    EXPECT_TRUE(filesBelow(dir.path.string()) == before) << "a run left something";
}
