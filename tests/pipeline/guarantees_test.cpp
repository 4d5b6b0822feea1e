// The engine's promises under hostile use, end to end: an existing output is replaced only by a complete
// image (or written through when it is a FIFO or device), no temporary file outlives a job however it ends
// (cancelled at any stage, disk full), unusual files as inputs do not hang a job, and every line is UTF-8.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "imageio/tiff_builder.h"
#include "imageio/tiff_reader.h"
#include "imageio/tiff_writer.h"
#include "test_support.h"

using namespace tv;

namespace {

void writeFrame(const std::string& path, const Image16& image) {
    Problem message;
    ASSERT_TRUE(writeTiff(path, image, OutputMetadata{}, message)) << message;
}

std::vector<std::string> stackArgs(const std::string& mode, bool align, const std::vector<std::string>& inputs,
                                   const std::string& output) {
    std::vector<std::string> args = {"--stack", "--mode", mode, "--align", align ? "1" : "0", "--output", output};
    for (const auto& p : inputs) args.insert(args.end(), {"--input", p});
    return args;
}

std::vector<std::string> repeated(const std::vector<std::string>& paths, int times) {
    std::vector<std::string> out;
    for (int r = 0; r < times; ++r) out.insert(out.end(), paths.begin(), paths.end());
    return out;
}

// The inputs every job below uses: a hand-held stack for the alignment stages, and 12 inputs of 4000 x 2800
// (past the median's memory budget) that the strip index reads or declines.
struct Inputs {
    tvtest::ScratchDir dir;
    std::string tmp;  // the engine's temporary directory
    std::vector<std::string> handHeld, indexable, unindexable;
    std::vector<std::string> names;  // everything in dir before a job

    Inputs() {
        tmp = dir.file("tmp");
        std::filesystem::create_directories(tmp);
        const auto made = tvtest::runProcess(
            SAMPLE_TOOL_BINARY, {"--out", dir.file("hand"), "--width", "600", "--height", "400", "--frames", "4"});
        EXPECT_EQ(made.exitCode, 0);
        for (int k = 0; k < 4; ++k) handHeld.push_back(dir.file("hand/frame_00" + std::to_string(k) + ".tif"));
        for (int k = 0; k < 3; ++k) {
            const Image16 frame = tvtest::patternImage(4000, 2800, 70 + k);
            indexable.push_back(dir.file("big" + std::to_string(k) + ".tif"));
            writeFrame(indexable.back(), frame);
            if (k == 0) {
                unindexable.push_back(dir.file("flat.tif"));
                tvtest::writeFile(unindexable.back(), tvtest::notIndexableTiff(frame));  // spools
            }
        }
        indexable = repeated(indexable, 4);
        unindexable = repeated(unindexable, 12);
        names = tvtest::listDir(dir.path.string());
    }
    std::string out() const { return dir.file("out.tif"); }
};

Inputs& inputs() {
    static Inputs shared;
    return shared;
}

// What a job leaves: exactly the inputs, and in the output's place nothing or (when allowed) a complete image.
void expectNothingLeft(const Inputs& in, bool completeOutputAllowed, const std::string& label) {
    std::vector<std::string> now = tvtest::listDir(in.dir.path.string());
    if (completeOutputAllowed && tvtest::fileExists(in.out())) {
        Image16 image;
        EXPECT_TRUE(readTiff(in.out(), image)) << label << ": the output is incomplete";
        std::filesystem::remove(in.out());
        now = tvtest::listDir(in.dir.path.string());
    }
    EXPECT_EQ(now, in.names) << label;
    EXPECT_TRUE(tvtest::listDir(in.tmp).empty()) << label;
    std::filesystem::remove(in.out());
    for (const auto& name : tvtest::listDir(in.tmp)) std::filesystem::remove(in.tmp + "/" + name);
}

}  // namespace

