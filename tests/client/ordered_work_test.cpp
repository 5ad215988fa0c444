// Items taken in order by the pool and the owner: results come back in order, pieces of an item
// are shared out before later items and reach every thread, no thread waits for the owner, a
// failure begins no later item, and off a runtime the owner does everything itself.

#include "client/ordered_work.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "pool_helpers.hpp"
#include "support/async.hpp"

namespace tarnell::client {
namespace {

using namespace std::chrono_literals;

using test::on_pool;

// Each item sums its pieces' values; item i has i % 4 pieces (none: it ends in its first step).
TEST(OrderedWork, ItemsEndInOrderWithTheirPiecesDone) {
  for (std::size_t pool : {1u, 3u, 8u}) {
    SCOPED_TRACE(pool);
    auto [sums, threads] = on_pool(pool, [] {
      constexpr std::size_t kItems = 300;
      std::vector<std::atomic<int>> sums(kItems);
      std::vector<std::atomic<int>> left(kItems);
      std::mutex mutex;
      std::set<std::thread::id> threads;
      auto note = [&] {
        std::lock_guard lock(mutex);
        threads.insert(std::this_thread::get_id());
      };
      OrderedWork* self = nullptr;
      OrderedWork work(kItems, 64, [&](std::size_t i, std::span<char> buffer) {
        EXPECT_EQ(buffer.size(), 64u);
        note();
        const int pieces = static_cast<int>(i % 4);
        if (pieces == 0) {
          sums[i] = 1000;
          self->finish(i);
          return;
        }
        left[i] = pieces;
        for (int k = 1; k <= pieces; ++k)
          self->add_piece([&, i, k](std::span<char>) {
            note();
            std::this_thread::sleep_for(std::chrono::microseconds(50 * k));
            sums[i] += k;
            if (--left[i] == 0) self->finish(i);
          });
      });
      self = &work;
      std::vector<int> seen;
      for (std::size_t i = 0; i < kItems; ++i) {
        work.wait_for(i);
        seen.push_back(sums[i]);
      }
      return std::pair(seen, threads.size());
    });
    for (std::size_t i = 0; i < sums.size(); ++i) {
      const int pieces = static_cast<int>(i % 4);
      EXPECT_EQ(sums[i], pieces == 0 ? 1000 : pieces * (pieces + 1) / 2) << i;
    }
    if (pool > 1) {
      EXPECT_GT(threads, 1u);
    }
  }
}

// A single item's pieces reach every thread, however few the items: three pieces hold on until
// three run at once.
TEST(OrderedWork, OneItemsPiecesReachEveryThread) {
  const int met = on_pool(4, [] {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t running = 0;
    bool three = false;  // three pieces ran at once
    int met = 0;         // pieces that saw it
    OrderedWork* self = nullptr;
    std::atomic<int> left = 3;
    OrderedWork work(1, 16, [&](std::size_t, std::span<char>) {
      for (int k = 0; k < 3; ++k)
        self->add_piece([&](std::span<char>) {
          std::unique_lock lock(mutex);
          if (++running == 3) three = true;
          changed.notify_all();
          if (changed.wait_for(lock, 10s, [&] { return three; })) ++met;
          --running;
          lock.unlock();
          if (--left == 0) self->finish(0);
        });
    });
    self = &work;
    work.wait_for(0);
    return met;
  });
  EXPECT_EQ(met, 3) << "fewer than three threads took the pieces";
}

// The owner holds back at the first item until every other one has ended on the pool: items
// are begun whether or not the owner has taken the results before them.
TEST(OrderedWork, NoThreadWaitsForTheOwner) {
  constexpr std::size_t kItems = 200;
  const bool all_ended = on_pool(4, [] {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t ended = 0;
    OrderedWork* self = nullptr;
    OrderedWork work(kItems, 16, [&](std::size_t i, std::span<char>) {
      if (i == 0) {
        // The owner's own first step: held until the pool has done all the others.
        std::unique_lock lock(mutex);
        changed.wait_for(lock, 60s, [&] { return ended == kItems - 1; });
      } else {
        std::lock_guard lock(mutex);
        ++ended;
        changed.notify_all();
      }
      self->finish(i);
    });
    self = &work;
    // Until the pool has begun the first item, the owner takes it itself; either way item 0
    // waits until the others are done.
    for (std::size_t i = 0; i < kItems; ++i) work.wait_for(i);
    std::lock_guard lock(mutex);
    return ended == kItems - 1;
  });
  EXPECT_TRUE(all_ended);
}

// A failed item begins no later item; the ones begun before it end, and the owner, taking results
// in order, sees the items before the failure whole. An exception of a step reaches the owner.
TEST(OrderedWork, AFailureBeginsNoLaterItemAndAnExceptionReachesTheOwner) {
  on_pool(4, [] {
    constexpr std::size_t kItems = 1000;
    std::atomic<std::size_t> begun = 0;
    std::vector<std::atomic<bool>> ended(kItems);
    OrderedWork* self = nullptr;
    OrderedWork work(kItems, 16, [&](std::size_t i, std::span<char>) {
      ++begun;
      std::this_thread::sleep_for(200us);
      ended[i] = true;
      self->finish(i, /*failed=*/i == 20);
    });
    self = &work;
    for (std::size_t i = 0; i <= 20; ++i) {
      work.wait_for(i);
      EXPECT_TRUE(ended[i]);
    }
    work.stop();
    std::this_thread::sleep_for(20ms);
    EXPECT_LT(begun.load(), 40u) << "items after the failure were begun";
    return 0;
  });

  on_pool(2, [] {
    OrderedWork* self = nullptr;
    OrderedWork work(3, 16, [&](std::size_t i, std::span<char>) {
      if (i == 1) throw std::runtime_error("broken step");
      self->finish(i);
    });
    self = &work;
    EXPECT_THROW(
        {
          work.wait_for(0);
          work.wait_for(1);
        },
        std::runtime_error);
    return 0;
  });
}

TEST(OrderedWork, OffARuntimeTheOwnerDoesEverything) {
  const auto owner = std::this_thread::get_id();
  std::vector<std::size_t> order;
  OrderedWork* self = nullptr;
  OrderedWork work(4, 8, [&](std::size_t i, std::span<char>) {
    EXPECT_EQ(std::this_thread::get_id(), owner);
    order.push_back(i);
    if (i != 2) return self->finish(i);
    self->add_piece([&](std::span<char>) {
      EXPECT_EQ(std::this_thread::get_id(), owner);
      order.push_back(100);
      self->finish(2);
    });
  });
  self = &work;
  for (std::size_t i = 0; i < 4; ++i) work.wait_for(i);
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 100, 3}));
}

}  // namespace
}  // namespace tarnell::client
