/*
 * Serves a folder of frames to a browser over HTTP, where stacks are queued as jobs, looked at
 * tile by tile, retouched and exported. runApp reads the arguments, blocks the stop signals and
 * then calls start, which makes the cache folder, the job queue and the routes and binds the port,
 * and serve, which blocks until stop. A request passes the host, origin and token checks before
 * its handler runs. Handlers share the loaded images, strokes and thumbnails under lock_; image
 * takes reading_ before lock_, and code that holds lock_ must not call image, sourceImage or
 * retouched, since they take it themselves.
 */
#include "app/app_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <httplib.h>
#include <iostream>
#include <nlohmann/json.hpp>

#include "app/folder_access.h"
#include "app/page_files.h"
#include "base/file_helpers.h"
#include "base/large_buffers.h"
#include "base/fusion_modes.h"
#include "imageio/image_formats.h"
#include "imageio/image_writers.h"
#include "imageio/loader.h"
#include "pipeline/output_files.h"

// Handed to posix_spawnp in runApp, so that the browser opener gets this process's environment,
// DISPLAY among it.
extern char** environ;

namespace tv::app {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Also the largest .retouch.json that /api/reopen reads, since such a file holds the same strokes.
constexpr size_t kMaxBody = size_t(4) << 20;  // strokes of a long retouch fit; nothing else comes near
// An open stream keeps one of the http server's threads busy for as long as it lasts, so without a
// limit the streams could leave none for tiles and other requests.
constexpr int kMaxStreams = 8;                // progress streams open at once
constexpr size_t kMaxJobs = 200;
// When the map reaches this size it is emptied whole rather than entry by entry; thumbnails are
// then made again as they are asked for.
constexpr size_t kMaxThumbnails = 4000;
// Side of a tile in pixels, counted in the reduced image: at level 3 a tile covers up to 2048 x
// 2048 pixels of the full one.
constexpr int kTile = 256;
constexpr int64_t kForgetAfterSeconds = 20;  // images unlooked-at for this long are let go

// Taken from the steady clock, so that setting the system time neither drops the images early nor
// keeps them longer. Only differences between two readings mean anything.
int64_t steadySeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// 24 random bytes written as 48 hex digits, a form that needs no escaping in an address, a cookie
// or a header.
std::string randomToken() {
    unsigned char bytes[24];
    size_t got = 0;
    while (got < sizeof bytes) {
        // getrandom may give fewer bytes than asked for, or -1 when a signal interrupts it, so the
        // loop goes on from the bytes already there.
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0) got += size_t(n);
    }
    static const char* const hex = "0123456789abcdef";
    std::string token;
    // High half first: the byte 0xA7 becomes "a7".
    for (unsigned char b : bytes) token += hex[b >> 4], token += hex[b & 15];
    return token;
}

// Goes through all the bytes even after a difference, so the time taken does not tell how many
// leading characters of a guess were right. Only a wrong length returns early.
bool sameSecret(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (size_t k = 0; k < a.size(); ++k) diff |= static_cast<unsigned char>(a[k] ^ b[k]);
    return diff == 0;
}

// Errors leave the server in one form, {"error": reason}. It returns void, as the handlers do, so
// a handler can write "return fail(...)" to answer and stop in one statement.
void fail(httplib::Response& res, int status, const std::string& reason) {
    res.status = status;
    res.set_content(json{{"error", reason}}.dump(), "application/json");
}

// Does not touch the status: a handler that wants 201 sets it itself.
void reply(httplib::Response& res, const json& body) { res.set_content(body.dump(), "application/json"); }

// Splits the Cookie header at its semicolons and returns the value of the first cookie with this
// exact name, or an empty string when there is none. For "a=1; b=2" and the name "b", the second
// part is " b=2", loses its leading space and gives "2".
std::string cookie(const httplib::Request& req, const std::string& name) {
    const std::string all = req.get_header_value("Cookie");
    size_t at = 0;
    while (at < all.size()) {
        size_t end = all.find(';', at);
        if (end == std::string::npos) end = all.size();
        std::string part = all.substr(at, end - at);
        part.erase(0, part.find_first_not_of(' '));
        // rfind from position 0 is a prefix test; with the "=" in it, "token" does not match a
        // cookie named "token2".
        if (part.rfind(name + "=", 0) == 0) return part.substr(name.size() + 1);
        at = end + 1;
    }
    return "";
}