// SIGINT, SIGTERM, SIGHUP and SIGPIPE at every stage of a job, each signal sent once the stage is known to be
// running (its progress line was read, or the file it creates appeared): the process ends with that signal and
// leaves no temporary file and no partial output.
TEST(Guarantees, CancellationAtEveryStageLeavesNothing) {
    const Inputs& in = inputs();
    struct Stage {
        const char* name;
        std::vector<std::string> args;
        std::string line;     // sent after the first standard-output line containing this, or
        std::string created;  // after a file whose name starts with this is created in createdIn
        std::string createdIn;
        bool completeOutputAllowed;
    } stages[] = {
        {"aligning neighbours", stackArgs("pyramid", true, in.handHeld, in.out()), "正在对齐照片 (1/4)", "", "", false},
        {"aligning to the reference", stackArgs("mean", true, in.handHeld, in.out()), "正在高精度对齐照片 (2/4)", "",
         "", false},
        {"fusing", stackArgs("pyramid", true, in.handHeld, in.out()), "正在合成照片 (1/4)", "", "", false},
        {"spooling the median", stackArgs("median", false, in.unindexable, in.out()), "正在合成照片 (1/12)", "", "",
         false},
        {"the strip-wise median", stackArgs("median", false, in.indexable, in.out()), "(2/3)", "", "", false},
        {"writing", stackArgs("max", false, {in.indexable[0], in.indexable[1]}, in.out()), "", ".out.tif",
         in.dir.path.string(), true},
        {"the self-test", {"--self-test"}, "", "tv_direct_med_test_", in.tmp, false},
    };
    for (const auto& stage : stages) {
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
            const std::string label = std::string(stage.name) + ", signal " + std::to_string(sig);
            std::optional<tvtest::CreationWatch> watch;
            if (!stage.created.empty()) watch.emplace(stage.createdIn);
            tvtest::RunningEngine run(stage.args, {"TMPDIR=" + in.tmp});
            const bool reached =
                stage.created.empty() ? run.waitForLine(stage.line) : watch->waitFor(stage.created, 120000);
            EXPECT_TRUE(reached) << label;
            kill(run.pid, sig);
            // Read to the end, so that the only signal the engine gets is the one sent (where a signal's delivery
            // is deferred, as under ThreadSanitizer, closing the pipe first could end it with SIGPIPE).
            for (std::string line; run.readLine(line);) {
            }
            EXPECT_EQ(run.finish(), 128 + sig) << label << ": " << run.err;
            expectNothingLeft(in, stage.completeOutputAllowed, label);
        }
    }
}

// A front end that goes away: standard output is a pipe whose reader closes it after the second fusion line
// of a spooling median job. The next line ends the engine with SIGPIPE, and the spool is gone.
TEST(Guarantees, ClosedOutputPipeCancelsTheJob) {
    const Inputs& in = inputs();
    tvtest::RunningEngine run(stackArgs("median", false, in.unindexable, in.out()), {"TMPDIR=" + in.tmp});
    ASSERT_TRUE(run.waitForLine("正在合成照片 (2/12)"));
    EXPECT_EQ(run.finish(), 128 + SIGPIPE) << run.err;
    expectNothingLeft(in, false, "closed pipe");
}

// A full disk (a file-size limit) on every path that writes: the output, the median spool, the output of the
// strip-wise median, and the self-test's files. One error line, its exit code, and nothing left.
TEST(Guarantees, FullDiskOnEveryWritingPath) {
    const Inputs& in = inputs();
    const std::string diskError = "ERROR|IO_WRITE|写入输出文件时发生磁盘错误，请检查目标磁盘剩余空间是否充足。\n";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        long limit;
        int code;
        std::string errStart;
    } cases[] = {
        {"output", stackArgs("pyramid", true, in.handHeld, in.out()), 65536, 4, diskError},
        {"median spool", stackArgs("median", false, in.unindexable, in.out()), 32 << 20, 4, "ERROR|IO_WRITE|"},
        {"strip-wise median output", stackArgs("median", false, in.indexable, in.out()), 1 << 20, 4, diskError},
        {"self-test files", {"--self-test"}, 16384, 2, "SELF_TEST_FAIL|"},
    };
    for (const auto& c : cases) {
        tvtest::RunningEngine run(c.args, {"TMPDIR=" + in.tmp}, c.limit);
        std::string line;
        while (run.readLine(line)) {
        }
        EXPECT_EQ(run.finish(), c.code) << c.name;
        EXPECT_EQ(run.err.rfind(c.errStart, 0), 0u) << c.name << ": " << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << c.name << ": " << run.err;
        expectNothingLeft(in, false, c.name);
    }
}

