// The application's server through the HTTP client of the same library: who may ask (the token, the server's own
// Host and Origin), what may be named (nothing outside the folder, links included), what a bad request gets (a
// 4xx with a reason, nothing changed), and a stack followed from its request to a retouched export and back.
#include <gtest/gtest.h>

#include <filesystem>
#include <httplib.h>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/app_server.h"
#include "app/folder_access.h"
#include "imageio/loader.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Every file below the folder, with its size.
std::map<std::string, uintmax_t> filesOf(const fs::path& root) {
    // Two of these maps compared show files added, removed or changed in size. Folders and links
    // count as 0.
    std::map<std::string, uintmax_t> files;
    // The iterator does not descend into linked folders by default, which matters because one test
    // puts a link to "/" below the root.
    for (const auto& e : fs::recursive_directory_iterator(root))
        files[e.path().string()] = e.is_regular_file() && !e.is_symlink() ? e.file_size() : 0;
    return files;
}

// The server of dir/root, its jobs run by tamrivolen, its cache folder in dir/cache.
tv::app::AppSettings servingRoot(const tvtest::ScratchDir& dir) {
    // The cache lies beside the root, not in it, so its files do not disturb comparisons of the
    // root before and after.
    fs::create_directories(dir.file("cache"));
    tv::app::AppSettings settings;
    settings.folder = dir.file("root");
    settings.worker = PEOPLE_BINARY;
    settings.cacheParent = dir.file("cache");
    return settings;
}

// Runs the server on a thread of its own for as long as the object lives. Declare it after the
// ScratchDir, so that the server has stopped before the folder goes.
struct RunningApp {
    tv::app::AppServer server;
    std::thread thread;
    httplib::Headers own;  // the token and the server's own Host

    explicit RunningApp(const tv::app::AppSettings& settings) : server(settings) {
        // start comes before the thread, so port and token can be read as soon as the constructor
        // is done; serve then occupies the thread until stop.
        std::string problem;
        EXPECT_TRUE(server.start(problem)) << problem;
        thread = std::thread([this] { server.serve(); });
        // Only the token is set here. The client adds the Host itself, from the address and port
        // it connects to.
        own = {{"X-Tamrivolen-Token", server.token()}};
    }
    ~RunningApp() {
        // stop has to come first: join waits for serve to return, and destroying a thread that was
        // not joined would end the program.
        server.stop();
        thread.join();
    }
    httplib::Client client() const { return httplib::Client("127.0.0.1", server.port()); }

    // Waits for the job to end; its JSON.
    json waitFor(int id) {
        // A client of its own, so polling does not depend on the one the test is using.
        auto c = client();
        // 1200 rounds of 50 ms are a limit of about a minute. After it a null value comes back,
        // whose state equals none of the expected ones, so the test fails instead of hanging.
        for (int k = 0; k < 1200; ++k) {
            const auto r = c.Get("/api/jobs", own);
            // Any state other than these two counts as the end, so callers must check whether it
            // was "done", "failed" or "cancelled".
            for (const auto& job : json::parse(r->body))
                if (job["id"] == id && job["state"] != "queued" && job["state"] != "running") return job;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return {};
    }
};

}  // namespace

