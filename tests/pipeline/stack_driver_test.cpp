// End-to-end stacking runs of the engine binary: progress sequences, statistic results from real files,
// failure lines and exit codes, and clean-up of temporary files on failure and on cancellation.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include "align/motion.h"
#include "base/parallel_rows.h"
#include "base/process_settings.h"
#include "fusion/statistic.h"
#include "imageio/loader.h"
#include "imageio/metadata.h"
#include "imageio/tiff_builder.h"
#include "imageio/tiff_reader.h"
#include "imageio/tiff_writer.h"
#include "pipeline/stack_driver.h"
#include "test_support.h"

using namespace tv;

namespace {

// Repeats the list over the samples, three to a pixel: {1, 2, 3} gives each pixel the same colour
// and {10} a flat frame. The list must not be empty, because its length is the divisor.
Image16 frameOf(int32_t w, int32_t h, std::vector<uint16_t> rgb) {
    Image16 img;
    img.reset(w, h);
    for (size_t i = 0; i < img.samples.size(); ++i) img.samples[i] = rgb[i % rgb.size()];
    return img;
}

// The time differs from run to run, so "|123ms" before a line break becomes "|Tms". Requiring the
// line break keeps similar text inside a path from being replaced.
std::string maskElapsed(const std::string& out) {
    return std::regex_replace(out, std::regex("\\|[0-9]+ms\\n"), "|Tms\n");
}

// Returns the paths in frame order, which the tests rely on when they name a frame by its number
// in an expected error.
std::vector<std::string> writeFrames(const tvtest::ScratchDir& dir, const std::vector<Image16>& frames) {
    std::vector<std::string> paths;
    for (size_t k = 0; k < frames.size(); ++k) {
        paths.push_back(dir.file("f" + std::to_string(k) + ".tif"));
        Problem message;
        EXPECT_TRUE(writeTiff(paths.back(), frames[k], OutputMetadata{}, message));
    }
    return paths;
}

// Alignment is off, so frames are fused as they lie and the result keeps their size; expected
// samples can then be worked out position by position.
std::vector<std::string> stackArgs(const std::vector<std::string>& inputs, const std::string& output,
                                   const std::string& mode) {
    std::vector<std::string> args = {"--stack", "--align", "0", "--mode", mode, "--output", output};
    for (auto& p : inputs) args.insert(args.end(), {"--input", p});
    return args;
}

}  // namespace