// An existing FIFO or device as the output is written through and stays what it was: a reader of the FIFO gets
// the whole image, the null device stays a device. A directory stays a write failure.
TEST(Guarantees, FifoAndDeviceOutputsAreWrittenThrough) {
    tvtest::ScratchDir dir;
    writeFrame(dir.file("a.tif"), tvtest::constantImage(40, 30, 1000));
    writeFrame(dir.file("b.tif"), tvtest::constantImage(40, 30, 3000));
    const std::vector<std::string> frames = {dir.file("a.tif"), dir.file("b.tif")};

    const std::string fifo = dir.file("pipe.tif");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string received;
    std::thread reader([&] {
        std::ifstream f(fifo, std::ios::binary);
        received.assign(std::istreambuf_iterator<char>(f), {});
    });
    const auto r = tvtest::runEngine(stackArgs("max", false, frames, fifo));
    reader.join();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(stat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    tvtest::writeFile(dir.file("received.tif"), received);
    Image16 image;
    ASSERT_TRUE(readTiff(dir.file("received.tif"), image));
    EXPECT_EQ(image.width, 40);
    EXPECT_EQ(image.samples, tvtest::constantImage(40, 30, 3000).samples);

    // The null device; as root a private node of it, so that a fault here cannot replace the system's.
    std::string device = "/dev/null";
    if (geteuid() == 0) {
        device = dir.file("null");
        if (mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) device.clear();
    }
    if (!device.empty()) {
        const auto null = tvtest::runEngine(stackArgs("max", false, frames, device));
        EXPECT_EQ(null.exitCode, 0) << null.err;
        ASSERT_EQ(stat(device.c_str(), &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode));
        if (device != "/dev/null") std::filesystem::remove(device);
    }

    std::filesystem::create_directories(dir.file("folder"));
    const auto folder = tvtest::runEngine(stackArgs("max", false, frames, dir.file("folder")));
    EXPECT_EQ(folder.exitCode, 4);
    EXPECT_EQ(folder.err, "ERROR|IO_WRITE|无法创建输出 TIFF 文件：" + dir.file("folder") + "\n");
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("folder")));
    EXPECT_EQ(tvtest::listDir(dir.path.string()).size(), 5u);  // a, b, the FIFO, received, the folder
}

// A FIFO as the first or a later input is unreadable at once; the job does not wait for a writer.
TEST(Guarantees, FifoInputsFailWithoutBlocking) {
    tvtest::ScratchDir dir;
    writeFrame(dir.file("a.tif"), tvtest::constantImage(40, 30, 1000));
    const std::string fifo = dir.file("in.tif");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const auto& frames :
         {std::vector<std::string>{fifo, dir.file("a.tif")}, std::vector<std::string>{dir.file("a.tif"), fifo}}) {
        for (bool align : {false, true}) {
            const auto r = tvtest::runEngine(stackArgs("pyramid", align, frames, dir.file("out.tif")));
            EXPECT_EQ(r.exitCode, 3);
            EXPECT_EQ(r.err, "ERROR|IO_READ|无法读取图像文件：" + fifo + "\n");
        }
    }
    EXPECT_FALSE(tvtest::fileExists(dir.file("out.tif")));
}

// Bytes in a path that are not UTF-8 reach the lines as U+FFFD, so every line stays UTF-8; the file itself is
// still written under its real name.
TEST(Guarantees, PathsThatAreNotUtf8AreShownWithReplacementCharacters) {
    tvtest::ScratchDir dir;
    writeFrame(dir.file("a.tif"), tvtest::constantImage(40, 30, 1000));
    tvtest::writeFile(dir.file("list.txt"), dir.file("a.tif") + "\n" + dir.file("\xFF\xFE.tif") + "\n");
    const auto r = tvtest::runEngine(
        {"--stack", "--input-list", dir.file("list.txt"), "--output", dir.file("out.tif"), "--align", "0"});
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.err, "ERROR|IO_READ|图像文件不存在：" + dir.file("\xEF\xBF\xBD\xEF\xBF\xBD.tif") + "\n");

    const std::string output = dir.file("结果\xC3.tif");
    const auto ok = tvtest::runEngine(stackArgs("max", false, {dir.file("a.tif"), dir.file("a.tif")}, output));
    EXPECT_EQ(ok.exitCode, 0) << ok.err;
    EXPECT_NE(ok.out.find("STACK_SUCCESS|" + dir.file("结果\xEF\xBF\xBD.tif") + "|40x30|"), std::string::npos)
        << ok.out;
    EXPECT_TRUE(tvtest::fileExists(output));
}

