// Row fan-out: splits [0, R) into contiguous chunks, runs one chunk per hardware thread (the first on the
// caller's, each other on a thread started for it), joins them all and rethrows the first failure on the
// caller's thread. Small jobs run on the caller's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace tv {

using RowBody = std::function<void(int32_t begin, int32_t end)>;

// Calls body on disjoint ranges covering [0, R); nothing for R < 1. Fewer than 16 items or fewer than
// 2 threads run as body(0, R) on the calling thread. A failed thread start raises std::system_error
// whose description begins "thread constructor failed" after joining the workers already started.
void ParallelRows(int32_t R, const RowBody& body);

// fn(i) for every pixel index i of a w x h image, its rows spread by ParallelRows.
template <typename Fn>
void forPixels(int32_t w, int32_t h, Fn&& fn) {
    ParallelRows(h, [&](int32_t y0, int32_t y1) {
        for (size_t i = size_t(y0) * size_t(w), end = size_t(y1) * size_t(w); i < end; ++i) fn(i);
    });
}

// Hardware thread count as ParallelRows sees it: the processors this process may run on (its CPU affinity, as
// taskset, a cgroup cpuset or a scheduler sets it), counted once; else the platform's count, 4 when it reports 0.
unsigned hardwareThreads();

// The chunks ParallelRows would run for R items on T hardware threads ({0, R} alone when it runs inline).
std::vector<std::pair<int32_t, int32_t>> planRowChunks(int32_t R, unsigned T);

// Counts T hardware threads from now on, whatever the platform reports (0 restores the real count): a chosen
// number of row threads, or a test's.
void setRowThreads(unsigned T);

}  // namespace tv
