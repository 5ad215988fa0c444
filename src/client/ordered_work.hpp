#pragma once
// Items of work taken in their order by the blocking pool's threads and the owner, whose results
// the owner takes in that order too; an item may split itself into pieces, which every thread
// takes before the next item, so a large item is shared out at once instead of keeping one
// thread busy while the others run out of items. No thread waits for the owner: it takes the
// next item whether or not the owner has taken the results before it.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

namespace tarnell::client {

class BlockingJobs;

class OrderedWork {
 public:
  // A step of work, given the read buffer of the thread that runs it.
  using Step = std::function<void(std::span<char> buffer)>;
  using Item = std::function<void(std::size_t index, std::span<char> buffer)>;

  // `item(i, buffer)` is the first step of item i, for i in [0, count). It ends the item with
  // finish(i), or hands its work to pieces (add_piece) of which the last calls finish(i). Every
  // thread has a buffer of `buffer_bytes` of its own. Nothing runs before the first wait_for;
  // off a runtime's threads every step runs on the owner's thread, in wait_for.
  OrderedWork(std::size_t count, std::size_t buffer_bytes, Item item);
  // Stops, then waits for the steps under way (the item and piece functions must outlive it).
  ~OrderedWork();
  OrderedWork(const OrderedWork&) = delete;
  OrderedWork& operator=(const OrderedWork&) = delete;

  // Queues a piece of the item whose step is calling; pieces go before the items not yet begun.
  void add_piece(Step piece);
  // Item `index` is done: what it produced is in place for the owner. `failed` begins no item
  // after the ones already begun, so the owner, taking results in order, meets the first
  // failure among them.
  void finish(std::size_t index, bool failed = false);
  // Returns once item `index` is finished, running steps on the owner's thread meanwhile. What
  // the item's steps wrote before finish() is then visible here. An exception of a step is
  // rethrown here (and stops the work).
  void wait_for(std::size_t index);
  // Begins no more items or pieces; steps under way run to their end.
  void stop();

 private:
  struct Shared;
  // Runs one queued step; false when there is none. Called with the lock held, which it lets go
  // while the step runs.
  bool run_one(std::unique_lock<std::mutex>& lock, std::span<char> buffer);
  // Hands the pool its share of the work: a thread per processor besides the owner's.
  void start();
  // A pool thread's share: steps until none is left or can come.
  void serve();

  std::unique_ptr<Shared> shared_;
  std::unique_ptr<char[]> own_buffer_;
  bool started_ = false;
  std::unique_ptr<BlockingJobs> workers_;  // last: its end waits for the pool's steps
};

}  // namespace tarnell::client