// A progress file that is the output, by the same name, another spelling, a symbolic link or a hard link, is
// never written: the output holds the image and the job reports success.
TEST(Guarantees, ProgressFileThatIsTheOutputLeavesTheImage) {
    tvtest::ScratchDir dir;
    writeFrame(dir.file("a.tif"), tvtest::constantImage(40, 30, 1000));
    writeFrame(dir.file("b.tif"), tvtest::constantImage(40, 30, 3000));
    const std::string out = dir.file("out.tif");
    const struct {
        const char* name;
        std::string progress;
        std::function<void()> prepare;
    } cases[] = {
        {"same name", out, [] {}},
        {"another spelling", dir.file("sub/../out.tif"), [&] { std::filesystem::create_directories(dir.file("sub")); }},
        {"symbolic link", dir.file("link.txt"), [&] { std::filesystem::create_symlink(out, dir.file("link.txt")); }},
        {"hard link", dir.file("hard.txt"),
         [&] {
             writeFrame(out, tvtest::constantImage(40, 30, 7));
             std::filesystem::create_hard_link(out, dir.file("hard.txt"));
         }},
    };
    for (const auto& c : cases) {
        c.prepare();
        auto args = stackArgs("max", false, {dir.file("a.tif"), dir.file("b.tif")}, out);
        args.insert(args.end(), {"--progress-file", c.progress});
        const auto r = tvtest::runEngine(args);
        EXPECT_EQ(r.exitCode, 0) << c.name << ": " << r.err;
        Image16 image;
        ASSERT_TRUE(readTiff(out, image)) << c.name;
        EXPECT_EQ(image.samples, tvtest::constantImage(40, 30, 3000).samples) << c.name;
        std::filesystem::remove(out);
    }
}

namespace {

// The loader's HEIF seed, a one-tile grid, with its output claimed as 19789 x 19789: 594 bytes that once took the
// whole machine.
std::string heifGridClaimingAHugeImage() {
    std::string heif = tvtest::readFile(SOURCE_DIR "/fuzz/corpus/loader/image.heic");
    const size_t grid = heif.find("idat") + 4;  // version, flags, rows - 1, columns - 1, then the output size
    EXPECT_NE(grid, std::string::npos + 4);
    heif.replace(grid + 4, 4, "\x4D\x4D\x4D\x4D");
    return heif;
}

}  // namespace