TEST(AppFolders, PathsAreTakenOnlyInsideTheFolder) {
    tvtest::ScratchDir dir;
    fs::create_directories(dir.file("root/a/b"));
    tvtest::writeFile(dir.file("secret.jpg"), "x");
    // One link points out of the root, the other, relative, to a folder beside it; the first must
    // be refused and the second followed.
    fs::create_symlink(dir.file("secret.jpg"), dir.file("root/a/leak.jpg"));
    fs::create_symlink("b", dir.file("root/a/inside"));
    // The expected paths are built on the resolved root, since the scratch folder may itself be
    // reached through a link.
    const fs::path root = fs::canonical(dir.file("root"));
    // "a/../b" would end up inside the root, yet is refused for its "..". The last name is built
    // with its length, 4, because it contains a zero byte; without the length the string would end
    // at "a/", a valid folder.
    for (const std::string refused :
         {std::string(".."), std::string("../secret.jpg"), std::string("a/../.."), std::string("a/../b"),
          std::string("/etc"), std::string("a/leak.jpg"), std::string("a/\0x", 4)})
        EXPECT_FALSE(tv::app::insideRoot(root, refused)) << refused;
    EXPECT_EQ(*tv::app::insideRoot(root, ""), root);
    EXPECT_EQ(*tv::app::insideRoot(root, "a/inside"), root / "a/b");  // a link that stays inside
    // A file that does not exist yet is accepted, as the name of an export has to be.
    EXPECT_EQ(*tv::app::insideRoot(root, "a/new.tif"), root / "a/new.tif");
    const auto listing = tv::app::listFolder(root, root / "a");
    EXPECT_EQ(listing.folders, (std::vector<std::string>{"b", "inside"}));
    EXPECT_TRUE(listing.frames.empty()) << "the link that leads out is not listed";
    // The thumbnail a camera put in the EXIF, as it is; none in a file without one.
    ASSERT_EQ(tvtest::runProcess(SAMPLE_TOOL_BINARY, {"--out", dir.file("s"), "--width", "160", "--height", "120",
                                                      "--frames", "2", "--format", "jpeg"})
                  .exitCode,
              0);
    // This much smaller picture becomes the thumbnail: EXIF data has to fit into one JPEG segment
    // of less than 64 KB.
    ASSERT_EQ(tvtest::runProcess(SAMPLE_TOOL_BINARY, {"--out", dir.file("t"), "--width", "40", "--height", "30",
                                                      "--frames", "2", "--format", "jpeg"})
                  .exitCode,
              0);
    fs::copy_file(dir.file("s/frame_000.jpg"), dir.file("camera.jpg"));
    ASSERT_EQ(tvtest::shell("exiftool -q -overwrite_original '-ThumbnailImage<=" + dir.file("t/frame_000.jpg") +
                            "' '" + dir.file("camera.jpg") + "'"),
              0);
    // Compared byte for byte, so the embedded JPEG must be handed out without being decoded and
    // encoded again.
    EXPECT_EQ(tv::app::exifThumbnail(dir.file("camera.jpg")), tvtest::readFile(dir.file("t/frame_000.jpg")));
    EXPECT_FALSE(tv::app::exifThumbnail(dir.file("s/frame_001.jpg")));
    // This file holds the single letter x; content that is no JPEG gives an empty result, not an
    // error.
    EXPECT_FALSE(tv::app::exifThumbnail(dir.file("secret.jpg")));
    // A session split where the gap is far longer than the shots' own interval.
    const std::vector<tv::app::FrameEntry> shots = {{"1.jpg", 100, 0}, {"2.jpg", 101, 0}, {"3.jpg", 102, 0},
                                                    {"stacked.jpg", 200, 0, true}, {"4.jpg", 400, 0},
                                                    {"5.jpg", 401, 0}};
    // The gaps are 1, 1, 298 and 1 seconds, so the cut falls before 4.jpg. stacked.jpg, the entry
    // with the flag set, appears in neither group although its time lies in the gap.
    EXPECT_EQ(tv::app::splitByCaptureTime(shots),
              (std::vector<std::vector<std::string>>{{"1.jpg", "2.jpg", "3.jpg"}, {"4.jpg", "5.jpg"}}));
}