// The fusion percentages fit 44 + 44 * k / n: 66 after the first of two frames, 88 after the
// second.
TEST(StackDriver, ProgressSequenceTwoFrames) {
    tvtest::ScratchDir dir;
    const auto inputs = writeFrames(dir, {frameOf(3, 2, {1, 2, 3}), frameOf(3, 2, {3, 4, 5})});
    const std::string out = dir.file("out.tif");
    auto args = stackArgs(inputs, out, "mean");
    // The progress file lies in the scratch directory too, so it counts in the listing at the end.
    args.insert(args.end(), {"--progress-file", dir.file("progress.txt")});
    const auto r = tvtest::runEngine(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(maskElapsed(r.out),
              "PROGRESS|INIT|2|正在读取照片数据…\n"
              "PROGRESS|ALIGN|42|正在准备合成…\n"
              "PROGRESS|FUSE|66|正在合成照片 (1/2)…\n"
              "PROGRESS|FUSE|88|正在合成照片 (2/2)…\n"
              "PROGRESS|WRITE|92|正在保存合成文件…\n"
              "PROGRESS|DONE|100|合成完成！\n"
              "STACK_SUCCESS|" +
                  out + "|3x2|Tms\n");
    // Each report replaces the file's content, so only the last one is left, without the PROGRESS
    // prefix.
    EXPECT_EQ(tvtest::readFile(dir.file("progress.txt")), "DONE|100|合成完成！\n");
    Image16 result;
    ASSERT_TRUE(readTiff(out, result));
    // Means of 1 and 3, 2 and 4, 3 and 5. Distinct values per channel would reveal swapped
    // channels.
    EXPECT_EQ(result.samples, frameOf(3, 2, {2, 3, 4}).samples);
    EXPECT_EQ(tvtest::listDir(dir.path.string()).size(), 4u);  // two inputs, output, progress file
}

TEST(StackDriver, ProgressFiveFramesAndHandValues) {
    tvtest::ScratchDir dir;
    const auto inputs = writeFrames(dir, {frameOf(2, 2, {10}), frameOf(2, 2, {20}), frameOf(2, 2, {41}),
                                          frameOf(2, 2, {30}), frameOf(2, 2, {65535})});
    // Worked by hand: 10, 20, 30, 41 have the median (20 + 30) / 2 = 25, and adding 65535 moves it
    // to 30. The five values sum to 65636, more than 16 bits hold, and 65636 / 5 = 13127.2 rounds
    // to 13127.
    struct Case {
        const char* mode;
        size_t frames;
        uint16_t value;
    } cases[] = {{"median", 4, 25}, {"median", 5, 30}, {"mean", 5, 13127}, {"max", 4, 41}, {"min", 5, 10}};
    for (const auto& c : cases) {
        const std::string out = dir.file(std::string("r_") + c.mode + ".tif");
        // Takes the first c.frames inputs, so 65535 takes part only in the runs with five. Both
        // median runs write the same output name, the second over the first.
        const auto r = tvtest::runEngine(stackArgs({inputs.begin(), inputs.begin() + c.frames}, out, c.mode));
        ASSERT_EQ(r.exitCode, 0) << r.err;
        Image16 result;
        ASSERT_TRUE(readTiff(out, result));
        // 2 x 2 pixels of three samples make 12.
        EXPECT_EQ(result.samples, SampleBuffer(12, c.value)) << c.mode << " " << c.frames;
        // The step is now 44 / 5 = 8.8: 52.8, 61.6, 70.4, 79.2 and 88 round to the numbers below,
        // the same for median, mean and min.
        if (c.frames == 5) {
            EXPECT_NE(r.out.find("FUSE|53|正在合成照片 (1/5)…\nPROGRESS|FUSE|62|正在合成照片 (2/5)…\n"
                                 "PROGRESS|FUSE|70|正在合成照片 (3/5)…\nPROGRESS|FUSE|79|正在合成照片 (4/5)…\n"
                                 "PROGRESS|FUSE|88|正在合成照片 (5/5)…\nPROGRESS|WRITE|92|"),
                      std::string::npos)
                << r.out;
        }
    }
}

TEST(StackDriver, StatisticsFromEveryInputFormat) {
    tvtest::ScratchDir dir;
    ASSERT_EQ(tvtest::shell(std::string(SAMPLE_TOOL_BINARY) + " --out '" + dir.file("t16") +
                            "' --width 61 --height 37 --frames 4 --format tiff16"),
              0);
    ASSERT_EQ(tvtest::shell(std::string(SAMPLE_TOOL_BINARY) + " --out '" + dir.file("t8") +
                            "' --width 61 --height 37 --frames 4 --format tiff8"),
              0);
    ASSERT_EQ(tvtest::shell(std::string(SAMPLE_TOOL_BINARY) + " --out '" + dir.file("png") +
                            "' --width 61 --height 37 --frames 4 --format png"),
              0);
    struct Format {
        const char* name;
        std::string pattern;
    } formats[] = {{"tiff16", dir.file("t16/frame_00%d.tif")},
                   {"tiff8", dir.file("t8/frame_00%d.tif")},
                   {"png", dir.file("png/frame_00%d.png")}};
    // Frames are decoded here with the same loader library, so the comparison tests the fusion and
    // the TIFF output and not the decoding of each format.
    for (const auto& f : formats) {
        std::vector<std::string> inputs;
        std::vector<Image16> frames;
        for (int k = 0; k < 4; ++k) {
            char path[512];
            std::snprintf(path, sizeof path, f.pattern.c_str(), k);
            inputs.push_back(path);
            Image16 img;
            Problem message;
            ASSERT_TRUE(loadImage(path, img, message)) << message;
            frames.push_back(img);
        }
        for (const char* mode : {"mean", "max", "min", "median"}) {
            const std::string out = dir.file(std::string("o_") + f.name + mode + ".tif");
            const auto r = tvtest::runEngine(stackArgs(inputs, out, mode));
            ASSERT_EQ(r.exitCode, 0) << f.name << " " << mode << " " << r.err;
            Image16 result;
            ASSERT_TRUE(readTiff(out, result));
            ASSERT_EQ(result.samples.size(), frames[0].samples.size());
            for (size_t i = 0; i < result.samples.size(); ++i) {
                std::vector<uint16_t> v;
                uint64_t sum = 0;
                for (auto& fr : frames) v.push_back(fr.samples[i]), sum += fr.samples[i];
                uint16_t want;
                // Adding 2 before dividing by 4 rounds to nearest with halves up: a sum of 10 is
                // 2.5 and gives 3, a sum of 9 gives 2.
                if (std::string(mode) == "mean")
                    want = uint16_t((sum + 2) / 4);
                else if (std::string(mode) == "max")
                    want = *std::max_element(v.begin(), v.end());
                else if (std::string(mode) == "min")
                    want = *std::min_element(v.begin(), v.end());
                else {
                    // With four values the median is the mean of the second and third, again with
                    // halves up: 20 and 25 give (20 + 25 + 1) >> 1 = 23.
                    std::sort(v.begin(), v.end());
                    want = uint16_t((uint32_t(v[1]) + v[2] + 1) >> 1);
                }
                ASSERT_EQ(result.samples[i], want) << f.name << " " << mode << " sample " << i;
            }
        }
    }
}

TEST(StackDriver, JpegFramesStack) {
    tvtest::ScratchDir dir;
    std::vector<std::string> inputs;
    for (int k = 0; k < 3; ++k) {
        const std::string ppm = dir.file("f" + std::to_string(k) + ".ppm");
        std::string body = "P6\n8 6\n255\n";
        // The bytes wrap at 256, so the frames change rank from sample to sample. At i = 0 they
        // are 0, 50, 100 and the middle frame is the median; at i = 12 they are 156, 206, 0 and
        // the first frame is.
        for (int i = 0; i < 8 * 6 * 3; ++i) body.push_back(char((i * 13 + k * 50) % 256));
        tvtest::writeFile(ppm, body);
        inputs.push_back(dir.file("f" + std::to_string(k) + ".jpg"));
        ASSERT_EQ(tvtest::shell("cjpeg -quality 95 -outfile '" + inputs.back() + "' '" + ppm + "'"), 0);
    }
    // JPEG loses detail, so the expected values come from the decoded files and not from the bytes
    // written above.
    std::vector<Image16> frames;
    for (auto& p : inputs) {
        Image16 img;
        Problem message;
        ASSERT_TRUE(loadImage(p, img, message));
        frames.push_back(img);
    }
    const auto r = tvtest::runEngine(stackArgs(inputs, dir.file("o.tif"), "median"));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    Image16 result;
    ASSERT_TRUE(readTiff(dir.file("o.tif"), result));
    for (size_t i = 0; i < result.samples.size(); ++i) {
        std::vector<uint16_t> v = {frames[0].samples[i], frames[1].samples[i], frames[2].samples[i]};
        std::sort(v.begin(), v.end());
        ASSERT_EQ(result.samples[i], v[1]) << i;
    }
    OutputMetadata m;
    captureMetadata(dir.file("o.tif"), m);
    EXPECT_EQ(m.software, OutputMetadata{}.software);  // a JPEG first input carries nothing
}

TEST(StackDriver, FailuresReportAndLeaveNoOutput) {
    tvtest::ScratchDir dir;
    // Sets up the first two of six files; other.tif, garbage.tif, plain and cut.tif follow. The
    // listing after each case must still count six.
    const auto good = writeFrames(dir, {frameOf(4, 3, {1}), frameOf(4, 3, {2})});
    Image16 other = frameOf(5, 3, {3});
    Problem message;
    ASSERT_TRUE(writeTiff(dir.file("other.tif"), other, OutputMetadata{}, message));
    tvtest::writeFile(dir.file("garbage.tif"), "this is not an image at all");
    tvtest::writeFile(dir.file("plain"), "x");
    // An uncompressed frame that ends inside its pixels (a frame mean, max and min would otherwise read in bands).
    const std::string whole = tvtest::readFile(good[1]);
    // Seven bytes are more than one 6-byte pixel, so the last pixel is certainly incomplete.
    tvtest::writeFile(dir.file("cut.tif"), whole.substr(0, whole.size() - 7));
    const std::string out = dir.file("out.tif");
    const std::string mismatch =
        "ERROR|DIMENSION_MISMATCH|第 2 张照片尺寸与首张照片不一致（需来自同一场景同尺寸序列）。\n";
    // Input problems exit with 3, the output problem with 4. The size mismatch runs under median
    // and under mean, because the two read their frames differently and must still give the same
    // line.
    struct Case {
        const char* name;
        std::vector<std::string> inputs;
        std::string output;
        std::string mode;
        std::string err;
        int code;
    } cases[] = {
        {"missing second input",
         {good[0], dir.file("none.tif")},
         out,
         "mean",
         "ERROR|IO_READ|图像文件不存在：" + dir.file("none.tif") + "\n",
         3},
        {"missing first input",
         {dir.file("none.tif"), good[0]},
         out,
         "median",
         "ERROR|IO_READ|图像文件不存在：" + dir.file("none.tif") + "\n",
         3},
        {"unreadable",
         {good[0], dir.file("garbage.tif")},
         out,
         "max",
         "ERROR|IO_READ|无法读取图像文件：" + dir.file("garbage.tif") + "\n",
         3},
        {"size mismatch, frame decoded", {good[0], dir.file("other.tif"), good[1]}, out, "median", mismatch, 3},
        {"size mismatch, frame read in bands", {good[0], dir.file("other.tif"), good[1]}, out, "mean", mismatch, 3},
        {"pixels cut short",
         {good[0], dir.file("cut.tif")},
         out,
         "min",
         "ERROR|IO_READ|无法读取图像文件：" + dir.file("cut.tif") + "\n",
         3},
        {"output below a file", good, dir.file("plain") + "/out.tif", "min",
         "ERROR|IO_WRITE|无法创建输出 TIFF 文件：" + dir.file("plain") + "/out.tif\n", 4},
    };
    for (const auto& c : cases) {
        const auto r = tvtest::runEngine(stackArgs(c.inputs, c.output, c.mode));
        EXPECT_EQ(r.exitCode, c.code) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
        // A failed job may print progress before it stops, but neither the final report nor the
        // success line.
        EXPECT_EQ(r.out.find("DONE"), std::string::npos) << c.name;
        EXPECT_EQ(r.out.find("STACK_SUCCESS"), std::string::npos) << c.name;
        EXPECT_FALSE(tvtest::fileExists(out)) << c.name;
        // A leftover would also be seen under a temporary name, which the check for the output
        // path alone would miss.
        EXPECT_EQ(tvtest::listDir(dir.path.string()).size(), 6u) << c.name;  // nothing left behind
    }
}

// The second input carries default metadata, so a result that took it from the wrong frame would
// lack the maker and the model.
TEST(StackDriver, MetadataOfFirstInputCarried) {
    tvtest::ScratchDir dir;
    OutputMetadata m;
    m.make = "Maker";
    m.model = "M1";
    m.exifEntries = {{33434, 5, 1, {1, 0, 0, 0, 125, 0, 0, 0}}};
    Problem message;
    ASSERT_TRUE(writeTiff(dir.file("a.tif"), frameOf(3, 3, {5}), m, message));
    ASSERT_TRUE(writeTiff(dir.file("b.tif"), frameOf(3, 3, {7}), OutputMetadata{}, message));
    const auto r = tvtest::runEngine(stackArgs({dir.file("a.tif"), dir.file("b.tif")}, dir.file("o.tif"), "max"));
    ASSERT_EQ(r.exitCode, 0);
    OutputMetadata back;
    captureMetadata(dir.file("o.tif"), back);
    EXPECT_EQ(back.make, "Maker");
    EXPECT_EQ(back.model, "M1");
    ASSERT_EQ(back.exifEntries.size(), 1u);
    // Compares the raw value bytes, which have been written, read by the engine, written again and
    // read back by now.
    EXPECT_EQ(back.exifEntries[0].value, m.exifEntries[0].value);
}

TEST(StackDriver, TerminationAndKillLeaveNoSpool) {
    // Ten inputs of 90 MB exceed the median's memory budget; the one-value BitsPerSample keeps them from the
    // strip-wise path, so the spool opens before the first frame.
    tvtest::ScratchDir dir;
    const Image16 big = frameOf(5000, 3000, {100, 200, 300});
    // One file is passed ten times: the engine has ten inputs to account for, 900 MB in all, and
    // the disk holds just 90 MB.
    tvtest::writeFile(dir.file("big.tif"), tvtest::notIndexableTiff(big));
    std::vector<std::string> args = {"--stack", "--align", "0", "--mode", "median", "--output", dir.file("o.tif")};
    for (int k = 0; k < 10; ++k) args.insert(args.end(), {"--input", dir.file("big.tif")});
    // Even a kill that no handler sees leaves no spool: its name is gone as soon as it is open.
    for (const int signal : {SIGTERM, SIGKILL}) {
        // Must be in place before the fork. The spool's name exists only for a moment, so looking
        // at the directory afterwards would not find it.
        tvtest::CreationWatch watch(dir.path.string());
        const pid_t pid = fork();
        if (pid == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            // The pointers borrow the strings in args, which stay alive until execv replaces the
            // process. execv also needs the closing null pointer.
            std::vector<char*> argv = {const_cast<char*>(ENGINE_BINARY)};
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(ENGINE_BINARY, argv.data());
            // Reached only if execv fails. _exit ends the child without running the test program's
            // exit handlers or flushing its buffers a second time, and the parent then sees a
            // normal exit where it expects a signal.
            _exit(127);
        }
        // up to a minute: sanitizer builds under load are slow
        const bool sawSpool = watch.waitFor("tamrivolen_median_spool_", 60000);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // while it writes the spool
        kill(pid, signal);
        int status = 0;
        // Waits for the process to be gone before the directory is listed, so the listing cannot
        // catch it halfway through.
        waitpid(pid, &status, 0);
        EXPECT_TRUE(sawSpool) << signal;
        // Termination must also end the engine by the signal itself, not by an exit code from a
        // handler, so a caller can tell a cancelled job from a failed one.
        EXPECT_TRUE(WIFSIGNALED(status)) << signal;
        EXPECT_EQ(WTERMSIG(status), signal);
        EXPECT_EQ(tvtest::listDir(dir.path.string()), std::vector<std::string>{"big.tif"}) << signal;
    }
}

// Checks that each focus mode finishes, keeps the 120 x 80 size and writes a readable TIFF; the
// picture itself is not judged here.
TEST(StackDriver, FocusModesEndToEnd) {
    tvtest::ScratchDir dir;
    ASSERT_EQ(tvtest::shell(std::string(SAMPLE_TOOL_BINARY) + " --out '" + dir.path.string() +
                            "' --width 120 --height 80 --frames 4 --format png"),
              0);
    for (const char* mode : {"pyramid", "depth_map", "weighted", "selective"}) {
        const std::string out = dir.file(std::string("r_") + mode + ".tif");
        const auto r = tvtest::runEngine({"--stack", "--mode", mode, "--align", "0", "--smooth", "6", "--input-list",
                                          dir.file("list.txt"), "--output", out});
        EXPECT_EQ(r.exitCode, 0) << mode << r.err;
        EXPECT_NE(r.out.find("STACK_SUCCESS|" + out + "|120x80|"), std::string::npos) << mode;
        Image16 img;
        EXPECT_TRUE(readTiff(out, img)) << mode;
    }
}

TEST(StackDriver, MemoryExhaustionReported) {
#if defined(TAMRIVOLEN_SANITIZED)
    GTEST_SKIP() << "an address-space limit cannot be combined with the sanitizer's shadow memory";
#else
    // The mean of two 5000 x 3000 frames needs 360 MB of sums; the process may map only 256 MB.
    tvtest::ScratchDir dir;
    // 45 million samples at 8 bytes each are the 360 MB of sums. The same file serves as both
    // inputs.
    const Image16 big = frameOf(5000, 3000, {1});
    Problem message;
    ASSERT_TRUE(writeTiff(dir.file("a.tif"), big, OutputMetadata{}, message));
    const std::string out = dir.file("out.tif"), err = dir.file("err.txt");
    // The limits are set in a child so that they do not bind the test process; they survive the
    // exec and apply to the engine.
    const pid_t pid = fork();
    if (pid == 0) {
        // Two processors at most, so that the row threads' stacks fit in the address space on any machine and the
        // sums are what runs out.
        cpu_set_t allowed, two;
        // Takes the first two processors that this process may use instead of numbers 0 and 1,
        // which a container may not allow.
        CPU_ZERO(&two);
        if (sched_getaffinity(0, sizeof allowed, &allowed) == 0)
            for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < 2; ++cpu)
                if (CPU_ISSET(cpu, &allowed)) CPU_SET(cpu, &two), ++kept;
        sched_setaffinity(0, sizeof two, &two);
        rlimit limit{256u << 20, 256u << 20};
        setrlimit(RLIMIT_AS, &limit);
        // The error line goes to a file because the parent reads it only after the child has
        // ended.
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(e, 2);
        execl(ENGINE_BINARY, ENGINE_BINARY, "--stack", "--align", "0", "--mode", "mean", "--input",
              dir.file("a.tif").c_str(), "--input", dir.file("a.tif").c_str(), "--output", out.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // 3 is the exit code for running out of memory; a failed exec would give 127.
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_EQ(tvtest::readFile(err),
              "ERROR|OUT_OF_MEMORY|"
              "系统可用内存不足，无法完成当前批次合成，请关闭其他占用内存的程序或减少单次合成张数后重试。\n");
    EXPECT_FALSE(tvtest::fileExists(out));
#endif
}

namespace {

// PSNR (dB) of image against the part of truth that starts at (ox, oy), a border of the image left out, on
// every step-th row and column.
double psnrAt(const Image16& truth, const Image16& image, int32_t ox, int32_t oy, int32_t border, int32_t step = 1) {
    // 20 * log10(65535 / rms error): an error of 655.35 on each sample gives 40 dB, and an error
    // ten times smaller gives 20 dB more.
    double sum = 0;
    size_t n = 0;
    for (int32_t y = border; y < image.height - border; y += step)
        for (int32_t x = border; x < image.width - border; x += step)
            for (int c = 0; c < 3; ++c) {
                // The image must fit inside the truth at (ox, oy). Row products are computed as
                // size_t, and the difference as double, so it may be negative.
                const double d = double(image.samples[(size_t(y) * image.width + x) * 3 + c]) -
                                 truth.samples[(size_t(y + oy) * truth.width + x + ox) * 3 + c];
                sum += d * d, ++n;
            }
    // The floor on the sum keeps the result finite for identical images. An image no larger than
    // twice the border has no samples to compare and gives minus infinity.
    return 10 * std::log10(65535.0 * 65535.0 * double(n) / std::max(sum, 1e-9));
}

// How a cropped result lies on its truth: the crop's corner is where the result matches the truth best; then
// the motion left between the result and that part of the truth, as the worst corner distance in pixels.
struct Registration {
    // Measured at the best corner on each row and column inside the border, not on the coarse grid
    // of the search.
    double psnr;
    // Stays small only if the result neither shifts, turns nor scales against the truth; a
    // whole-pixel crop offset is taken out first.
    double motionLeft;
};

// Tries each offset at which the result fits, copies that part of the truth, and lets the motion
// estimator compare the two. The result must not be larger than the truth in either direction.
Registration registerOnTruth(const Image16& truth, const Image16& result) {
    int32_t bestX = 0, bestY = 0;
    double best = 0;
    for (int32_t oy = 0; oy <= truth.height - result.height; ++oy)
        for (int32_t ox = 0; ox <= truth.width - result.width; ++ox) {
            // Compares one pixel in 25, which keeps a search over each possible offset affordable.
            // Of equally good offsets the first is kept.
            const double p = psnrAt(truth, result, ox, oy, 8, 5);
            if (p > best) best = p, bestX = ox, bestY = oy;
        }
    // The estimator gets two images of the same size, so what it finds is motion and not the crop.
    Image16 part;
    part.reset(result.width, result.height);
    for (int32_t y = 0; y < result.height; ++y)
        std::copy_n(&truth.samples[(size_t(y + bestY) * truth.width + bestX) * 3], size_t(result.width) * 3,
                    &part.samples[size_t(y) * result.width * 3]);
    AlignFrame a, b;
    buildAlignFrame(part, a, false);
    buildAlignFrame(result, b, false);
    const MotionEstimate left = estimateMotion(a, b, true, false);
    // The centre between the first and last pixel, so 2 * cx is the last column.
    const double cx = (result.width - 1) / 2.0, cy = (result.height - 1) / 2.0;
    double worst = 0;
    for (double x : {0.0, 2 * cx})
        for (double y : {0.0, 2 * cy}) {
            // Applies the estimated scale, turn and shift about the centre and measures how far
            // the corner moves. Corners are enough, since no point of the image moves farther than
            // the worst of them. A corner 200 pixels from the centre moves 0.2 pixels for a turn
            // of 0.001.
            const double c = std::cos(left.theta), s = std::sin(left.theta), X = x - cx, Y = y - cy;
            worst = std::max(worst, std::hypot(left.s * (c * X - s * Y) + cx + left.tx - x,
                                               left.s * (s * X + c * Y) + cy + left.ty - y));
        }
    return {psnrAt(truth, result, bestX, bestY, 8), worst};
}

// Frames that shift, turn and breathe more the farther they are from the middle one; with blur 0 every frame
// is sharp, as in a hand-held series taken for noise reduction.
std::string movingStack(const tvtest::ScratchDir& dir, int frames, int blur) {
    // Besides the frames the tool leaves list.txt, which --input-list takes, and truth.tif, which
    // the tests compare with.
    EXPECT_EQ(tvtest::shell(std::string(SAMPLE_TOOL_BINARY) + " --out '" + dir.path.string() +
                            "' --width 480 --height 320 --frames " + std::to_string(frames) +
                            " --shift 16 --rotate 0.02 --breathing 0.02 --blur " + std::to_string(blur)),
              0);
    return dir.file("list.txt");
}

}  // namespace

TEST(StackDriver, AlignedStackLinesUpWithItsTruth) {
    tvtest::ScratchDir dir;
    const std::string list = movingStack(dir, 5, 5);
    Image16 truth;
    ASSERT_TRUE(readTiff(dir.file("truth.tif"), truth));

    const std::string out = dir.file("aligned.tif");
    // Neither mode, alignment nor crop is given, so this run covers the engine's defaults.
    const auto r = tvtest::runEngine({"--stack", "--input-list", list, "--output", out});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    Image16 aligned;
    ASSERT_TRUE(readTiff(out, aligned));
    // The crop has to take something off, as the frames moved, but not much more than the motion
    // requires.
    EXPECT_LT(aligned.width, 480);
    EXPECT_LT(aligned.height, 320);
    EXPECT_GT(aligned.width, 400);
    EXPECT_GT(aligned.height, 260);
    // The position is found in the unmasked text, yet fits the masked one, because the elapsed
    // time comes later. The percentages fit steps of 7.5 from 5, halves dropped: 12.5 prints as
    // 12.
    EXPECT_EQ(maskElapsed(r.out).substr(0, r.out.find("PROGRESS|FUSE")),
              "PROGRESS|INIT|2|正在读取照片数据…\n"
              "PROGRESS|ALIGN|5|正在对齐照片 (1/5)…\n"
              "PROGRESS|ALIGN|12|正在对齐照片 (2/5)…\n"
              "PROGRESS|ALIGN|20|正在对齐照片 (3/5)…\n"
              "PROGRESS|ALIGN|27|正在对齐照片 (4/5)…\n"
              "PROGRESS|ALIGN|35|正在对齐照片 (5/5)…\n");
    EXPECT_NE(r.out.find("STACK_SUCCESS|" + out + "|" + std::to_string(aligned.width) + "x" +
                         std::to_string(aligned.height) + "|"),
              std::string::npos);
    const Registration reg = registerOnTruth(truth, aligned);
    EXPECT_LT(reg.motionLeft, 0.25) << "motion left between the result and its truth, in pixels";

    // Without alignment the frames ghost; --crop 0 keeps the frame's size with the same alignment.
    const std::string still = dir.file("still.tif"), uncropped = dir.file("uncropped.tif");
    ASSERT_EQ(tvtest::runEngine({"--stack", "--input-list", list, "--output", still, "--align", "0"}).exitCode, 0);
    // Only an uncropped result lies on the truth pixel for pixel, so it can be compared directly
    // with the unaligned one at offset 0.
    const auto u = tvtest::runEngine({"--stack", "--input-list", list, "--output", uncropped, "--crop", "0"});
    ASSERT_EQ(u.exitCode, 0);
    EXPECT_NE(u.out.find("|480x320|"), std::string::npos);
    Image16 ghosted, full;
    ASSERT_TRUE(readTiff(still, ghosted));
    ASSERT_TRUE(readTiff(uncropped, full));
    // The border of 24 is wider than the 16 pixels of shift, which keeps the edges that moved
    // frames may not cover out of both figures.
    const double alignedPsnr = psnrAt(truth, full, 0, 0, 24), ghostedPsnr = psnrAt(truth, ghosted, 0, 0, 24);
    std::printf(
        "pyramid, PSNR against the truth: aligned %.2f dB (cropped %.2f dB), --align 0 %.2f dB; "
        "motion left %.3f px\n",
        alignedPsnr, reg.psnr, ghostedPsnr, reg.motionLeft);
    // 10 dB means a mean squared error at least ten times smaller.
    EXPECT_GT(alignedPsnr, ghostedPsnr + 10);
    EXPECT_GT(reg.psnr, ghostedPsnr + 10);
}

TEST(StackDriver, StatisticModesAlignedPrecisely) {
    // Four sharp frames: the reference is the third; it is analysed first and never reported as a frame.
    tvtest::ScratchDir dir;
    const std::string list = movingStack(dir, 4, 0);
    Image16 truth;
    ASSERT_TRUE(readTiff(dir.file("truth.tif"), truth));
    for (const char* mode : {"median", "mean"}) {
        // Each mode runs twice on the same list; the output whose name ends in 0 is the one
        // without alignment.
        const std::string out = dir.file(std::string(mode) + ".tif"), still = dir.file(std::string(mode) + "0.tif");
        const auto r = tvtest::runEngine({"--stack", "--mode", mode, "--input-list", list, "--output", out});
        ASSERT_EQ(r.exitCode, 0) << mode << r.err;
        EXPECT_EQ(maskElapsed(r.out).substr(0, r.out.find("PROGRESS|FUSE")),
                  "PROGRESS|INIT|2|正在读取照片数据…\n"
                  "PROGRESS|ALIGN|5|正在分析基准帧 (1/4)…\n"
                  "PROGRESS|ALIGN|24|正在高精度对齐照片 (2/4)…\n"
                  "PROGRESS|ALIGN|33|正在高精度对齐照片 (3/4)…\n"
                  "PROGRESS|ALIGN|43|正在高精度对齐照片 (4/4)…\n")
            << mode;
        ASSERT_EQ(
            tvtest::runEngine({"--stack", "--mode", mode, "--input-list", list, "--output", still, "--align", "0"})
                .exitCode,
            0);
        Image16 aligned, ghosted;
        ASSERT_TRUE(readTiff(out, aligned));
        ASSERT_TRUE(readTiff(still, ghosted));
        EXPECT_LT(aligned.width, 480) << mode;
        // The aligned result is cropped, so its place on the truth has to be searched for. The
        // unaligned one keeps the full size and is compared at offset 0.
        const Registration reg = registerOnTruth(truth, aligned);
        const double ghostedPsnr = psnrAt(truth, ghosted, 0, 0, 24);
        std::printf("%s, PSNR against the truth: aligned %.2f dB, --align 0 %.2f dB; motion left %.3f px\n", mode,
                    reg.psnr, ghostedPsnr, reg.motionLeft);
        // Stricter than the quarter pixel allowed for the focus stack: the frames here are sharp,
        // and a statistic over many frames blurs with any motion left.
        EXPECT_LT(reg.motionLeft, 0.1) << mode;
        EXPECT_GT(reg.psnr, ghostedPsnr + 10) << mode;
    }
}

// These jobs run with alignment on. Pyramid and weighted compare sizes with the first frame; the
// statistic modes compare with the middle one, the second of three.
TEST(StackDriver, AlignmentFailures) {
    tvtest::ScratchDir dir;
    const auto good = writeFrames(dir, {frameOf(40, 30, {1}), frameOf(40, 30, {2}), frameOf(40, 30, {3})});
    Problem message;
    ASSERT_TRUE(writeTiff(dir.file("other.tif"), frameOf(41, 30, {3}), OutputMetadata{}, message));
    const std::string out = dir.file("out.tif"), other = dir.file("other.tif"), none = dir.file("none.tif");
    // When the reference itself has the odd size, the error names photo 1, the first one that
    // differs from it. When photo 3 has the odd size, the reference is a good frame and photo 3 is
    // named.
    struct Case {
        const char* name;
        std::string mode;
        std::vector<std::string> inputs;
        std::string err;
    } cases[] = {
        {"neighbours: second frame of another size",
         "pyramid",
         {good[0], other, good[1]},
         "ERROR|DIMENSION_MISMATCH|第 2 张照片尺寸与首张照片不一致（需来自同一场景同尺寸序列）。\n"},
        {"neighbours: missing third frame",
         "weighted",
         {good[0], good[1], none},
         "ERROR|IO_READ|图像文件不存在：" + none + "\n"},
        {"reference of another size: the first frame is named",
         "median",
         {good[0], other, good[1]},
         "ERROR|DIMENSION_MISMATCH|第 1 张照片尺寸与基准照片不一致（需来自同一场景同尺寸序列）。\n"},
        {"third frame of another size",
         "mean",
         {good[0], good[1], other},
         "ERROR|DIMENSION_MISMATCH|第 3 张照片尺寸与基准照片不一致（需来自同一场景同尺寸序列）。\n"},
        {"missing reference", "max", {good[0], none, good[1]}, "ERROR|IO_READ|图像文件不存在：" + none + "\n"},
        {"missing first frame", "min", {none, good[0], good[1]}, "ERROR|IO_READ|图像文件不存在：" + none + "\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--stack", "--mode", c.mode, "--output", out};
        for (auto& p : c.inputs) args.insert(args.end(), {"--input", p});
        const auto r = tvtest::runEngine(args);
        EXPECT_EQ(r.exitCode, 3) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
        // No fusion report may appear: the job has to fail before it starts on work whose result
        // it could not use.
        EXPECT_EQ(r.out.find("FUSE"), std::string::npos) << c.name;  // found while aligning
        EXPECT_FALSE(tvtest::fileExists(out)) << c.name;
    }
}

TEST(StackDriver, LargeMedianStackByStrips) {
    // Three distinct 4000 x 2800 frames, four times each: 12 frames of 67 MB pass the 768 MiB threshold, and the
    // median of every sample is the middle of the three values.
    tvtest::ScratchDir dir;
    // Twelve frames of 67.2 MB are 806.4 MB, barely over 768 MiB, which is 805.3 MB. Smaller or
    // fewer frames would stay in memory and miss the strip path.
    std::vector<Image16> frames;
    std::vector<std::string> paths;
    for (int k = 0; k < 3; ++k) {
        frames.push_back(tvtest::patternImage(4000, 2800, 70 + k));
        paths.push_back(dir.file("f" + std::to_string(k) + ".tif"));
        Problem message;
        ASSERT_TRUE(writeTiff(paths.back(), frames.back(), OutputMetadata{}, message));
    }
    Image16 expected;
    expected.reset(4000, 2800);
    for (size_t i = 0; i < expected.samples.size(); ++i) {
        const uint16_t a = frames[0].samples[i], b = frames[1].samples[i], c = frames[2].samples[i];
        // Middle of three without sorting: for 1, 5, 3 it is max(1, min(5, 3)) = 3. With four
        // copies each, the sixth and seventh of the twelve sorted values are both this one, so
        // averaging them changes nothing.
        expected.samples[i] = std::max(std::min(a, b), std::min(std::max(a, b), c));
    }
    // Frees about 200 MB before the engine starts on the same machine.
    frames.clear();
    auto args = [&](const std::vector<std::string>& inputs, const std::string& out) {
        std::vector<std::string> a = {"--stack", "--mode", "median", "--align", "0", "--output", out};
        for (int r = 0; r < 4; ++r)
            for (const auto& p : inputs) a.insert(a.end(), {"--input", p});
        return a;
    };

    const std::string out = dir.file("strips.tif");
    const auto r = tvtest::runEngine(args(paths, out));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Strip percentages fit 44 + 48 * k / 3, so they end at 92 and saving is reported at 95, where
    // the frame loop ends at 88 and saves at 92.
    EXPECT_EQ(maskElapsed(r.out),
              "PROGRESS|INIT|2|正在读取照片数据…\n"
              "PROGRESS|ALIGN|42|正在准备合成…\n"
              "PROGRESS|FUSE|60|正在分条带精确计算中位数 (1/3)…\n"
              "PROGRESS|FUSE|76|正在分条带精确计算中位数 (2/3)…\n"
              "PROGRESS|FUSE|92|正在分条带精确计算中位数 (3/3)…\n"
              "PROGRESS|WRITE|95|正在保存合成文件…\n"
              "PROGRESS|DONE|100|合成完成！\n"
              "STACK_SUCCESS|" +
                  out + "|4000x2800|Tms\n");
    Image16 result;
    ASSERT_TRUE(readTiff(out, result));
    EXPECT_TRUE(tvtest::sameBits(result, expected));

    // Removed so that the last check can expect the three inputs alone.
    std::filesystem::remove(out);

    // One input the strip index declines sends the job to the accumulator, silently: its first fusion report is
    // that of the frame loop. The job is then cancelled, which removes its spool.
    Image16 second;
    // Read back from its file, since the frames in memory were released above.
    ASSERT_TRUE(readTiff(paths[1], second));
    tvtest::writeFile(dir.file("b.tif"), tvtest::notIndexableTiff(second));
    second = Image16{};
    {
        tvtest::RunningEngine run(args({paths[0], dir.file("b.tif"), paths[2]}, dir.file("spool.tif")));
        std::string first;
        // Stops at the first fusion line, or when the engine closes its output. In the latter case
        // the comparison below fails instead of waiting forever.
        while (run.readLine(first) && first.find("FUSE") == std::string::npos) {
        }
        // 44 + 44 / 12 = 47.67 rounds to 48; the strip path would have said 60 and given a strip
        // count.
        EXPECT_EQ(first, "PROGRESS|FUSE|48|正在合成照片 (1/12)…\n");
        kill(run.pid, SIGTERM);
        run.finish();
    }
    std::filesystem::remove(dir.file("b.tif"));

    // An input cut short once the job has indexed it: the read of a later strip fails.
    const std::string failed = dir.file("failed.tif");
    tvtest::RunningEngine run(args(paths, failed));
    std::string line;
    bool truncated = false;
    // Reads on until the engine closes its output, so the engine cannot block on a full pipe. The
    // file is cut once, after the first strip, while two strips still have to be read from it.
    while (run.readLine(line)) {
        if (!truncated && line.find("(1/3)") != std::string::npos) {
            std::filesystem::resize_file(paths[2], 4096);
            truncated = true;
        }
    }
    const int status = run.finish();
    const std::string err = run.err;
    // Shows that the job really was in the strip path and past the first strip when the file was
    // cut.
    EXPECT_TRUE(truncated);
    EXPECT_EQ(status, 3);
    EXPECT_EQ(err, "ERROR|IO_READ|读取源 TIFF 条带像素数据时发生 I/O 错误。\n");
    // Covers the cancelled job as well: a spool or partial output of either run would raise the
    // count.
    EXPECT_EQ(tvtest::listDir(dir.path.string()).size(), 3u);  // the three inputs, nothing else
}

TEST(StackDriver, SameImageFromEveryKernelTableAndThreadCount) {
    // A hand-held stack through alignment and each kind of fusion, run in this process with every kernel table
    // on three threads: every run must give the bits of the scalar tables on one thread.
    tvtest::ForcedKernels forcedKernels(detectedSimdLevel());
    tvtest::ForcedThreads forcedThreads(1);
    tvtest::ScratchDir dir;
    const std::string list = movingStack(dir, 4, 3);
    // Sets table and thread count before the job starts, then returns the image read back from the
    // file, so the writer is covered too. Runs of one mode share the output path, each replacing
    // the last.
    auto stackWith = [&](const char* mode, SimdLevel level, unsigned threads) {
        forcedKernels.set(level);
        forcedThreads.set(threads);
        StackOptions options;
        options.stack = true;
        options.mode = mode;
        options.inputListPath = list;
        options.outputPath = dir.file(std::string(mode) + ".tif");
        std::ostringstream out, err;
        Image16 result;
        EXPECT_EQ(runStack(options, out, err), 0) << mode << err.str();
        EXPECT_TRUE(readTiff(options.outputPath, result)) << mode;
        return result;
    };
    for (const char* mode : {"pyramid", "depth_map", "weighted", "selective", "median", "mean"}) {
        const Image16 scalar = stackWith(mode, SimdLevel::Scalar, 1);
        // The environment variable forces a table for a whole job of the engine.
        const std::string forced = dir.file(std::string(mode) + "_forced.tif");
        // A separate process does not see the tables forced in this one, so it gets its choice
        // through the environment. Its thread count is left to the engine.
        const auto r = tvtest::runProcess("/usr/bin/env", {"TAMRIVOLEN_KERNELS=scalar", ENGINE_BINARY, "--stack",
                                                           "--mode", mode, "--input-list", list, "--output", forced});
        Image16 fromEngine;
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(readTiff(forced, fromEngine) && tvtest::sameBits(fromEngine, scalar)) << mode;
        // Relies on SimdLevel values being consecutive and in rising order. On a machine that
        // offers only the scalar table the loop has nothing to run.
        for (int level = int(SimdLevel::Sse2); level <= int(detectedSimdLevel()); ++level)
            EXPECT_TRUE(tvtest::sameBits(stackWith(mode, SimdLevel(level), 3), scalar)) << mode << " level " << level;
    }
}

TEST(StackDriver, CameraRawStacksLeaveNothingBehind) {
    // Camera raw frames develop slowly, so the alignment pass keeps them for the fusion pass (in memory, then in
    // a spool beside the frames); the spool must be gone when the job ends, in both alignment paths.
    tvtest::ScratchDir dir;
    ASSERT_EQ(tvtest::shell(std::string(SAMPLE_TOOL_BINARY) + " --out '" + dir.path.string() +
                            "' --width 800 --height 600 --frames 4 --format dng --shift 12 --rotate 0.01"),
              0);
    // Taken after the tool has written frames and list, so any later difference comes from the
    // engine.
    const std::vector<std::string> before = tvtest::listDir(dir.path.string());
    // Pyramid aligns neighbouring frames and median aligns to a reference, which covers both
    // paths.
    for (const char* mode : {"pyramid", "median"}) {
        const std::string out = dir.file(std::string("r_") + mode + ".tif");
        const auto r =
            tvtest::runEngine({"--stack", "--mode", mode, "--input-list", dir.file("list.txt"), "--output", out});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.out.find("STACK_SUCCESS|" + out + "|"), std::string::npos);
        // The result is the one file the job may add; with it gone, the listing must equal the
        // earlier one exactly.
        std::filesystem::remove(out);
        EXPECT_EQ(tvtest::listDir(dir.path.string()), before) << mode;
    }
}
