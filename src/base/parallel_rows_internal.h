// Internals of the row fan-out, exposed so tests can inject a failing thread start.
#pragma once

#include <functional>
#include <thread>

#include "base/parallel_rows.h"

namespace tv::detail {

using ThreadStarter = std::function<std::thread(std::function<void()>)>;

void parallelRowsWith(int32_t R, unsigned T, const RowBody& body, const ThreadStarter& start);

}  // namespace tv::detail
