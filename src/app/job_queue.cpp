/*
 * Runs stacking jobs one after another on the queue's own thread, each in a spawned process that
 * is spoken to in JSON over pipes. add files a job and wakes run; runJob starts the worker, sends
 * it workerRequest's text, copies its progress lines into the job and settles the final state once
 * the process has ended. runWorker is the other end of those pipes. One mutex guards the jobs, the
 * queue and the version, and a single condition variable wakes both run and the callers of
 * waitForChange.
 */
#include "app/job_queue.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <istream>
#include <nlohmann/json.hpp>
#include <ostream>

#include "base/file_helpers.h"
#include "base/fusion_modes.h"
#include "people/messages.h"
#include "pipeline/input_files.h"
#include "pipeline/stack_driver.h"

extern char** environ;

namespace tv::app {

namespace fs = std::filesystem;
using nlohmann::json;

const char* stateName(JobState state) {
    switch (state) {
        case JobState::Queued: return "queued";
        case JobState::Running: return "running";
        case JobState::Done: return "done";
        case JobState::Failed: return "failed";
        case JobState::Cancelled: return "cancelled";
    }
    return "failed";
}

// Frames count from 1 here and from 0 in alignedFramePath, so frame 1 asks for index 0.
fs::path Job::alignedFrame(int32_t k) const { return alignedFramePath((folder / "aligned").string(), k - 1); }

// The keys must match those runWorker reads, where a missing optional one quietly falls back to a
// default. The reference goes from counting from 1 to counting from 0: 3 is sent as 2, and 0 (no
// choice) as -1.
std::string workerRequest(const JobRequest& r, const fs::path& root, const Job& job) {
    json inputs = json::array();
    for (const std::string& name : r.frames) inputs.push_back((root / r.folder / name).string());
    return json{{"inputs", inputs},       {"output", job.result().string()},
                {"depthMap", job.depthMap().string()}, {"aligned", (job.folder / "aligned").string()},
                {"mode", r.mode},         {"smooth", r.smooth},
                {"align", r.align},       {"breathing", r.breathing},
                {"crop", r.crop},         {"match", r.match},
                {"reference", r.reference - 1}}
        .dump();
}

// thread_ is the last member declared, so the lock, the queue and the rest exist before run starts
// using them.
JobQueue::JobQueue(fs::path root, fs::path cache, std::string worker)
    : root_(std::move(root)), cache_(std::move(cache)), worker_(std::move(worker)), thread_([this] { run(); }) {}

JobQueue::~JobQueue() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
        queue_.clear();
        // worker is -1 while there is no process, and kill with -1 would signal every process the
        // server is allowed to signal.
        for (auto& [id, job] : jobs_)
            if (job.state == JobState::Running && job.worker > 0) ::kill(job.worker, SIGTERM);
    }
    changed_.notify_all();
    // The lock must be free by now, because runJob needs it to record how its job ended.
    thread_.join();
}

// Only names the job's folder; runJob creates it when the turn comes. Ids count up from 1 and are
// not reused, so job 3 has job_3 in the cache to itself.
int32_t JobQueue::add(const JobRequest& request) {
    std::lock_guard<std::mutex> hold(lock_);
    Job job;
    job.id = nextId_++;
    job.request = request;
    job.folder = cache_ / ("job_" + std::to_string(job.id));
    jobs_[job.id] = job;
    queue_.push_back(job.id);
    ++version_;
    changed_.notify_all();
    return job.id;
}

// A queued job becomes Cancelled at once. A running one is only flagged and signalled: it stays
// Running until runJob sees its process end, and a second cancel meanwhile returns false.
bool JobQueue::cancel(int32_t id) {
    std::lock_guard<std::mutex> hold(lock_);
    const auto it = jobs_.find(id);
    if (it == jobs_.end()) return false;
    Job& job = it->second;
    if (job.state == JobState::Queued) {
        queue_.erase(std::remove(queue_.begin(), queue_.end(), id), queue_.end());
        job.state = JobState::Cancelled;
    } else if (job.state == JobState::Running && !job.cancelRequested) {
        job.cancelRequested = true;  // a worker still starting is terminated as soon as it is there
        if (job.worker > 0) ::kill(job.worker, SIGTERM);
    } else {
        return false;
    }
    ++version_;
    changed_.notify_all();
    return true;
}

