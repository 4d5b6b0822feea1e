// One item read ahead: while the caller works on item k, a second thread already produces the next item in
// the caller's order, so a decoder that runs on one core overlaps the work that follows it. At most one item
// is held beyond the one handed out. Producing runs the same code as without reading ahead, so results are
// the same; a failure (false with a problem, or an exception) is handed out when its item is taken, in
// order. Where no thread can be started, or the caller says an item is not worth reading ahead (one that is
// produced in about the time it takes to copy its bytes, which a thread would only hold in memory for longer),
// items are produced on the caller's thread when they are taken.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/cancellation.h"
#include "base/problem.h"

namespace tv {

template <typename Item>
class ReadAhead {
public:
    using Produce = std::function<bool(int32_t index, Item& item, Problem& problem)>;
    using Worth = std::function<bool(int32_t index)>;

    // Items are taken in the order given; the first one is started at once, unless worth says it is not worth
    // reading ahead (each item is asked once, when the one before it is taken; none means all are).
    ReadAhead(std::vector<int32_t> order, Produce produce, Worth worth = {})
        : order_(std::move(order)), produce_(std::move(produce)), worth_(std::move(worth)) {
        start(0);
    }
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;
    ~ReadAhead() { finish(); }

    // The next item in order (the caller knows which index it is), and the one after it started.
    bool take(Item& item, Problem& problem) {
        finish();
        if (deferred_) produceInto(next_), deferred_ = false;
        Slot slot = std::move(pending_);
        pending_ = Slot{};
        start(next_ + 1);
        ++next_;
        if (slot.failure) std::rethrow_exception(slot.failure);
        item = std::move(slot.item);
        problem = std::move(slot.problem);
        return slot.ok;
    }

private:
    struct Slot {
        Item item{};
        Problem problem;
        bool ok = false;
        std::exception_ptr failure;
    };

    void produceInto(size_t position) {
        try {
            pending_.ok = produce_(order_[position], pending_.item, pending_.problem);
        } catch (...) {
            pending_.failure = std::current_exception();
        }
    }

    void start(size_t position) {
        if (position >= order_.size()) return;
        if (worth_ && !worth_(order_[position])) {
            deferred_ = true;
            return;
        }
        try {
            const CancelSignalsHeld held;
            worker_ = std::thread([this, position] { produceInto(position); });
        } catch (const std::system_error&) {
            produceInto(position);
        }
    }

    void finish() {
        if (worker_.joinable()) worker_.join();
    }

    std::vector<int32_t> order_;
    Produce produce_;
    Worth worth_;
    bool deferred_ = false;  // the pending item is produced when it is taken
    Slot pending_;
    std::thread worker_;
    size_t next_ = 0;
};

// The indices 0 .. count - 1, without skip (when it is in range).
inline std::vector<int32_t> indicesInOrder(int32_t count, int32_t skip = -1) {
    std::vector<int32_t> order;
    for (int32_t k = 0; k < count; ++k)
        if (k != skip) order.push_back(k);
    return order;
}

}  // namespace tv
