#include "base/read_ahead.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "test_support.h"

using namespace tv;

TEST(ReadAhead, HandsOutItemsAndFailuresInOrder) {
    std::atomic<int> produced{0};
    ReadAhead<std::string> items({3, 0, 2, 1, 4}, [&](int32_t k, std::string& item, Problem& message) {
        ++produced;
        if (k == 2) {
            message = problemAt(Reason::UnreadableInput, "2");
            return false;
        }
        if (k == 4) throw std::runtime_error("decoder threw on 4");
        item = "item " + std::to_string(k);
        return true;
    });
    std::string item;
    Problem message;
    ASSERT_TRUE(items.take(item, message));
    EXPECT_EQ(item, "item 3");
    ASSERT_TRUE(items.take(item, message));
    EXPECT_EQ(item, "item 0");
    EXPECT_LE(produced.load(), 3);  // never more than one item beyond the one handed out
    EXPECT_FALSE(items.take(item, message));
    EXPECT_EQ(message.reason, Reason::UnreadableInput);
    EXPECT_EQ(message.path, "2");
    ASSERT_TRUE(items.take(item, message));
    EXPECT_EQ(item, "item 1");
    EXPECT_THROW(items.take(item, message), std::runtime_error);
}

TEST(ReadAhead, LeavingEarlyWaitsForTheItemInFlight) {
    std::atomic<int> finished{0};
    {
        ReadAhead<int> items(indicesInOrder(5, 2), [&](int32_t k, int& item, Problem&) {
            item = k;
            ++finished;
            return true;
        });
        int item = -1;
        Problem message;
        ASSERT_TRUE(items.take(item, message));
        EXPECT_EQ(item, 0);
        ASSERT_TRUE(items.take(item, message));
        EXPECT_EQ(item, 1);
        ASSERT_TRUE(items.take(item, message));
        EXPECT_EQ(item, 3);  // 2 is skipped
    }
    EXPECT_EQ(finished.load(), 4);  // the fourth was in flight and completed before the reader went
}

TEST(ReadAhead, TheProducingThreadHoldsTheCancellationSignalsBack) {
    using tvtest::heldCancellationSignals;
    ReadAhead<int> items(indicesInOrder(3), [&](int32_t, int& item, Problem&) {
        item = heldCancellationSignals();
        return true;
    });
    for (int k = 0; k < 3; ++k) {
        int item = -1;
        Problem message;
        ASSERT_TRUE(items.take(item, message));
        EXPECT_EQ(item, 4) << k;
    }
    EXPECT_EQ(heldCancellationSignals(), 0);
}

// An item not worth reading ahead is produced on the taking thread when it is taken, the others ahead on a
// thread of their own; either way in order.
TEST(ReadAhead, ItemsNotWorthReadingAheadAreProducedWhenTaken) {
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<int> produced{0};
    ReadAhead<std::pair<int32_t, bool>> items(
        indicesInOrder(5),
        [&](int32_t k, std::pair<int32_t, bool>& item, Problem&) {
            ++produced;
            item = {k, std::this_thread::get_id() == caller};
            return true;
        },
        [](int32_t k) { return k % 2 == 1; });
    EXPECT_EQ(produced.load(), 0);  // the first is not worth it: nothing is started before it is taken
    for (int32_t k = 0; k < 5; ++k) {
        std::pair<int32_t, bool> item;
        Problem message;
        ASSERT_TRUE(items.take(item, message));
        EXPECT_EQ(item.first, k);
        EXPECT_EQ(item.second, k % 2 == 0) << k;
    }
}