// Hands out a copy, which the caller can read without the lock while the job goes on changing.
std::optional<Job> JobQueue::job(int32_t id) const {
    std::lock_guard<std::mutex> hold(lock_);
    const auto it = jobs_.find(id);
    if (it == jobs_.end()) return std::nullopt;
    return it->second;
}

std::vector<Job> JobQueue::jobs() const {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<Job> all;
    for (const auto& [id, job] : jobs_) all.push_back(job);
    return all;
}

// Returns at once when the version already differs, so passing the last returned value as seen
// misses no change between calls: seen 5 at version 7 gives 7 immediately. After a timeout, or
// when the queue is stopping, the number may be unchanged.
uint64_t JobQueue::waitForChange(uint64_t seen, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait_for(hold, timeout, [&] { return version_ != seen || stopping_; });
    return version_;
}

void JobQueue::run() {
    for (;;) {
        int32_t id = 0;
        {
            std::unique_lock<std::mutex> hold(lock_);
            changed_.wait(hold, [&] { return stopping_ || !queue_.empty(); });
            // Tested before the queue is looked at, so no waiting job is started during shutdown.
            if (stopping_) return;
            id = queue_.front();
            queue_.pop_front();
        }
        // Called without the lock, so jobs can be added, cancelled and read while this one runs.
        runJob(id);
    }
}

namespace {

// Starts the worker with its standard input and output on pipes, standard error on /dev/null and every signal
// as a fresh process has it; -1 when it cannot start.
pid_t startWorker(const std::string& program, int& toWorker, int& fromWorker) {
    // Both pipes are named from the worker's side. After the spawn the parent has to close in[0]
    // and out[1]: as long as it held out[1] itself, reading the worker's output would never reach
    // the end.
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return -1;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]), ::close(in[1]);
        return -1;
    }
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    // The actions run in the order they are added, so the pipe ends must be copied to 0 and 1
    // before everything from 3 up is closed.
    posix_spawn_file_actions_adddup2(&files, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&files, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&files, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&files, 3);  // no socket of the server stays open in a worker
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // A blocked or ignored signal stays so across exec; without this reset a worker could inherit
    // a state in which the SIGTERM of a cancel does nothing.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::string self = program, app = "app", flag = "--worker";
    char* argv[] = {self.data(), app.data(), flag.data(), nullptr};
    pid_t pid = -1;
    const int failed = posix_spawn(&pid, program.c_str(), &files, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attributes);
    ::close(in[0]), ::close(out[1]);
    if (failed != 0) {
        ::close(in[1]), ::close(out[0]);
        return -1;
    }
    // From here the caller owns both descriptors and must close them, and must wait for pid.
    toWorker = in[1], fromWorker = out[0];
    return pid;
}

}  // namespace