// An image as a 24-bit BMP, rows bottom up, which every browser shows.
std::string bmp(const std::vector<uint8_t>& rgb, int32_t width, int32_t height) {
    // BMP rows are padded to a multiple of 4 bytes: a width of 3 takes 9 bytes of color and is
    // stored as 12. The padding stays zero from the string's initial fill.
    const int32_t stride = (width * 3 + 3) & ~3;
    // 54 is the 14-byte file header and the 40-byte info header together. An image of 2 x 2 has a
    // stride of 8 and so takes 70 bytes.
    const uint32_t size = 54 + uint32_t(stride) * uint32_t(height);
    std::string out(size, '\0');
    // BMP numbers are little-endian, so the lowest byte goes first whatever the machine's own
    // order is.
    auto put32 = [&](size_t at, uint32_t v) {
        for (int k = 0; k < 4; ++k) out[at + k] = char((v >> (8 * k)) & 255);
    };
    out[0] = 'B', out[1] = 'M';
    // In order: the file size, where the pixels begin, the size of the info header, the width and
    // the height. A positive height is what says that the rows run bottom up. Header fields not
    // set here stay zero, which for the compression field means plain pixels.
    put32(2, size), put32(10, 54), put32(14, 40), put32(18, uint32_t(width)), put32(22, uint32_t(height));
    // One color plane and 24 bits a pixel; both are 16-bit fields whose high byte is already zero.
    out[26] = 1, out[28] = 24;
    put32(34, size - 54);
    for (int32_t y = 0; y < height; ++y) {
        char* row = out.data() + 54 + size_t(height - 1 - y) * size_t(stride);
        for (int32_t x = 0; x < width; ++x) {
            const uint8_t* p = &rgb[(size_t(y) * size_t(width) + size_t(x)) * 3];
            // BMP stores blue, green, red, so the samples are written in reverse.
            row[x * 3] = char(p[2]), row[x * 3 + 1] = char(p[1]), row[x * 3 + 2] = char(p[0]);
        }
    }
    return out;
}

// The part of image at a reduction of 2^level: pixel (x, y) is the mean of the block it covers; 8 bits.
std::vector<uint8_t> reduced(const Image16& image, int32_t level, int32_t x0, int32_t y0, int32_t w, int32_t h) {
    const int32_t f = 1 << level;
    std::vector<uint8_t> rgb(size_t(w) * size_t(h) * 3);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            // 64 bits, because a block at level 16 can hold 2^32 samples of up to 65535 each.
            uint64_t sum[3] = {0, 0, 0};
            uint32_t count = 0;
            // x0, y0, w and h count reduced pixels, f full ones per reduced pixel. Blocks on the
            // right and bottom edges are cut at the image: with a width of 5 at level 1, reduced
            // column 2 covers only column 4, and count makes its mean come out right. A block
            // wholly outside has a count of 0 and gives black.
            for (int32_t sy = (y0 + y) * f; sy < std::min(image.height, (y0 + y + 1) * f); ++sy)
                for (int32_t sx = (x0 + x) * f; sx < std::min(image.width, (x0 + x + 1) * f); ++sx) {
                    const uint16_t* p = &image.samples[(size_t(sy) * size_t(image.width) + size_t(sx)) * 3];
                    sum[0] += p[0], sum[1] += p[1], sum[2] += p[2], ++count;
                }
            for (int c = 0; c < 3; ++c)
                rgb[(size_t(y) * size_t(w) + size_t(x)) * 3 + c] = count ? to8Bit(uint16_t(sum[c] / count)) : 0;
        }
    return rgb;
}

// What the page learns of a job, sent by both /api/jobs and the event stream, so the two have the
// same form.
json jobJson(const Job& job) {
    return {{"id", job.id},
            {"folder", job.request.folder},
            {"frames", job.request.frames},
            {"mode", job.request.mode},
            {"state", stateName(job.state)},
            {"stage", job.stage},
            {"percent", job.percent},
            {"message", job.message},
            {"width", job.width},
            {"height", job.height},
            {"orientation", job.orientation},
            {"leftOut", job.leftOut}};
}

// A job's request from a page's JSON; false with the reason when it is not one.
bool parseRequest(const json& j, JobRequest& r, std::string& problem) {
    // The "return problem = ..., false" used here and below sets the reason and returns false
    // through the comma operator. On false, r may be partly filled and must not be used.
    if (!j.is_object() || !j.contains("folder") || !j["folder"].is_string() || !j.contains("frames") ||
        !j["frames"].is_array())
        return problem = "a job needs a folder and its frames", false;
    r.folder = j["folder"].get<std::string>();
    for (const auto& f : j["frames"]) {
        if (!f.is_string()) return problem = "a frame is a file name", false;
        // Frames must be plain names, because handlers join them to the folder's path; a slash or
        // ".." could lead to another place.
        const std::string name = f.get<std::string>();
        if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
            return problem = "a frame is a file name in the folder", false;
        r.frames.push_back(name);
    }
    if (r.frames.size() < 2) return problem = "a stack needs at least 2 frames", false;
    if (r.frames.size() > 100000) return problem = "too many frames", false;
    FusionMode mode{};
    try {
        // A key that is absent takes its default, while one of the wrong type makes value() throw,
        // which the catch below turns into a reason for the page.
        r.mode = j.value("mode", std::string(kOwnDefaultMode));
        // The parsed mode serves only as a check; the request keeps the name, which can be written
        // back to JSON as it is.
        if (!parseFusionMode(r.mode, mode)) return problem = "unknown mode '" + r.mode + "'", false;
        // Out of range values are pulled in rather than refused: 0 becomes 1 and 100 becomes 64.
        r.smooth = std::clamp(j.value("smooth", 12), 1, 64);
        r.align = j.value("align", true), r.breathing = j.value("breathing", true);
        r.crop = j.value("crop", true), r.match = j.value("match", true);
        r.reference = j.value("reference", 0);
        // Frames are numbered from 1 here, so with 5 frames 5 is the last one allowed, and 0
        // leaves the choice to the program.
        if (r.reference < 0 || r.reference > int32_t(r.frames.size()))
            return problem = "the reference is a frame's number from 1 (0 to choose it)", false;
    } catch (const json::exception&) {
        return problem = "mode is a name, smooth and reference numbers, align, breathing, crop and match true or false",
               false;
    }
    return true;
}

