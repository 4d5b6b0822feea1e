// The application as a person uses it: `tamrivolen app` started on a folder, its page driven in Debian's chromium
// (tests/browser/app_page.mjs: stack, view at 1:1, a stroke from frame 1, export, a cancel, the retouch reopened),
// then Ctrl-C. The exported pixels inside the stroke are frame 1's aligned pixels and outside it the result's, as
// tamrivolen writes them for the same frames; nothing is left but what was exported. The test command installs
// chromium and playwright-core (TAMRIVOLEN_BROWSER=1 makes their absence a failure, not a skip).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "imageio/loader.h"
#include "test_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// `tamrivolen app FOLDER --no-browser` with TMPDIR set, its standard output on a pipe.
struct AppProcess {
    // Stays -1 while there is no child to signal or to wait for.
    pid_t pid = -1;
    FILE* out = nullptr;

    AppProcess(const std::string& folder, const std::string& tmp) {
        int pipeFds[2];
        // Close-on-exec keeps both pipe ends out of the child; the copy made on its standard
        // output by dup2 does not inherit the flag and survives.
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_adddup2(&files, pipeFds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        std::vector<std::string> env;
        // The inherited TMPDIR is dropped so that the one added below is the only one, and DISPLAY
        // so that the child has no X display to reach.
        for (char** e = environ; *e; ++e)
            if (std::string(*e).rfind("TMPDIR=", 0) != 0 && std::string(*e).rfind("DISPLAY=", 0) != 0) env.push_back(*e);
        env.push_back("TMPDIR=" + tmp);
        std::vector<char*> envp, argv;
        // These pointers lead into the strings of env, so they are taken only after the last
        // push_back; a later one could move the strings and leave the pointers dangling.
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        // The argument array wants writable char pointers, hence named strings that live until the
        // spawn has returned.
        std::string program = PEOPLE_BINARY, app = "app", where = folder, quiet = "--no-browser";
        argv = {program.data(), app.data(), where.data(), quiet.data(), nullptr};
        posix_spawn(&pid, program.c_str(), &files, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&files);
        ::close(pipeFds[1]);
        // The parent's copy of the write end is closed before reading; with it open, fgets would
        // never see the end of the output after the child exits.
        out = ::fdopen(pipeFds[0], "r");
    }
    std::string line() {
        char buffer[4096];
        // Gives the line with its newline, or an empty string at the end of the output or without
        // a pipe. Blocks until the child writes something.
        return out && std::fgets(buffer, sizeof buffer, out) ? std::string(buffer) : std::string();
    }
    // Ctrl-C; the exit code (128 + signal when it died of one).
    int interrupt() {
        ::kill(pid, SIGINT);
        // Waits without a limit for the child to end, so once this returns its clean-up on exit is
        // finished. A child killed by SIGINT, signal 2, gives 130.
        int status = 0;
        ::waitpid(pid, &status, 0);
        // Tells the destructor that the child has been reaped, so it is not signalled a second
        // time.
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    ~AppProcess() {
        // Reached with a live child when an assertion left the test early. The check matters,
        // since kill with -1 would signal every process the user may signal.
        if (pid > 0) interrupt();
        if (out) std::fclose(out);
    }
};

bool browserTools() {
    return tvtest::fileExists("/usr/bin/chromium") && tvtest::fileExists("/usr/bin/node") &&
           tvtest::fileExists(SOURCE_DIR "/tests/browser/node_modules/playwright-core/package.json");
}

}  // namespace

TEST(AppPage, StackViewRetouchExportCancelReopenInTheBrowser) {
    if (!browserTools()) {
        if (std::getenv("TAMRIVOLEN_BROWSER")) FAIL() << "chromium, node or playwright-core is missing";
        GTEST_SKIP() << "chromium, node or playwright-core is not installed";
    }
    tvtest::ScratchDir dir;
    ASSERT_EQ(tvtest::runProcess(SAMPLE_TOOL_BINARY, {"--out", dir.file("made"), "--width", "320", "--height", "240",
                                                      "--frames", "3", "--shift", "6"})
                  .exitCode,
              0);
    // A stack that takes long enough to be cancelled while it runs.
    ASSERT_EQ(tvtest::runProcess(SAMPLE_TOOL_BINARY, {"--out", dir.file("slow"), "--width", "2400", "--height",
                                                      "1800", "--frames", "5", "--shift", "6"})
                  .exitCode,
              0);
    // Just the frames are moved over, so the folder listings at the end can be compared exactly.
    fs::create_directories(dir.file("root/slow"));
    for (int k = 0; k < 5; ++k)
        fs::rename(dir.file("slow/frame_00" + std::to_string(k) + ".tif"),
                   dir.file("root/slow/frame_00" + std::to_string(k) + ".tif"));
    fs::create_directories(dir.file("root/bug"));
    fs::create_directories(dir.file("tmp"));
    std::vector<std::string> frames;
    for (int k = 0; k < 3; ++k) {
        const std::string name = "frame_00" + std::to_string(k) + ".tif";
        fs::rename(dir.file("made/" + name), dir.file("root/bug/" + name));
        frames.push_back(dir.file("root/bug/" + name));
    }
    AppProcess app(dir.file("root"), dir.file("tmp"));
    const std::string first = app.line();
    const size_t at = first.find("http://127.0.0.1:");
    ASSERT_NE(at, std::string::npos) << first;
    // Cuts the address at the next space or newline; the token, if part of it, goes along to the
    // page script.
    const std::string address = first.substr(at, first.find_first_of(" \n", at) - at);
    const std::string failure = BUILD_DIR "/browser_failure.png";
    tvtest::ProcessOptions options;
    options.secondsAllowed = 300;
    const auto page = tvtest::runProcess("/usr/bin/node", {SOURCE_DIR "/tests/browser/app_page.mjs", address, failure},
                                         options);
    ASSERT_EQ(page.exitCode, 0) << page.out << page.err << "(the page as it was: " << failure << ")";
    // Zero means that the application handled the signal and ended by itself. The folders are
    // looked at only afterwards, when it can no longer write or delete.
    EXPECT_EQ(app.interrupt(), 0);
    EXPECT_TRUE(tvtest::listDir(dir.file("tmp")).empty()) << "the cache folder is left";
    std::vector<std::string> left = tvtest::listDir(dir.file("root/bug"));
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"frame_000.tif", "frame_001.tif", "frame_002.tif", "retouched.png",
                                              "retouched.png.retouch.json"}));
    EXPECT_EQ(tvtest::listDir(dir.file("root/slow")).size(), 5u) << "the cancelled stack left something";

    // The same frames stacked by tamrivolen, with their aligned frames: the stroke is frame 1's, the rest the
    // result's.
    std::vector<std::string> args = frames;
    // The frames are passed in the same order as their names, so aligned_001.tif belongs to the
    // source "frame:1" of the stroke.
    args.insert(args.end(), {"-q", "-o", dir.file("reference.tif"), "--aligned", dir.file("aligned")});
    ASSERT_EQ(tvtest::runProcess(PEOPLE_BINARY, args).exitCode, 0);
    tv::Image16 exported, frame1, result;
    tv::Problem problem;
    ASSERT_TRUE(tv::loadImage(dir.file("root/bug/retouched.png"), exported, problem)) << problem;
    ASSERT_TRUE(tv::loadImage(dir.file("aligned/aligned_001.tif"), frame1, problem)) << problem;
    ASSERT_TRUE(tv::loadImage(dir.file("reference.tif"), result, problem)) << problem;
    // The loops use one index for both images, so their sizes have to agree first.
    ASSERT_EQ(std::pair(exported.width, exported.height), std::pair(result.width, result.height));
    const auto saved = nlohmann::json::parse(tvtest::readFile(dir.file("root/bug/retouched.png.retouch.json")));
    ASSERT_EQ(saved["strokes"].size(), 1u);
    const auto& stroke = saved["strokes"][0];
    EXPECT_EQ(stroke["source"], "frame:1");
    const double radius = stroke["radius"], softness = stroke["softness"];
    const auto points = stroke["points"];
    int inside = 0, insideSame = 0, outsideDiffer = 0;
    for (int y = 0; y < result.height; ++y)
        for (int x = 0; x < result.width; ++x) {
            double d = 1e9;
            for (size_t k = 0; k < points.size(); ++k) {  // distance to the path's segments
                const double ax = points[k][0], ay = points[k][1];
                // The last point is paired with itself. Its segment has length 0, t becomes 0 and
                // the distance is that to the point, which also covers a stroke of a single point.
                const double bx = points[std::min(k + 1, points.size() - 1)][0],
                             by = points[std::min(k + 1, points.size() - 1)][1];
                const double dx = bx - ax, dy = by - ay, l2 = dx * dx + dy * dy;
                // Where the pixel's centre falls along the segment, held to its ends. From (10,
                // 10) to (20, 10), pixel (24, 12) has its centre at (24.5, 12.5): t = 145 / 100 is
                // cut to 1, and the distance is hypot(4.5, 2.5), about 5.1.
                const double t = l2 > 0 ? std::clamp(((x + 0.5 - ax) * dx + (y + 0.5 - ay) * dy) / l2, 0.0, 1.0) : 0;
                d = std::min(d, std::hypot(ax + t * dx - x - 0.5, ay + t * dy - y - 0.5));
            }
            const size_t i = (size_t(y) * result.width + x) * 3;
            // Radius 20 and softness 0.5 would count pixels nearer than 9.5 as inside and those
            // beyond 20.5 as outside. The soft band between is a blend, and half a pixel on either
            // side allows for rounding at the edges, so neither is judged.
            if (d < radius * (1 - softness) - 0.5) {
                ++inside;
                insideSame += std::equal(&exported.samples[i], &exported.samples[i] + 3, &frame1.samples[i]);
            } else if (d > radius + 0.5) {
                outsideDiffer += !std::equal(&exported.samples[i], &exported.samples[i] + 3, &result.samples[i]);
            }
        }
    // Without enough pixels inside, the equality below could hold with nothing compared.
    EXPECT_GT(inside, 500);
    EXPECT_EQ(insideSame, inside) << "pixels inside the stroke that are not frame 1's";
    EXPECT_EQ(outsideDiffer, 0) << "pixels outside the stroke that are not the result's";
}