void JobQueue::runJob(int32_t id) {
    Job job;
    {
        std::lock_guard<std::mutex> hold(lock_);
        jobs_[id].state = JobState::Running;
        // A copy, so that the request and the folder can be read below without the lock.
        job = jobs_[id];
        ++version_;
    }
    changed_.notify_all();
    std::error_code ec;
    fs::create_directory(job.folder, ec);
    int toWorker = -1, fromWorker = -1;
    // A folder that could not be made takes the same way out as a worker that did not start.
    const pid_t pid = ec ? -1 : startWorker(worker_, toWorker, fromWorker);
    {
        std::lock_guard<std::mutex> hold(lock_);
        Job& j = jobs_[id];
        if (pid < 0) {
            j.state = j.cancelRequested ? JobState::Cancelled : JobState::Failed;
            if (!j.cancelRequested) j.message = "the stacking process could not start";
            fs::remove_all(j.folder, ec);
            ++version_;
            changed_.notify_all();
            return;
        }
        j.worker = pid;
        // A cancel that came before the process id was known could only set its flag. The id is
        // stored and the flag read under one lock, so either cancel or this line sends the signal.
        if (j.cancelRequested) ::kill(pid, SIGTERM);
    }
    // runWorker reads its input to the end, so it is closing the pipe after this text that lets
    // the job begin.
    const std::string request = workerRequest(job.request, root_, job) + "\n";
    (void)writeFully(toWorker, request.data(), request.size());
    ::close(toWorker);
    // The stream takes over the descriptor, and fclose closes it.
    FILE* lines = ::fdopen(fromWorker, "r");
    json end;
    char* line = nullptr;
    size_t capacity = 0;
    // Blocks until the next line and ends when the worker's output closes, normally with its exit.
    // Lines that are not JSON objects are passed over.
    while (lines && ::getline(&line, &capacity, lines) > 0) {
        const json step = json::parse(line, nullptr, false);
        if (!step.is_object()) continue;
        std::lock_guard<std::mutex> hold(lock_);
        Job& j = jobs_[id];
        // The last line is only kept; the outcome waits for the exit status.
        if (step.value("end", false)) {
            end = step;
            continue;
        }
        j.stage = step.value("stage", "");
        j.percent = step.value("percent", 0);
        ++version_;
        changed_.notify_all();
    }
    std::free(line);
    if (lines) std::fclose(lines);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Read before the lock is taken, so that file access holds nobody up. The request must name at
    // least one frame.
    const uint16_t orientation =
        lookAt((root_ / job.request.folder / job.request.frames.front()).string()).metadata.orientation;
    std::lock_guard<std::mutex> hold(lock_);
    Job& j = jobs_[id];
    j.worker = -1;
    // Done takes both a zero exit status and an end line. A job that finished despite a late
    // cancel therefore still counts as Done.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && end.is_object()) {
        j.state = JobState::Done;
        j.stage = "DONE", j.percent = 100;
        j.width = end.value("width", 0), j.height = end.value("height", 0);
        j.orientation = orientation;
        for (const auto& name : end.value("leftOut", json::array()))
            j.leftOut.push_back(fs::path(name.get<std::string>()).filename().string());
    } else {
        // A worker ended by the queue's own shutdown counts as cancelled, not failed. Otherwise
        // the worker's message is used, or a general one if it ended without an end line.
        const bool cancelled = j.cancelRequested || stopping_;
        j.state = cancelled ? JobState::Cancelled : JobState::Failed;
        if (!cancelled) j.message = end.is_object() ? end.value("message", "") : "the stacking process ended early";
        fs::remove_all(j.folder, ec);  // a cancelled worker removed its own files; the folder is the queue's
    }
    ++version_;
    changed_.notify_all();
}

int runWorker(std::istream& in, std::ostream& out) {
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const json r = json::parse(text, nullptr, false);
    FusionMode mode{};
    if (!r.is_object() || !r.contains("inputs") || !parseFusionMode(r.value("mode", ""), mode)) {
        // Even a refused request gets an end line, so runJob has a message to show.
        out << json{{"end", true}, {"exitCode", 2}, {"message", "not a job"}}.dump() << "\n" << std::flush;
        return 2;
    }
    StackOptions options = ownResultJob("Tamrivolen " TAMRIVOLEN_VERSION);
    for (const auto& input : r["inputs"]) options.inputs.push_back(input.get<std::string>());
    options.outputPath = r.value("output", "");
    options.mode = r.value("mode", "");
    options.smooth = r.value("smooth", 12);
    options.align = r.value("align", true);
    options.breathing = r.value("breathing", true);
    options.crop = r.value("crop", true);
    options.matchExposure = r.value("match", true);
    options.reference = r.value("reference", -1);
    options.outputs.upright = false;  // the result and the aligned frames as stored: they line up with each other
    options.outputs.replace = true;
    options.outputs.alignedFolder = r.value("aligned", "");
    // For statistic modes no depth map is asked for, so Job::depthMap() is then only a name.
    if (!isStatisticMode(mode)) options.outputs.depthMap = r.value("depthMap", "");
    JobHooks hooks;
    hooks.listener = [&](const JobStep& step) {
        // Indexed by the stage's number, so the order must follow that enum.
        static const char* const names[] = {"READ", "ALIGN", "FUSE", "WRITE", "DONE"};
        // dump() without indentation puts no line break inside a message, which keeps one report
        // to a line; the flush lets runJob see it at once.
        out << json{{"stage", names[int(step.stage)]}, {"percent", step.percent}, {"done", step.done},
                    {"total", step.total}}
                   .dump()
            << "\n"
            << std::flush;
    };
    const JobOutcome outcome = runStackJob(options, mode, hooks);
    // Written whether the job succeeded or not. runJob judges by the process's exit status, not by
    // the exitCode given here.
    json end = {{"end", true}, {"exitCode", outcome.exitCode}, {"width", outcome.width},
                {"height", outcome.height}, {"leftOut", outcome.leftOut}};
    if (outcome.problem) end["message"] = people::englishText(*outcome.problem);
    out << end.dump() << "\n" << std::flush;
    return outcome.exitCode;
}

}  // namespace tv::app