// A job's request as parseRequest reads it (what a retouch file keeps of its stack).
json requestJson(const JobRequest& r) {
    // The keys must stay the same as those parseRequest reads, or a saved retouch would reopen
    // with defaults in place of its settings, or not at all.
    return {{"folder", r.folder}, {"frames", r.frames},   {"mode", r.mode},   {"smooth", r.smooth},
            {"align", r.align},   {"breathing", r.breathing}, {"crop", r.crop}, {"match", r.match},
            {"reference", r.reference}};
}

}  // namespace

AppServer::AppServer(AppSettings settings) : settings_(std::move(settings)) {
    // From here on the token is never empty, which the token check relies on: a request without a
    // token gives an empty string, and sameSecret refuses it by its length.
    if (settings_.token.empty()) settings_.token = randomToken();
}

AppServer::~AppServer() {
    // Also right after a start that failed part way: http_ may be null, the janitor not started
    // and cache_ empty, and each is tested before use. Stopping comes before the join because the
    // janitor's loop ends only on stopping_.
    stop();
    if (janitor_.joinable()) janitor_.join();
    jobs_.reset();  // ends every worker first: they write into the cache folder
    std::error_code ec;
    if (!cache_.empty()) fs::remove_all(cache_, ec);
}

std::string AppServer::address() const {
    const std::string host = settings_.listen == "0.0.0.0" ? "127.0.0.1" : settings_.listen;
    return "http://" + host + ":" + std::to_string(port_) + "/?token=" + settings_.token;
}

bool AppServer::start(std::string& problem) {
    std::error_code ec;
    // The canonical form has its symbolic links resolved and is absolute; paths from requests are
    // later checked against it by insideRoot.
    root_ = fs::canonical(settings_.folder, ec);
    if (ec || !fs::is_directory(root_)) return problem = "cannot open the folder " + settings_.folder.string(), false;
    const fs::path parent = settings_.cacheParent.empty() ? fs::temp_directory_path(ec) : settings_.cacheParent;
    std::string pattern = (parent / "tamrivolen_app_XXXXXX").string();
    // mkdtemp replaces the six X in place with a name not in use, so it needs a writable string;
    // afterwards pattern holds the folder's real path.
    if (!::mkdtemp(pattern.data())) return problem = "cannot make a cache folder in " + parent.string(), false;
    cache_ = pattern;
    jobs_ = std::make_unique<JobQueue>(root_, cache_, settings_.worker);
    http_ = std::make_unique<httplib::Server>();
    http_->set_payload_max_length(kMaxBody);
    http_->set_keep_alive_max_count(1000);
    http_->set_read_timeout(30, 0);
    // Registered before port_ is known. That works because the handlers read port_ through this
    // when a request comes, and none is served before serve.
    routes();
    janitor_ = std::thread([this] { forgetImagesWhenIdle(); });
    // Without a port in the settings, the system picks a free one. Binding here and accepting in
    // serve lets runApp print the address and open the browser first; a connection made in between
    // waits in the socket's queue.
    port_ = settings_.port > 0 ? (http_->bind_to_port(settings_.listen, settings_.port) ? settings_.port : -1)
                               : http_->bind_to_any_port(settings_.listen);
    if (port_ <= 0) return problem = "cannot listen on " + settings_.listen + " port " + std::to_string(settings_.port), false;
    return true;
}

void AppServer::serve() { http_->listen_after_bind(); }

void AppServer::stop() {
    // Set before the http server is told to stop, so that open event streams and the janitor see
    // it and end. It may be called twice, by runApp's waiter and again by the destructor.
    stopping_ = true;
    if (http_) http_->stop();
}

// Runs in the janitor thread. The short sleep bounds how long the destructor waits for it to end,
// at about 200 ms.
void AppServer::forgetImagesWhenIdle() {
    while (!stopping_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (steadySeconds() - lastLook_ < kForgetAfterSeconds) continue;
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (images_.empty() && retouched_.empty()) continue;
            // Only the server's own references go: a handler still working on an image holds a
            // shared_ptr of its own, and the image lives until that handler is done.
            images_.clear();
            retouched_.clear();
        }
        releaseKeptLargeBuffers();  // tiles being made still hold theirs; those go when they are done
        // Asks the C library to give freed heap memory back to the system, which it would
        // otherwise keep for later use.
        malloc_trim(0);
    }
}

