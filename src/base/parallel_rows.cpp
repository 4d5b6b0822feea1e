// Per-call worker threads (no pool): chunk = ceil(R / n), n = min(T, 32) or R when R < T, T the processors the
// process may run on. The caller runs the first chunk itself, a new thread each of the others.
#include "base/parallel_rows.h"

#if defined(__linux__)
#include <sched.h>
#endif

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>

#include "base/cancellation.h"
#include "base/parallel_rows_internal.h"

namespace tv {
namespace {

std::atomic<unsigned> gForcedThreads{0};

unsigned threadCountFor(int32_t R, unsigned T) {
    if (static_cast<int64_t>(R) < static_cast<int64_t>(T)) return static_cast<unsigned>(R);
    return std::min(T, 32u);
}

bool runsInline(int32_t R, unsigned T) { return threadCountFor(R, T) < 2 || R < 16; }

}  // namespace

unsigned hardwareThreads() {
    unsigned forced = gForcedThreads.load(std::memory_order_relaxed);
    if (forced != 0) return forced;
    static const unsigned counted = [] {
#if defined(__linux__)
        // The processors this process may run on (taskset, a cgroup cpuset, a scheduler's allocation).
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0)
            return static_cast<unsigned>(CPU_COUNT(&allowed));
#endif
        const unsigned t = std::thread::hardware_concurrency();
        return t == 0 ? 4u : t;
    }();
    return counted;
}

void setRowThreads(unsigned T) { gForcedThreads.store(T, std::memory_order_relaxed); }

std::vector<std::pair<int32_t, int32_t>> planRowChunks(int32_t R, unsigned T) {
    std::vector<std::pair<int32_t, int32_t>> chunks;
    if (R < 1) return chunks;
    const unsigned n = threadCountFor(R, T);
    if (runsInline(R, T)) {
        chunks.emplace_back(0, R);
        return chunks;
    }
    const uint32_t chunk = (static_cast<uint32_t>(R) + n - 1) / n;
    for (unsigned c = 0; chunks.size() < n; ++c) {
        const int64_t begin = static_cast<int64_t>(c) * chunk;
        const int64_t end = std::min<int64_t>(begin + chunk, R);
        if (begin >= end) break;
        chunks.emplace_back(static_cast<int32_t>(begin), static_cast<int32_t>(end));
    }
    return chunks;
}

namespace detail {

void parallelRowsWith(int32_t R, unsigned T, const RowBody& body, const ThreadStarter& start) {
    if (R < 1) return;
    if (runsInline(R, T)) {
        body(0, R);
        return;
    }
    const auto chunks = planRowChunks(R, T);
    std::mutex failureLock;
    std::exception_ptr firstFailure;
    auto run = [&body, &failureLock, &firstFailure](int32_t begin, int32_t end) {
        try {
            body(begin, end);
        } catch (...) {
            std::lock_guard<std::mutex> lock(failureLock);
            if (!firstFailure) firstFailure = std::current_exception();
        }
    };
    // The first chunk runs on the calling thread once the others have started: a thread fewer to start and
    // join per call, and the caller does not sit idle.
    std::vector<std::thread> workers;
    workers.reserve(chunks.size() - 1);
    std::system_error startFailure(std::error_code{}, "");
    bool startFailed = false;
    for (size_t c = 1; c < chunks.size(); ++c) {
        try {
            workers.push_back(start([&run, begin = chunks[c].first, end = chunks[c].second] { run(begin, end); }));
        } catch (const std::system_error& e) {
            startFailure = std::system_error(e.code(), "thread constructor failed");
            startFailed = true;
            break;
        }
    }
    if (!startFailed) run(chunks[0].first, chunks[0].second);
    for (auto& worker : workers) worker.join();
    if (startFailed) throw startFailure;
    if (firstFailure) std::rethrow_exception(firstFailure);
}

}  // namespace detail

void ParallelRows(int32_t R, const RowBody& body) {
    static const detail::ThreadStarter kStart = [](std::function<void()> fn) {
        const CancelSignalsHeld held;
        return std::thread(std::move(fn));
    };
    detail::parallelRowsWith(R, hardwareThreads(), body, kStart);
}

}  // namespace tv
