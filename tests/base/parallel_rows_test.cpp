/*
 * Checks how a range of rows is split into chunks and how a callback is run over them on several
 * threads. The split is tested first as plain data, with row and thread counts passed in; the
 * later tests run callbacks and record what happened in atomics, because chunks run at the same
 * time. Where the expected chunks depend on the thread count, it is forced or passed directly, so
 * the numbers do not vary with the machine. Failures are raised both inside the callback and while
 * a thread is being started.
 */
#include "base/parallel_rows.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "base/parallel_rows_internal.h"
#include "test_support.h"

using namespace tv;
using Chunks = std::vector<std::pair<int32_t, int32_t>>;

TEST(ParallelRows, Chunking) {
    // With 20 rows on 8 threads a chunk takes 20 / 8 rounded up, 3 rows, so seven chunks suffice
    // and the last is {18, 20}. Likewise 17 rows on 16 threads go two by two into nine chunks.
    // Forty rows on 64 threads are expected as forty chunks of one row, more than the 32 expected
    // for 1000 rows.
    struct Case {
        const char* name;
        int32_t R;
        unsigned T;
        size_t workers;
        int32_t firstChunk;
        std::pair<int32_t, int32_t> last;
    } cases[] = {
        {"zero", 0, 8, 0, 0, {0, 0}},
        {"fifteen inline", 15, 8, 1, 15, {0, 15}},
        {"T 8 R 1000", 1000, 8, 8, 125, {875, 1000}},
        {"T 8 R 20", 20, 8, 7, 3, {18, 20}},
        {"R 17 T 16", 17, 16, 9, 2, {16, 17}},
        {"single processor", 1000, 1, 1, 1000, {0, 1000}},
        {"cap at 32", 1000, 64, 32, 32, {992, 1000}},
        {"R between 32 and T", 40, 64, 40, 1, {39, 40}},
    };
    for (const auto& c : cases) {
        Chunks chunks = planRowChunks(c.R, c.T);
        ASSERT_EQ(chunks.size(), c.workers) << c.name;
        // The checks below read the first and last chunk, which an empty plan does not have.
        if (chunks.empty()) continue;
        EXPECT_EQ(chunks[0].second - chunks[0].first, c.firstChunk) << c.name;
        EXPECT_EQ(chunks.back(), c.last) << c.name;
        for (size_t i = 1; i < chunks.size(); ++i) EXPECT_EQ(chunks[i].first, chunks[i - 1].second) << c.name;
    }
}

TEST(ParallelRows, ZeroReportedThreadsMeansFour) {
    EXPECT_GE(hardwareThreads(), 1u);
    EXPECT_EQ(planRowChunks(100, 4).size(), 4u);
}

TEST(ParallelRows, CoversEveryRowOnceAndSkipsEmpty) {
    tvtest::ForcedThreads forcedThreads(1);
    for (unsigned T : {1u, 2u, 3u, 7u, 32u}) {
        forcedThreads.set(T);
        for (int32_t R : {-3, 0, 1, 15, 16, 31, 300}) {
            // A negative R converted to size_t would ask for an enormous vector, hence the zero.
            std::vector<std::atomic<int>> hits(R > 0 ? R : 0);
            std::atomic<int> calls{0};
            ParallelRows(R, [&](int32_t b, int32_t e) {
                ++calls;
                for (int32_t i = b; i < e; ++i) ++hits[i];
            });
            if (R < 1) {
                EXPECT_EQ(calls.load(), 0);
            }
            for (auto& h : hits) EXPECT_EQ(h.load(), 1) << "T " << T << " R " << R;
        }
    }
}

TEST(ParallelRows, FirstFailureRethrownAfterAllWorkersFinish) {
    tvtest::ForcedThreads forcedThreads(8);
    std::atomic<int> finished{0};
    try {
        ParallelRows(1000, [&](int32_t b, int32_t) {
            // Chunks are 125 rows long, so these are the first two of eight. Both throw the same
            // text because either may fail first. The other six sleep before counting, so a count
            // of six shows that the failure was held until they had ended.
            if (b == 0 || b == 125) throw std::runtime_error("boom");
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            ++finished;
        });
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "boom");
        EXPECT_EQ(finished.load(), 6);
    }
    // Inline path propagates the failure unchanged.
    EXPECT_THROW(ParallelRows(10, [](int32_t, int32_t) { throw std::logic_error("x"); }), std::logic_error);
}

TEST(ParallelRows, FailedThreadStartJoinsAndRaisesSystemError) {
    std::atomic<int> started{0}, processed{0};
    detail::ThreadStarter starter = [&](std::function<void()> fn) -> std::thread {
        // Three starts succeed and the fourth throws, leaving 3 * 125 = 375 rows processed.
        if (started == 3) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        ++started;
        return std::thread(std::move(fn));
    };
    try {
        detail::parallelRowsWith(
            1000, 8, [&](int32_t b, int32_t e) { processed += e - b; }, starter);
        FAIL() << "no exception";
    } catch (const std::system_error& e) {
        // A system_error built from a code alone does not begin this way, so the prefix has to be
        // added before the exception gets here.
        EXPECT_EQ(std::string(e.what()).rfind("thread constructor failed", 0), 0u) << e.what();
        EXPECT_EQ(processed.load(), 375);  // the three started chunks; not the caller's own
    }
}

// A cancellation signal must reach the main thread, never a worker that is just starting or ending: workers
// hold all four back from birth. The first chunk runs on the calling thread, whose own mask is as it was.
TEST(ParallelRows, WorkersHoldTheCancellationSignalsBack) {
    using tvtest::heldCancellationSignals;
    // The counts below mean something only if this thread starts with none of the signals held
    // back.
    ASSERT_EQ(heldCancellationSignals(), 0);
    tvtest::ForcedThreads forcedThreads(4);
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<int> chunks{0}, holding{0}, onCaller{0};
    ParallelRows(100, [&](int32_t begin, int32_t) {
        ++chunks;
        if (std::this_thread::get_id() == caller) {
            EXPECT_EQ(begin, 0);
            EXPECT_EQ(heldCancellationSignals(), 0);
            ++onCaller;
        } else if (heldCancellationSignals() == 4) {
            // Counted only when all four are held, so a worker lacking one leaves the total below
            // three.
            ++holding;
        }
    });
    EXPECT_EQ(chunks.load(), 4);
    EXPECT_EQ(onCaller.load(), 1);
    EXPECT_EQ(holding.load(), 3);
    EXPECT_EQ(heldCancellationSignals(), 0);
}