// Returns the image at path, from memory when it is held, or null when it cannot be read. Each
// call puts off the janitor's clearing.
std::shared_ptr<const Image16> AppServer::image(const fs::path& path) {
    lastLook_ = steadySeconds();
    const auto held = [&]() -> std::shared_ptr<const Image16> {
        std::lock_guard<std::mutex> hold(lock_);
        for (const auto& [p, img] : images_)
            if (p == path.string()) return img;
        return nullptr;
    };
    if (auto img = held()) return img;
    // One image read at a time, so that the tiles a page asks for at once do not each read the image.
    std::lock_guard<std::mutex> reading(reading_);
    // Another thread may have read this very image while this one waited for reading_, so it looks
    // again before reading.
    if (auto img = held()) return img;
    auto loaded = std::make_shared<Image16>();
    Problem problem;
    if (!loadImage(path.string(), *loaded, problem)) return nullptr;
    // lock_ is taken only now, after the slow read, so requests that need the strokes or
    // thumbnails are not held up by it.
    std::lock_guard<std::mutex> hold(lock_);
    images_.insert(images_.begin(), {path.string(), loaded});
    // The newest is in front, so the one read longest ago goes, even if it was looked at since.
    // Whoever still uses it keeps it alive.
    if (images_.size() > 2) images_.pop_back();  // the result and a frame to compare it with
    return loaded;
}

// Turns a source's name into an image: "result", "depth", "frame:3" for the third aligned frame,
// or "job:7" for the result of job 7. Null stands for an unknown name, a number out of range or an
// image that cannot be read. "result" means the result without strokes here; retouched adds them.
std::shared_ptr<const Image16> AppServer::sourceImage(const Job& job, const std::string& source) {
    if (source == "result") return image(job.result());
    if (source == "depth") return image(job.depthMap());
    if (source.rfind("frame:", 0) == 0) {
        // atoi gives 0 for text that is no number, and the range check refuses 0, as frames count
        // from 1.
        const int32_t k = std::atoi(source.c_str() + 6);
        if (k < 1 || k > int32_t(job.request.frames.size())) return nullptr;
        return image(job.alignedFrame(k));
    }
    if (source.rfind("job:", 0) == 0) {
        const auto other = jobs_->job(std::atoi(source.c_str() + 4));
        // Another job's result counts only when it is done and comes from the same folder.
        if (!other || other->state != JobState::Done || other->request.folder != job.request.folder) return nullptr;
        return image(other->result());
    }
    return nullptr;
}

// The job's result with its strokes painted, made again whenever the strokes change.
std::shared_ptr<const Image16> AppServer::retouched(int32_t id) {
    const auto job = jobs_->job(id);
    if (!job || job->state != JobState::Done) return nullptr;
    std::vector<Stroke> strokes;
    uint64_t version = 0;
    {
        // The strokes and their version are copied under one lock, so they belong together. If new
        // strokes arrive during the painting, the picture is stored under the old version, and the
        // next call finds no match and paints again.
        std::lock_guard<std::mutex> hold(lock_);
        strokes = strokes_[id];
        version = strokesVersion_[id];
        const auto it = retouched_.find(id);
        if (it != retouched_.end() && it->second.first == version) return it->second.second;
    }
    const auto result = image(job->result());
    if (!result || strokes.empty()) return result;
    // A copy, because the result is shared with other requests and must stay without strokes.
    auto painted = std::make_shared<Image16>(*result);
    for (size_t k = 0; k < strokes.size();) {  // consecutive strokes of one source together: each source read once
        // Only neighbors are grouped, which keeps the order of the strokes: sources A, A, B, A
        // give three groups, not two. A group whose source cannot be had is passed over.
        size_t end = k;
        std::vector<const Stroke*> group;
        while (end < strokes.size() && strokes[end].source == strokes[k].source) group.push_back(&strokes[end++]);
        if (const auto source = sourceImage(*job, strokes[k].source))
            paintStrokes(*painted, *source, group);
        k = end;
    }
    std::lock_guard<std::mutex> hold(lock_);
    retouched_[id] = {version, painted};
    return painted;
}

