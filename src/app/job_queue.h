// The application's stacking jobs: queued, run one at a time, each in a worker process of its own (so that a
// cancel is the job's own cancellation, which removes everything the job made, and the server's memory stays its
// own), with their progress for the page to follow.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tv::app {

// What a job stacks, and how (as tamrivolen's options have it).
struct JobRequest {
    std::string folder;               // relative to the application's folder
    std::vector<std::string> frames;  // names in that folder, in stacking order
    std::string mode = "selective";
    int32_t smooth = 12;
    bool align = true, breathing = true, crop = true, match = true;
    int32_t reference = 0;  // the frame the others are aligned to, from 1; 0: chosen as the alignment does
};

enum class JobState { Queued, Running, Done, Failed, Cancelled };
const char* stateName(JobState state);

struct Job {
    int32_t id = 0;
    JobRequest request;
    JobState state = JobState::Queued;
    std::string stage;  // the stage running, as the progress names it (READ, ALIGN, FUSE, WRITE, DONE)
    int32_t percent = 0;
    std::string message;  // why it failed, in English naming the file; or which frames were left out
    int32_t width = 0, height = 0;  // the result's, as stored (the first frame's orientation not applied)
    uint16_t orientation = 1;       // the first frame's EXIF orientation, which the page applies
    std::vector<std::string> leftOut;  // frame names left out as not belonging
    std::filesystem::path folder;      // where its result, depth map and aligned frames are
    pid_t worker = -1;
    bool cancelRequested = false;  // a cancel came while it was starting or running

    std::filesystem::path result() const { return folder / "result.tif"; }
    std::filesystem::path depthMap() const { return folder / "depth.tif"; }
    std::filesystem::path alignedFrame(int32_t k) const;  // from 1
};

// The request a worker reads on its standard input, as JSON: the inputs' full paths and where the outputs go.
std::string workerRequest(const JobRequest& request, const std::filesystem::path& root, const Job& job);

class JobQueue {
public:
    // root: the application's folder (canonical); cache: a folder of the queue's own, made by the caller; worker:
    // the program run as "worker app --worker".
    JobQueue(std::filesystem::path root, std::filesystem::path cache, std::string worker);
    ~JobQueue();  // cancels every job and waits for the worker
    JobQueue(const JobQueue&) = delete;
    JobQueue& operator=(const JobQueue&) = delete;

    int32_t add(const JobRequest& request);
    // A queued job is dropped, a running one's worker terminated (it removes what it made); false when there is no
    // such job still to end.
    bool cancel(int32_t id);
    std::optional<Job> job(int32_t id) const;
    std::vector<Job> jobs() const;
    // A number that grows with every change of any job; waits up to the timeout for it to pass seen.
    uint64_t waitForChange(uint64_t seen, std::chrono::milliseconds timeout) const;

private:
    void run();
    void runJob(int32_t id);

    std::filesystem::path root_, cache_;
    std::string worker_;
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::map<int32_t, Job> jobs_;
    std::deque<int32_t> queue_;
    uint64_t version_ = 0;
    int32_t nextId_ = 1;
    bool stopping_ = false;
    std::thread thread_;
};

// The worker: reads a request from in, runs the job, and writes one JSON line for every progress report and a last
// one with how it ended ({"end": true, "exitCode": ...}). Returns the job's exit code.
int runWorker(std::istream& in, std::ostream& out);

}  // namespace tv::app