TEST(AppServer, RequestsRefusedWithTheirReasonAndNothingChanged) {
    tvtest::ScratchDir dir;
    ASSERT_EQ(tvtest::runProcess(SAMPLE_TOOL_BINARY, {"--out", dir.file("root/bug"), "--width", "200", "--height",
                                                      "150", "--frames", "3", "--format", "jpeg"})
                  .exitCode,
              0);
    tvtest::writeFile(dir.file("secret.jpg"), "x");
    fs::create_symlink(dir.file("secret.jpg"), dir.file("root/bug/leak.jpg"));
    // A link to the root of the file system: following it would open everything on the machine,
    // and "path=out" must be refused for it.
    fs::create_symlink("/", dir.file("root/out"));
    const tv::app::AppSettings settings = servingRoot(dir);
    RunningApp app(settings);
    // Taken after the links are made and the server has started, so any later difference comes
    // from the requests.
    const auto before = filesOf(dir.file("root"));
    const std::string port = std::to_string(app.server.port()), token = app.server.token();
    const httplib::Headers own = app.own;
    // Adds the valid token to a case's own headers. The foreign Host, foreign Origin and
    // cross-site cases therefore fail on where they come from, with 403, and not on a missing
    // token, with 401. A Host given here replaces the one the client would fill in.
    auto with = [&](httplib::Headers h) {
        h.insert(own.begin(), own.end());
        return h;
    };
    // 5 << 20 is 5242880 bytes, sent to get the 413 for a body that is too large.
    const std::string huge(5 << 20, 'x');
    const struct Case {
        const char* name;
        std::string method, path;
        httplib::Headers headers;
        std::string body;
        int status;
        // Left empty for the requests that must succeed; their bodies are not searched for an
        // error.
        std::string reason;  // part of the JSON reason
    } cases[] = {
        {"no token", "GET", "/api/folder", {}, "", 401, "token"},
        {"a wrong token", "GET", "/api/folder", {{"X-Tamrivolen-Token", token + "0"}}, "", 401, "token"},
        {"a wrong token in the cookie", "GET", "/", {{"Cookie", "tamrivolen_token=" + token.substr(1)}}, "", 401, "token"},
        {"the token in the cookie", "GET", "/api/folder", {{"Cookie", "a=b; tamrivolen_token=" + token}}, "", 200, ""},
        {"the token in an API address", "GET", "/api/folder?token=" + token, {}, "", 401, "token"},
        {"a foreign Host (DNS rebinding)", "GET", "/api/folder", with({{"Host", "evil.example:" + port}}), "", 403, "address"},
        {"a foreign Origin", "POST", "/api/jobs", with({{"Origin", "http://evil.example"}}), "{}", 403, "other pages"},
        {"a cross-site fetch", "GET", "/api/folder", with({{"Sec-Fetch-Site", "cross-site"}}), "", 403, "other pages"},
        {"the page's own Origin", "GET", "/api/folder", with({{"Origin", "http://127.0.0.1:" + port}}), "", 200, ""},
        {"a folder above", "GET", "/api/folder?path=..", own, "", 400, "outside"},
        {"an absolute folder", "GET", "/api/folder?path=%2Fetc", own, "", 400, "outside"},
        {"a link that leads out", "GET", "/api/folder?path=out", own, "", 400, "outside"},
        {"a frame through a link out", "GET", "/api/thumbnail?path=bug%2Fleak.jpg", own, "", 400, "outside"},
        {"a missing frame", "GET", "/api/thumbnail?path=bug%2Fnone.jpg", own, "", 404, "no such"},
        {"a body that is not JSON", "POST", "/api/jobs", own, "{frames", 400, "not JSON"},
        {"a body past the limit", "POST", "/api/jobs", own, huge, 413, "too large"},
        {"frames that climb", "POST", "/api/jobs", own, R"({"folder":"bug","frames":["../../secret.jpg","a"]})", 400,
         "file name"},
        {"a folder that climbs", "POST", "/api/jobs", own, R"({"folder":"..","frames":["a.jpg","b.jpg"]})", 400,
         "outside"},
        {"one frame", "POST", "/api/jobs", own, R"({"folder":"bug","frames":["frame_000.jpg"]})", 400, "at least 2"},
        {"an unknown mode", "POST", "/api/jobs", own,
         R"({"folder":"bug","frames":["frame_000.jpg","frame_001.jpg"],"mode":"focus"})", 400, "unknown mode"},
        {"a smoothing that is not a number", "POST", "/api/jobs", own,
         R"({"folder":"bug","frames":["frame_000.jpg","frame_001.jpg"],"smooth":"a"})", 400, "number"},
        {"a reference past the frames", "POST", "/api/jobs", own,
         R"({"folder":"bug","frames":["frame_000.jpg","frame_001.jpg"],"reference":3})", 400, "reference"},
        {"strokes of no job", "PUT", "/api/jobs/99/strokes", own, R"({"strokes":[]})", 404, "no such job"},
        {"an export of no job", "POST", "/api/jobs/99/export", own, R"({"name":"x.png"})", 404, "no such"},
        {"a cancel of no job", "POST", "/api/jobs/99/cancel", own, "", 409, "no such job"},
        {"a retouch outside", "POST", "/api/reopen", own, R"({"path":"../secret.jpg"})", 400, "outside"},
        {"a path the API does not have", "GET", "/api/nothing", own, "", 404, "no such"},
    };
    auto client = app.client();
    for (const Case& c : cases) {
        // Anything but GET and PUT goes out as POST, so a case with another method would need a
        // branch here.
        httplib::Result r = c.method == "GET"    ? client.Get(c.path, c.headers)
                            : c.method == "PUT"  ? client.Put(c.path, c.headers, c.body, "application/json")
                                                 : client.Post(c.path, c.headers, c.body, "application/json");
        // The result is empty when no reply came at all, and reading its status would then be
        // invalid.
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->status, c.status) << c.name << ": " << r->body.substr(0, 200);
        if (!c.reason.empty()) {
            const json body = json::parse(r->body, nullptr, false);
            EXPECT_NE(body.value("error", "").find(c.reason), std::string::npos) << c.name << ": " << r->body;
        }
        // Checked on accepted replies as well as refused ones: without this header a browser does
        // not let pages of other origins read the answer.
        EXPECT_FALSE(r->has_header("Access-Control-Allow-Origin")) << c.name;
    }
    // The first page turns the token into a cookie and takes it out of the address.
    const auto first = client.Get("/?token=" + token, {{"Host", "localhost:" + port}});
    ASSERT_TRUE(first);
    // The start page takes the token from its address, while the API refused it there with 401
    // above. localhost is accepted as a Host besides 127.0.0.1.
    EXPECT_EQ(first->status, 302);
    // HttpOnly hides the cookie from scripts, and SameSite=Strict keeps the browser from sending
    // it with requests that other sites start.
    EXPECT_EQ(first->get_header_value("Set-Cookie"),
              "tamrivolen_token=" + token + "; Path=/; HttpOnly; SameSite=Strict");
    EXPECT_EQ(first->get_header_value("Location"), "/");
    const auto page = client.Get("/", {{"Cookie", "tamrivolen_token=" + token}});
    // Fetched with the cookie alone, as a browser does after the redirect.
    EXPECT_NE(page->body.find("<script type=\"module\" src=\"/app.js\">"), std::string::npos);
    EXPECT_EQ(filesOf(dir.file("root")), before);
    // rfind with position 0 finds a match only at the start, so this asks whether the path begins
    // with the cache's parent.
    EXPECT_TRUE(app.server.cacheFolder().string().rfind(dir.file("cache"), 0) == 0);
}