void AppServer::routes() {
    using httplib::Request;
    using httplib::Response;
    httplib::Server& s = *http_;

    // Every request: the server's own Host, no foreign Origin, the token.
    s.set_pre_routing_handler([this](const Request& req, Response& res) {
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_header("X-Frame-Options", "DENY");
        res.set_header("Referrer-Policy", "no-referrer");
        res.set_header("Cache-Control", "no-store");
        res.set_header("Content-Security-Policy",
                       "default-src 'self'; img-src 'self' blob: data:; connect-src 'self'; frame-ancestors 'none'");
        const std::string host = req.get_header_value("Host"), port = ":" + std::to_string(port_);
        const bool ownHost = host == "127.0.0.1" + port || host == "localhost" + port || host == "[::1]" + port ||
                             host == settings_.listen + port || (settings_.listen == "0.0.0.0" && !host.empty());
        if (!ownHost) return fail(res, 403, "this server answers only at its own address"), httplib::Server::HandlerResponse::Handled;
        // Browsers name the page a request comes from in Origin. It must be this server itself; a
        // request without the header goes on to the checks below.
        const std::string origin = req.get_header_value("Origin");
        if (!origin.empty() && origin != "http://" + host)
            return fail(res, 403, "requests from other pages are refused"), httplib::Server::HandlerResponse::Handled;
        if (req.get_header_value("Sec-Fetch-Site") == "cross-site")
            return fail(res, 403, "requests from other pages are refused"), httplib::Server::HandlerResponse::Handled;
        std::string given = cookie(req, "tamrivolen_token");
        if (given.empty()) given = req.get_header_value("X-Tamrivolen-Token");
        // A token in the address counts only for "/", the page the printed address opens.
        if (given.empty() && req.path == "/" && req.has_param("token")) given = req.get_param_value("token");
        if (!sameSecret(given, settings_.token))
            return fail(res, 401, "the token is missing or wrong: open the address the program printed"),
                   httplib::Server::HandlerResponse::Handled;
        // Unhandled lets the request go on to its route; Handled above ends it with the answer
        // already set.
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // Whatever a handler throws, such as a failed allocation, becomes a 500, and the exception's
    // text is not sent.
    s.set_exception_handler([](const Request&, Response& res, std::exception_ptr) {
        fail(res, 500, "the server failed on this request");
    });
    // The library calls this for error answers of any origin. A body is there when fail has
    // already given the reason, so only bare errors get one: unknown paths, or a 413 for a body
    // over kMaxBody.
    s.set_error_handler([](const Request&, Response& res) {
        if (res.body.empty()) fail(res, res.status, res.status == 413 ? "the request is too large" : "no such thing");
    });

    s.Get("/", [this](const Request& req, Response& res) {
        if (req.has_param("token")) {  // the first page: the token becomes a cookie and leaves the address
            // HttpOnly keeps the cookie from scripts, and SameSite=Strict keeps it off requests
            // that other sites start. As a cookie, the token also goes along with images and event
            // streams, for which a page cannot set headers.
            res.set_header("Set-Cookie", "tamrivolen_token=" + settings_.token + "; Path=/; HttpOnly; SameSite=Strict");
            res.set_redirect("/");
            return;
        }
        for (const PageFile& f : pageFiles())
            if (f.name == "index.html") res.set_content(std::string(f.bytes), std::string(f.type));
    });
    // index.html is passed over, since "/" serves it. The handlers capture f by value because they
    // outlive the loop.
    for (const PageFile& f : pageFiles()) {
        if (f.name == "index.html") continue;
        s.Get("/" + std::string(f.name), [f](const Request&, Response& res) {
            res.set_content(std::string(f.bytes), std::string(f.type));
        });
    }

    s.Get("/api/folder", [this](const Request& req, Response& res) {
        const auto folder = insideRoot(root_, req.get_param_value("path"));
        std::error_code ec;
        if (!folder) return fail(res, 400, "the path leads outside the folder");
        if (!fs::is_directory(*folder, ec)) return fail(res, 404, "no such folder");
        const FolderListing listing = listFolder(root_, *folder);
        json frames = json::array();
        for (const FrameEntry& f : listing.frames)
            frames.push_back({{"name", f.name}, {"bytes", f.bytes}, {"capturedAt", f.capturedAt}, {"ours", f.ours},
                              {"orientation", f.orientation}});
        reply(res, {{"path", relativeName(root_, *folder)},
                    {"folders", listing.folders},
                    {"frames", frames},
                    {"stacks", splitByCaptureTime(listing.frames)}});
    });

    s.Get("/api/thumbnail", [this](const Request& req, Response& res) {
        const auto file = insideRoot(root_, req.get_param_value("path"));
        std::error_code ec;
        if (!file) return fail(res, 400, "the path leads outside the folder");
        if (!fs::is_regular_file(*file, ec)) return fail(res, 404, "no such frame");
        // The time of the last change is part of the key, so a frame that was rewritten gets a new
        // thumbnail. The old entry stays until the map is emptied.
        const std::string key = file->string() + "|" + std::to_string(fs::last_write_time(*file, ec).time_since_epoch().count());
        {
            std::lock_guard<std::mutex> hold(lock_);
            const auto it = thumbnails_.find(key);
            if (it != thumbnails_.end()) return res.set_content(it->second, "image/bmp");
        }
        // A thumbnail stored by the camera spares reading the whole frame; it is sent as it is and
        // not kept in the map.
        if (const auto camera = exifThumbnail(*file)) return res.set_content(*camera, "image/jpeg");
        Image16 frame;
        Problem problem;
        if (!loadImage(file->string(), frame, problem)) return fail(res, 422, "the frame cannot be read");
        // Halves until both sides are at most 240: a width of 6000 gives level 5 and 187 pixels. A
        // frame of 6000 x 10 would then have a height of 0, which the max below lifts to 1.
        int32_t level = 0;
        while ((frame.width >> level) > 240 || (frame.height >> level) > 240) ++level;
        const int32_t w = std::max(1, frame.width >> level), h = std::max(1, frame.height >> level);
        const std::string picture = bmp(reduced(frame, level, 0, 0, w, h), w, h);
        std::lock_guard<std::mutex> hold(lock_);
        if (thumbnails_.size() >= kMaxThumbnails) thumbnails_.clear();
        thumbnails_[key] = picture;
        res.set_content(picture, "image/bmp");
    });

    s.Get("/api/jobs", [this](const Request&, Response& res) {
        json all = json::array();
        for (const Job& job : jobs_->jobs()) all.push_back(jobJson(job));
        reply(res, all);
    });

    s.Post("/api/jobs", [this](const Request& req, Response& res) {
        JobRequest request;
        std::string problem;
        // With false as the last argument, parse returns a discarded value on bad input instead of
        // throwing, so the page gets a 400 and not a 500.
        const json body = json::parse(req.body, nullptr, false);
        if (body.is_discarded()) return fail(res, 400, "the body is not JSON");
        if (!parseRequest(body, request, problem)) return fail(res, 400, problem);
        const auto folder = insideRoot(root_, request.folder);
        std::error_code ec;
        if (!folder) return fail(res, 400, "the path leads outside the folder");
        if (!fs::is_directory(*folder, ec)) return fail(res, 404, "no such folder");
        // The joined paths are checked too, before anything is queued; one frame that insideRoot
        // refuses refuses the whole job.
        for (const std::string& name : request.frames)
            if (!insideRoot(root_, relativeName(root_, *folder / name))) return fail(res, 400, name + " leads outside the folder");
        if (jobs_->jobs().size() >= kMaxJobs) return fail(res, 429, "too many jobs; restart the application");
        // Stored relative to the root: sourceImage compares folders as text, and an export joins
        // this to root_.
        request.folder = relativeName(root_, *folder);
        res.status = 201;
        reply(res, {{"id", jobs_->add(request)}});
    });

    s.Post(R"(/api/jobs/(\d+)/cancel)", [this](const Request& req, Response& res) {
        if (!jobs_->cancel(std::atoi(req.matches[1].str().c_str()))) return fail(res, 409, "no such job running or queued");
        reply(res, {{"cancelled", true}});
    });

    // Every job's state, as server-sent events: one at once, then one on every change.
    s.Get("/api/events", [this](const Request&, Response& res) {
        // Adding first and testing the old value means two requests at once cannot both take the
        // last place. With 8 open, the ninth sees 8, gives its count back and is refused.
        if (streams_.fetch_add(1) >= kMaxStreams) {
            streams_.fetch_sub(1);
            return fail(res, 429, "too many progress streams open");
        }
        // The last state sent, with all bits set for "nothing yet". It is shared because it must
        // last from one call of the provider to the next, after this handler has returned.
        auto seen = std::make_shared<uint64_t>(~uint64_t(0));
        // The server calls the provider again and again until it returns false or the page goes
        // away. The last argument runs when the stream ends and gives back its place.
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, seen](size_t, httplib::DataSink& sink) {
                if (stopping_) return false;
                // The first call does not wait, and 0 differs from the starting value, so the page
                // gets the state at once. Later calls wait at most a second, which also bounds how
                // long a stopping server waits for the stream.
                const uint64_t now = *seen == ~uint64_t(0) ? 0 : jobs_->waitForChange(*seen, std::chrono::seconds(1));
                if (now != *seen) {
                    *seen = now;
                    json all = json::array();
                    for (const Job& job : jobs_->jobs()) all.push_back(jobJson(job));
                    const std::string event = "data: " + all.dump() + "\n\n";
                    return sink.write(event.data(), event.size());
                }
                // A line that begins with a colon is a comment in server-sent events, and the page
                // ignores it. Writing it when nothing has changed also shows whether the
                // connection is still there.
                const std::string ping = ": ping\n\n";
                return sink.write(ping.data(), ping.size());
            },
            [this](bool) { streams_.fetch_sub(1); });
    });

    s.Get(R"(/api/jobs/(\d+)/tile)", [this](const Request& req, Response& res) {
        const auto job = jobs_->job(std::atoi(req.matches[1].str().c_str()));
        if (!job || job->state != JobState::Done) return fail(res, 404, "no such result");
        const std::string source = req.has_param("source") ? req.get_param_value("source") : "result";
        // An absent level, x or y reads as an empty string and so becomes 0.
        const int32_t level = std::atoi(req.get_param_value("level").c_str());
        const int32_t tx = std::atoi(req.get_param_value("x").c_str()), ty = std::atoi(req.get_param_value("y").c_str());
        // The limit on level also keeps the shifts below within 32 bits.
        if (level < 0 || level > 16 || tx < 0 || ty < 0) return fail(res, 400, "level, x and y are small whole numbers");
        const auto picture = source == "result" ? retouched(job->id) : sourceImage(*job, source);
        if (!picture) return fail(res, 404, "no such image of the job");
        // Rounded up, so that a partly filled last block still gets a pixel: a width of 1001 at
        // level 2 gives (1001 + 3) >> 2 = 251.
        const int32_t w = (picture->width + (1 << level) - 1) >> level, h = (picture->height + (1 << level) - 1) >> level;
        if (tx * kTile >= w || ty * kTile >= h) return fail(res, 404, "the tile lies outside the image");
        // Tiles at the right and bottom edges are smaller: with w = 600, tile 2 starts at 512 and
        // is 88 wide.
        const int32_t tw = std::min(kTile, w - tx * kTile), th = std::min(kTile, h - ty * kTile);
        res.set_content(bmp(reduced(*picture, level, tx * kTile, ty * kTile, tw, th), tw, th), "image/bmp");
    });

    s.Get(R"(/api/jobs/(\d+)/strokes)", [this](const Request& req, Response& res) {
        std::lock_guard<std::mutex> hold(lock_);
        // A job without strokes has no entry yet; the index operator makes an empty one.
        reply(res, strokesJson(strokes_[std::atoi(req.matches[1].str().c_str())]));
    });

    s.Put(R"(/api/jobs/(\d+)/strokes)", [this](const Request& req, Response& res) {
        const int32_t id = std::atoi(req.matches[1].str().c_str());
        if (!jobs_->job(id)) return fail(res, 404, "no such job");
        std::vector<Stroke> strokes;
        std::string problem;
        if (!parseStrokes(json::parse(req.body, nullptr, false), strokes, problem)) return fail(res, 400, problem);
        std::lock_guard<std::mutex> hold(lock_);
        // The list sent replaces the old one whole. The version must grow with it, under the same
        // lock, or retouched would go on giving the picture painted from the old strokes.
        strokes_[id] = std::move(strokes);
        ++strokesVersion_[id];
        reply(res, {{"strokes", strokes_[id].size()}});
    });

    // The retouched result written where the user names it (a new file inside the folder, in the format its name
    // asks for, with the first frame's metadata, upright; a file that is there, a frame among them, is kept), and
    // beside it NAME.retouch.json to reopen the retouch.
    s.Post(R"(/api/jobs/(\d+)/export)", [this](const Request& req, Response& res) {
        const auto job = jobs_->job(std::atoi(req.matches[1].str().c_str()));
        if (!job || job->state != JobState::Done) return fail(res, 404, "no such result");
        const json body = json::parse(req.body, nullptr, false);
        if (!body.is_object() || !body.contains("name") || !body["name"].is_string())
            return fail(res, 400, "an export needs a name");
        const std::string name = body["name"].get<std::string>();
        const auto target = insideRoot(root_, name);
        if (!target) return fail(res, 400, "the path leads outside the folder");
        JobOutputs outputs = ownResultJob("Tamrivolen " TAMRIVOLEN_VERSION).outputs;
        // The ending of the name chooses the format, which is written straight into outputs.
        if (!formatOfPath(target->string(), outputs.result.format))
            return fail(res, 400, "the name ends in .tif, .png, .jpg or .webp");
        // These two formats are written with 8 bits a channel.
        if (outputs.result.format == ImageFormat::Jpeg || outputs.result.format == ImageFormat::Webp)
            outputs.result.depth = 8;
        const fs::path sidecar = target->string() + ".retouch.json";
        std::error_code ec;
        // symlink_status looks at a link itself, so a link whose target is missing counts as
        // existing too. Both names are tested before the painting, so a taken name is refused
        // before any work or writing.
        if (fs::exists(fs::symlink_status(*target, ec)) || fs::exists(fs::symlink_status(sidecar, ec)))
            return fail(res, 409, relativeName(root_, *target) + " exists; name another file");
        if (!fs::is_directory(target->parent_path(), ec)) return fail(res, 404, "no such folder");
        const auto picture = retouched(job->id);
        if (!picture) return fail(res, 500, "the result cannot be read");
        // Metadata comes from the first frame as it lies in the folder, not from its aligned
        // version.
        const std::string first = (root_ / job->request.folder / job->request.frames.front()).string();
        if (const auto problem = writeResult(target->string(), *picture, carriedMetadata(first, outputs), outputs))
            return fail(res, 500, "cannot write " + relativeName(root_, *target));
        json saved = requestJson(job->request);
        {
            std::lock_guard<std::mutex> hold(lock_);
            saved["strokes"] = strokesJson(strokes_[job->id])["strokes"];
        }
        const std::string text = saved.dump(1) + "\n";
        // O_EXCL makes the open fail if the file appeared after the test above, rather than
        // overwrite it. O_CLOEXEC keeps the descriptor out of programs started meanwhile.
        const int fd = ::open(sidecar.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0 || !writeFully(fd, text.data(), text.size())) {
            // A sidecar written in part is removed; when the open itself failed, a file of that
            // name is not this one's and is left alone.
            if (fd >= 0) ::close(fd), fs::remove(sidecar, ec);
            return fail(res, 500, "cannot write " + relativeName(root_, sidecar));
        }
        ::close(fd);
        res.status = 201;
        reply(res, {{"path", relativeName(root_, *target)}, {"retouch", relativeName(root_, sidecar)}});
    });

    // A saved retouch: its stack queued again (the same bits) with its strokes.
    s.Post("/api/reopen", [this](const Request& req, Response& res) {
        const json body = json::parse(req.body, nullptr, false);
        if (!body.is_object() || !body.contains("path") || !body["path"].is_string())
            return fail(res, 400, "reopening needs the path of a .retouch.json file");
        const auto file = insideRoot(root_, body["path"].get<std::string>());
        std::error_code ec;
        if (!file) return fail(res, 400, "the path leads outside the folder");
        if (!fs::is_regular_file(*file, ec) || fs::file_size(*file, ec) > kMaxBody) return fail(res, 404, "no such retouch");
        std::ifstream in(*file);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const json saved = json::parse(text, nullptr, false);
        JobRequest request;
        std::string problem;
        std::vector<Stroke> strokes;
        // The order matters: parseRequest has made sure that saved is an object before value() is
        // called on it, which throws on anything else. The strokes are wrapped in an object of
        // their own, the form in which the page sends them; a file without strokes gives an empty
        // list.
        if (saved.is_discarded() || !parseRequest(saved, request, problem) ||
            !parseStrokes(json{{"strokes", saved.value("strokes", json::array())}}, strokes, problem))
            return fail(res, 422, "not a retouch: " + problem);
        const auto folder = insideRoot(root_, request.folder);
        if (!folder || !fs::is_directory(*folder, ec)) return fail(res, 404, "the retouch's folder is not there");
        // The stack is queued as a new job with a new number, and the strokes are stored under
        // that number. They show once the job is done, as retouched gives nothing before.
        const int32_t id = jobs_->add(request);
        std::lock_guard<std::mutex> hold(lock_);
        strokes_[id] = std::move(strokes);
        ++strokesVersion_[id];
        res.status = 201;
        reply(res, {{"id", id}});
    });
}