// Whatever a front end names, a job never writes a file it was not told to write, never puts an image into its
// line protocol, never waits on a progress reader, and a tiny file never takes the machine: a progress file that is
// an input (by another spelling, a symbolic or a hard link) is left as it is; an output that is the engine's own
// standard output or standard error is refused before any work; a progress FIFO without a reader is skipped; a
// 594-byte HEIF grid claiming 19789 x 19789 pixels is refused at once in little memory. Every input stays
// byte-identical and both streams carry only protocol lines.
TEST(Guarantees, NoInputOverwrittenNoImageInTheLinesNothingHangs) {
    tvtest::ScratchDir dir;
    writeFrame(dir.file("a.tif"), tvtest::constantImage(40, 30, 1000));
    writeFrame(dir.file("b.tif"), tvtest::constantImage(40, 30, 3000));
    tvtest::writeFile(dir.file("claim.heic"), heifGridClaimingAHugeImage());
    std::filesystem::create_directories(dir.file("sub"));
    std::filesystem::create_symlink(dir.file("a.tif"), dir.file("link.txt"));
    std::filesystem::create_hard_link(dir.file("b.tif"), dir.file("hard.txt"));
    std::filesystem::create_symlink("/dev/stdout", dir.file("stdout.tif"));
    ASSERT_EQ(mkfifo(dir.file("progress.fifo").c_str(), 0600), 0);
    const std::vector<std::string> inputs = {dir.file("a.tif"), dir.file("b.tif"), dir.file("claim.heic")};
    std::vector<std::string> before;
    for (const auto& input : inputs) before.push_back(tvtest::readFile(input));
    const std::string out = dir.file("out.tif");
    const std::string ownStream = "ERROR|INVALID_ARGS|输出文件不能是引擎自身的标准输出或标准错误（图像会混入输出行）：";
#if defined(TAMRIVOLEN_SANITIZED)
    const bool measured = false;  // the sanitizers' shadow memory takes address space and resident pages of its own
#else
    const bool measured = true;
#endif
    const struct Case {
        const char* name;
        std::vector<std::string> extra;  // after a two-frame max job of a.tif and b.tif (the HEIF: twice, alone)
        std::string output;
        bool ownStdout;  // standard output goes to the output file itself
        int exitCode;
        std::string errStart;
    } cases[] = {
        {"progress file that is an input", {"--progress-file", dir.file("a.tif")}, out, false, 0, ""},
        {"... by another spelling", {"--progress-file", dir.file("sub/../b.tif")}, out, false, 0, ""},
        {"... through a symbolic link", {"--progress-file", dir.file("link.txt")}, out, false, 0, ""},
        {"... through a hard link", {"--progress-file", dir.file("hard.txt")}, out, false, 0, ""},
        {"output /dev/stdout", {}, "/dev/stdout", false, 2, ownStream + "/dev/stdout\n"},
        {"output /dev/fd/1", {}, "/dev/fd/1", false, 2, ownStream + "/dev/fd/1\n"},
        {"output /dev/stderr", {}, "/dev/stderr", false, 2, ownStream + "/dev/stderr\n"},
        {"output a link to standard output",
         {},
         dir.file("stdout.tif"),
         false,
         2,
         ownStream + dir.file("stdout.tif") + "\n"},
        {"output the file standard output goes to", {}, out, true, 2, ownStream + out + "\n"},
        {"progress FIFO without a reader", {"--progress-file", dir.file("progress.fifo")}, out, false, 0, ""},
        {"an AVIF file its decoder complains about on standard error",
         {"--input", SOURCE_DIR "/fuzz/corpus/loader/avif_its_decoder_complains.avif"},
         out,
         false,
         3,
         "ERROR|IO_READ|无法读取图像文件：" SOURCE_DIR "/fuzz/corpus/loader/avif_its_decoder_complains.avif\n"},
        {"HEIF grid claiming 19789 x 19789",
         {"--input", dir.file("claim.heic")},
         out,
         false,
         3,
         "ERROR|IO_READ|无法读取图像文件：" + dir.file("claim.heic") + "\n"},
    };
    for (const Case& c : cases) {
        for (size_t k = 0; k < inputs.size(); ++k) tvtest::writeFile(inputs[k], before[k]);  // as they were
        const bool heif = c.exitCode == 3;
        std::vector<std::string> args = {"--stack", "--mode", "max", "--align", "0", "--output", c.output};
        if (!heif) args.insert(args.end(), {"--input", inputs[0], "--input", inputs[1]});
        for (int times = heif ? 2 : 1; times > 0; --times) args.insert(args.end(), c.extra.begin(), c.extra.end());
        tvtest::ProcessOptions options;
        options.secondsAllowed = 120;  // a job held up by its progress reader ends with SIGALRM
        // Standard output and error are pipes, as a front end has them (and so that a regression writes the image
        // into them, rather than replacing /dev/stdout with a file beside it); standard output is a file only where
        // that is the case.
        options.throughPipes = !c.ownStdout;
        if (c.ownStdout) options.stdoutPath = out;
        if (heif && measured) options.addressSpaceLimit = uint64_t(4) << 30;  // so that a fault cannot take the machine
        const tvtest::ProcessResult r = tvtest::runEngine(args, options);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.name << ": " << r.err;
        EXPECT_EQ(r.err, c.errStart) << c.name;
        EXPECT_TRUE(tvtest::onlyProtocolLines(r.out, {"PROGRESS|", "STACK_SUCCESS|"})) << c.name << ": " << r.out;
        EXPECT_TRUE(tvtest::onlyProtocolLines(r.err, {"ERROR|"})) << c.name;
        for (size_t k = 0; k < inputs.size(); ++k) {
            EXPECT_TRUE(tvtest::readFile(inputs[k]) == before[k]) << c.name << ": " << inputs[k] << " changed";
        }
        if (heif && measured) {
            EXPECT_LT(r.peakKiB, 200 * 1024) << c.name;
        }
        if (c.exitCode == 0) {
            Image16 image;
            EXPECT_TRUE(readTiff(out, image)) << c.name;
        } else {
            EXPECT_EQ(c.ownStdout, tvtest::fileExists(out)) << c.name;  // nothing written but standard output
        }
        std::filesystem::remove(out);
    }
}