TEST(AppServer, StackFollowedToARetouchedExportAndReopened) {
    tvtest::ScratchDir dir;
    ASSERT_EQ(tvtest::runProcess(SAMPLE_TOOL_BINARY, {"--out", dir.file("root/bug"), "--width", "240", "--height",
                                                      "180", "--frames", "3", "--shift", "4"})
                  .exitCode,
              0);
    fs::create_directories(dir.file("root/broken"));
    // One file is empty and the other is text. The message has to name a.jpg, the first of them.
    tvtest::writeFile(dir.file("root/broken/a.jpg"), "");
    tvtest::writeFile(dir.file("root/broken/b.jpg"), "not a picture");
    const tv::app::AppSettings settings = servingRoot(dir);
    fs::path cache;
    // Not const: the two files of the export are added to it at the end.
    auto before = filesOf(dir.file("root"));
    {
        RunningApp app(settings);
        // Copied out of the scope, because the check that the cache is gone comes after the server
        // has been destroyed.
        cache = app.server.cacheFolder();
        auto c = app.client();
        const auto& own = app.own;
        // Unreadable frames: the job fails, naming the file.
        auto r = c.Post("/api/jobs", own, R"({"folder":"broken","frames":["a.jpg","b.jpg"]})", "application/json");
        ASSERT_EQ(r->status, 201) << r->body;
        json job = app.waitFor(json::parse(r->body)["id"]);
        EXPECT_EQ(job["state"], "failed");
        EXPECT_NE(job["message"].get<std::string>().find("a.jpg"), std::string::npos) << job;
        // A stack, and one queued behind it that is cancelled before it starts.
        const std::string frames = R"({"folder":"bug","frames":["frame_000.tif","frame_001.tif","frame_002.tif"]})";
        // Both jobs are posted without waiting, so the second stands in the queue while the first
        // is worked on.
        r = c.Post("/api/jobs", own, frames, "application/json");
        const int id = json::parse(r->body)["id"];
        r = c.Post("/api/jobs", own, frames, "application/json");
        const int second = json::parse(r->body)["id"];
        // Has to be sent before the wait for the first job; once that one is done, the second
        // could start.
        EXPECT_EQ(c.Post("/api/jobs/" + std::to_string(second) + "/cancel", own, "", "application/json")->status, 200);
        job = app.waitFor(id);
        ASSERT_EQ(job["state"], "done") << job;
        EXPECT_EQ(app.waitFor(second)["state"], "cancelled");
        // Taken from the job, not from the 240 x 180 given to the sample tool; the stroke, the
        // export and the comparison all use this size.
        const int w = job["width"], h = job["height"];
        // A tile of the whole image at a reduction, and one at 1:1.
        r = c.Get("/api/jobs/" + std::to_string(id) + "/tile?level=0&x=0&y=0", own);
        ASSERT_EQ(r->status, 200);
        EXPECT_EQ(r->get_header_value("Content-Type"), "image/bmp");
        // Every BMP file starts with these two letters.
        EXPECT_EQ(r->body.substr(0, 2), "BM");
        // Column 5 lies past the edge at this reduction, which is answered with 404 and not with
        // an empty tile.
        EXPECT_EQ(c.Get("/api/jobs/" + std::to_string(id) + "/tile?level=0&x=5&y=0", own)->status, 404);
        // The same kind of tile, taken from an aligned frame instead of from the result.
        EXPECT_EQ(c.Get("/api/jobs/" + std::to_string(id) + "/tile?level=1&x=0&y=0&source=frame:2", own)->status, 200);
        // A hard stroke from frame 1 through the middle, exported as PNG.
        const json stroke = {{"strokes",
                              {{{"source", "frame:1"}, {"radius", 20}, {"softness", 0}, {"points", {{w / 2, h / 2}}}}}}};
        // A single point with radius 20 and softness 0 makes a disc with a hard edge, so almost
        // every pixel belongs clearly to one image or the other.
        r = c.Put("/api/jobs/" + std::to_string(id) + "/strokes", own, stroke.dump(), "application/json");
        ASSERT_EQ(r->status, 200) << r->body;
        // The refused strokes must not replace the accepted ones: the export below still has to
        // show the disc, and the reopened job has to return it.
        EXPECT_EQ(c.Put("/api/jobs/" + std::to_string(id) + "/strokes", own, R"({"strokes":[{"source":"x"}]})",
                        "application/json")
                      ->status,
                  400);
        const std::string exportUrl = "/api/jobs/" + std::to_string(id) + "/export";
        // A climbing path and an unknown file type are bad requests, 400, while the name of an
        // existing frame is a conflict, 409, so no source picture can be overwritten.
        EXPECT_EQ(c.Post(exportUrl, own, R"({"name":"../out.png"})", "application/json")->status, 400);
        EXPECT_EQ(c.Post(exportUrl, own, R"({"name":"bug/frame_001.tif"})", "application/json")->status, 409);
        EXPECT_EQ(c.Post(exportUrl, own, R"({"name":"bug/out.gif"})", "application/json")->status, 400);
        r = c.Post(exportUrl, own, R"({"name":"bug/out.png"})", "application/json");
        ASSERT_EQ(r->status, 201) << r->body;
        // The same name again is now a conflict as well, since the first export created the file.
        EXPECT_EQ(c.Post(exportUrl, own, R"({"name":"bug/out.png"})", "application/json")->status, 409);
        tv::Image16 exported, frame1, result;
        tv::Problem problem;
        ASSERT_TRUE(tv::loadImage(dir.file("root/bug/out.png"), exported, problem)) << problem;
        // The aligned frames and the result are read from the cache while the server runs; they
        // are gone after it stops.
        const fs::path jobFolder = cache / ("job_" + std::to_string(id));
        ASSERT_TRUE(tv::loadImage((jobFolder / "aligned/aligned_001.tif").string(), frame1, problem)) << problem;
        ASSERT_TRUE(tv::loadImage((jobFolder / "result.tif").string(), result, problem)) << problem;
        // All images are indexed with w and h below, so a different size has to end the test here.
        ASSERT_EQ(std::pair(exported.width, exported.height), std::pair(w, h));
        int inside = 0, outside = 0, frameDiffers = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // Distance from the pixel's centre to the stroke's point. The integer divisions
                // are the same as in the stroke: a width of 239 gives 119 in both places.
                const double d = std::hypot(x + 0.5 - w / 2, y + 0.5 - h / 2);
                const size_t at = (size_t(y) * w + x) * 3;
                const bool same1 = std::equal(&exported.samples[at], &exported.samples[at] + 3, &frame1.samples[at]);
                const bool sameResult = std::equal(&exported.samples[at], &exported.samples[at] + 3, &result.samples[at]);
                frameDiffers += !std::equal(&frame1.samples[at], &frame1.samples[at] + 3, &result.samples[at]);
                // These count wrong pixels, so both must end at 0. The ring between 19.5 and 20.5
                // is left out, because there rounding decides which image a pixel comes from.
                if (d < 19.5) inside += !same1;
                if (d > 20.5) outside += !sameResult;
            }
        EXPECT_EQ(inside, 0) << "pixels inside the stroke that are not frame 1's";
        EXPECT_EQ(outside, 0) << "pixels outside the stroke that are not the result's";
        // If both images were alike, the two checks above would pass whichever one had been
        // copied.
        EXPECT_GT(frameDiffers, 1000) << "frame 1 and the result should differ for the test to show anything";
        // Reopened: the same stack again, with the saved stroke.
        r = c.Post("/api/reopen", own, R"({"path":"bug/out.png.retouch.json"})", "application/json");
        ASSERT_EQ(r->status, 201) << r->body;
        // Reopening creates a new job with its own id, which has to finish stacking before its
        // strokes are compared.
        const int again = json::parse(r->body)["id"];
        EXPECT_EQ(app.waitFor(again)["state"], "done");
        r = c.Get("/api/jobs/" + std::to_string(again) + "/strokes", own);
        EXPECT_EQ(json::parse(r->body), json::parse(stroke.dump()));
    }
    // Stopped: what the user exported stays, nothing else was made, the cache is gone.
    before[dir.file("root/bug/out.png")] = fs::file_size(dir.file("root/bug/out.png"));
    // The sizes are read from the disk, so these two entries match by themselves. What the
    // comparison shows is that no other file appeared, vanished or changed its size.
    before[dir.file("root/bug/out.png.retouch.json")] = fs::file_size(dir.file("root/bug/out.png.retouch.json"));
    EXPECT_EQ(filesOf(dir.file("root")), before);
    EXPECT_FALSE(fs::exists(cache));
}

