// Row fan-out: splits [0, R) into contiguous chunks, runs one chunk per hardware thread, joins them all
// and rethrows the first worker failure on the caller's thread. Small jobs run on the caller's thread.
#pragma once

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

// Hardware thread count as ParallelRows sees it: the platform's, 4 when it reports 0.
unsigned hardwareThreads();

// The chunks ParallelRows would run for R items on T hardware threads ({0, R} alone when it runs inline).
std::vector<std::pair<int32_t, int32_t>> planRowChunks(int32_t R, unsigned T);

// Tests only: pretend the platform reports T hardware threads (0 restores the real count).
void setHardwareThreadsForTesting(unsigned T);

}  // namespace tv
