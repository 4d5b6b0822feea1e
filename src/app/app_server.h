// The application's HTTP server: the page, and the API it speaks (folders, thumbnails, jobs and their progress,
// tiles of results and aligned frames, strokes, export). Every request must carry the token (in the first page's
// address, then a cookie, or the X-Tamrivolen-Token header) and come with the server's own Host and, when it
// has one, Origin; paths are taken only inside the folder it was given; it writes only where the user exports
// and into its cache folder, which it removes when it stops.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/job_queue.h"
#include "app/retouch.h"
#include "imageio/image.h"

namespace httplib {
class Server;
}

namespace tv::app {

struct AppSettings {
    std::filesystem::path folder;  // what is served (made canonical)
    std::string token;             // empty: a fresh random one
    std::string listen = "127.0.0.1";
    int port = 0;                  // 0: a free one
    std::string worker;            // the program run as "app --worker" for each job
    std::filesystem::path cacheParent;  // where the cache folder is made (empty: the system's temporary folder)
};

class AppServer {
public:
    explicit AppServer(AppSettings settings);
    ~AppServer();  // stops, ends every job, removes the cache folder
    AppServer(const AppServer&) = delete;
    AppServer& operator=(const AppServer&) = delete;

    // Binds the address; false with the reason when it cannot (the folder, the port, the cache folder).
    bool start(std::string& problem);
    // Serves until stop() (from any thread).
    void serve();
    void stop();

    int port() const { return port_; }
    const std::string& token() const { return settings_.token; }
    // The address to open, token included.
    std::string address() const;
    const std::filesystem::path& cacheFolder() const { return cache_; }

private:
    void routes();
    std::shared_ptr<const Image16> image(const std::filesystem::path& path);
    std::shared_ptr<const Image16> retouched(int32_t id);
    std::shared_ptr<const Image16> sourceImage(const Job& job, const std::string& source);

    AppSettings settings_;
    std::filesystem::path root_, cache_;
    int port_ = 0;
    std::unique_ptr<httplib::Server> http_;
    std::unique_ptr<JobQueue> jobs_;
    std::atomic<int> streams_{0};
    std::atomic<bool> stopping_{false};
    // Images not looked at for a while are let go, and their memory given back to the system.
    std::atomic<int64_t> lastLook_{0};
    std::thread janitor_;
    void forgetImagesWhenIdle();

    std::mutex reading_;  // held while an image is read
    std::mutex lock_;     // guards what follows
    std::map<int32_t, std::vector<Stroke>> strokes_;
    std::map<int32_t, uint64_t> strokesVersion_;
    std::map<int32_t, std::pair<uint64_t, std::shared_ptr<const Image16>>> retouched_;
    std::vector<std::pair<std::string, std::shared_ptr<const Image16>>> images_;  // the latest first
    std::map<std::string, std::string> thumbnails_;
};

// Runs `tamrivolen app [FOLDER] [--port N] [--listen ADDRESS] [--no-browser]` (args after "app"), or the worker
// with --worker. Messages go to err.
int runApp(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace tv::app