TEST(AppServer, CancelledJobLeavesNothing) {
    tvtest::ScratchDir dir;
    ASSERT_EQ(tvtest::runProcess(SAMPLE_TOOL_BINARY, {"--out", dir.file("root/big"), "--width", "1200", "--height",
                                                      "900", "--frames", "6", "--shift", "8"})
                  .exitCode,
              0);
    const tv::app::AppSettings settings = servingRoot(dir);
    const auto before = filesOf(dir.file("root"));
    RunningApp app(settings);
    auto c = app.client();
    auto r = c.Post("/api/jobs", app.own,
                    R"({"folder":"big","frames":["frame_000.tif","frame_001.tif","frame_002.tif","frame_003.tif",)"
                    R"("frame_004.tif","frame_005.tif"]})",
                    "application/json");
    const int id = json::parse(r->body)["id"];
    // Up to 3000 rounds with a pause of 2 ms, so the cancel follows closely on the start and meets
    // a job still at work. Entry 0 is the only job this server has.
    for (int k = 0; k < 3000; ++k) {  // until its worker runs
        const auto jobs = json::parse(c.Get("/api/jobs", app.own)->body);
        if (jobs[0]["state"] == "running") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(c.Post("/api/jobs/" + std::to_string(id) + "/cancel", app.own, "", "application/json")->status, 200);
    // The cancel request is answered with 200, but the end of the job is awaited separately before
    // any folder is inspected.
    EXPECT_EQ(app.waitFor(id)["state"], "cancelled");
    // The server is still running here, so the job's folder must have been removed by the cancel
    // itself and not by the clean-up at shutdown.
    EXPECT_TRUE(tvtest::listDir(app.server.cacheFolder().string()).empty());
    EXPECT_EQ(filesOf(dir.file("root")), before);
}