// Returns 0 after a normal stop or the help, 2 for wrong arguments and 3 when the server cannot
// start.
int runApp(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err) {
    // Counts only as the first argument. The server's jobs are run by this same program, whose
    // path goes into settings.worker below.
    if (!args.empty() && args[0] == "--worker") return runWorker(in, out);
    AppSettings settings;
    bool browser = true;
    settings.folder = ".";
    for (size_t k = 0; k < args.size(); ++k) {
        const std::string& a = args[k];
        // An option that needs a value but stands last matches neither branch and ends in the
        // message about unknown options.
        const bool hasValue = k + 1 < args.size();
        if (a == "--port" && hasValue) {
            char* end = nullptr;
            const long port = std::strtol(args[++k].c_str(), &end, 10);
            // *end is not zero when text follows the number, as in "80x"; an empty value reads as
            // 0 and is refused by the range.
            if (*end || port < 1 || port > 65535) return err << "tamrivolen: --port takes 1 to 65535\n", 2;
            settings.port = int(port);
        } else if (a == "--listen" && hasValue) {
            settings.listen = args[++k];
        } else if (a == "--no-browser") {
            browser = false;
        } else if (a == "-h" || a == "--help") {
            out << "Usage: tamrivolen app [FOLDER] [--port N] [--listen ADDRESS] [--no-browser]\n"
                   "Serves FOLDER (the current one by default) to a browser on this machine: find the stacks in it,\n"
                   "stack them, look at the results at 1:1, retouch them from any frame, export. The address it\n"
                   "prints carries a secret token; --listen 0.0.0.0 serves other machines too, still only with it.\n";
            return 0;
        } else if (!a.empty() && a[0] == '-') {
            return err << "tamrivolen: app takes FOLDER, --port N, --listen ADDRESS and --no-browser, not '" << a << "'\n", 2;
        } else {
            settings.folder = a;
        }
    }
    char self[4096];
    // The link gives the path of the running program even when it was started by a bare name found
    // through PATH. readlink adds no terminating zero, hence the assign with a length.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return err << "tamrivolen: cannot find this program to run its jobs\n", 3;
    settings.worker.assign(self, size_t(n));
    // Ctrl-C, SIGTERM and SIGHUP stop the server (and its jobs, which clean up after themselves), then the
    // cache folder goes: they are held here and taken by one thread.
    sigset_t stops;
    sigemptyset(&stops);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, sig);
    // Must come before the server starts its threads: they inherit this mask. In a thread without
    // it, a signal would end the process at once and leave the cache folder behind.
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    AppServer server(settings);
    std::string problem;
    if (!server.start(problem)) return err << "tamrivolen: " << problem << "\n", 3;
    // Started only after start has succeeded, so the return above leaves no running thread behind.
    std::thread waiter([&] {
        int sig = 0;
        sigwait(&stops, &sig);
        server.stop();
    });
    out << "Serving " << fs::canonical(settings.folder).string() << " at " << server.address() << "\n"
        << "Press Ctrl-C to stop.\n"
        << std::flush;
    // Without a display there is no browser to open, and the printed address has to do. A failed
    // spawn is ignored for the same reason.
    if (browser && (std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY"))) {
        // The browser gets the address as one argument: nothing here passes through a shell.
        const std::string address = server.address();
        std::string opener = "xdg-open";
        char* argv[] = {opener.data(), const_cast<char*>(address.c_str()), nullptr};
        pid_t pid = -1;
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        // The opener's messages would otherwise mix with this program's own on the terminal.
        posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&files, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        // Everything above standard error is closed in the child, so a browser that outlives the
        // server holds none of its files or sockets.
        posix_spawn_file_actions_addclosefrom_np(&files, 3);
        if (posix_spawnp(&pid, "xdg-open", &files, nullptr, argv, environ) == 0) ::waitpid(pid, nullptr, WNOHANG);
        posix_spawn_file_actions_destroy(&files);
    }
    server.serve();
    ::kill(::getpid(), SIGTERM);  // the waiter ends too when the server stopped by itself
    // If a signal stopped the server, the waiter is already done; the SIGTERM just sent then stays
    // pending, since it is blocked, and does not end the process.
    waiter.join();
    // Printed before the cleanup: server's destructor runs on return, ends the jobs and removes
    // the cache folder.
    out << "Stopped.\n" << std::flush;
    return 0;
}

}  // namespace tv::app
