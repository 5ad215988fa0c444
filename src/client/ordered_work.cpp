#include "client/ordered_work.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <stdexcept>
#include <thread>
#include <vector>

#include "client/blocking_jobs.hpp"

namespace tarnell::client {
namespace {

// Threads at work at once, the owner among them: one per processor, at most 16.
constexpr std::size_t kMaxThreads = 16;

}  // namespace

struct OrderedWork::Shared {
  std::size_t buffer_bytes = 0;
  Item item;
  std::mutex mutex;
  std::condition_variable changed;  // an item finished, a piece came, or nothing more can come
  std::size_t next = 0;             // items begun
  std::size_t end = 0;              // no item at or after it is begun
  std::size_t beginning = 0;        // first steps under way: they may still add pieces
  std::deque<Step> pieces;
  std::vector<char> finished;
  bool stopped = false;
  std::exception_ptr failure;
};

OrderedWork::OrderedWork(std::size_t count, std::size_t buffer_bytes, Item item)
    : shared_(std::make_unique<Shared>()), own_buffer_(std::make_unique_for_overwrite<char[]>(buffer_bytes)) {
  shared_->buffer_bytes = buffer_bytes;
  shared_->item = std::move(item);
  shared_->end = count;
  shared_->finished.resize(count);
  workers_ = std::make_unique<BlockingJobs>();
}

void OrderedWork::start() {
  started_ = true;
  if (!workers_->spread()) return;
  const std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMaxThreads);
  // As many whatever the count of items: a few large items may go to pieces for every thread.
  if (shared_->finished.empty()) return;
  for (std::size_t i = 1; i < threads; ++i) workers_->submit([this] { serve(); });
}

OrderedWork::~OrderedWork() {
  stop();
  workers_.reset();
}

bool OrderedWork::run_one(std::unique_lock<std::mutex>& lock, std::span<char> buffer) {
  Shared& s = *shared_;
  if (s.stopped) return false;
  auto run = [&](auto&& step) {
    lock.unlock();
    try {
      step();
    } catch (...) {
      lock.lock();
      if (!s.failure) s.failure = std::current_exception();
      s.stopped = true;
      s.changed.notify_all();
      return;
    }
    lock.lock();
  };
  if (!s.pieces.empty()) {
    Step piece = std::move(s.pieces.front());
    s.pieces.pop_front();
    run([&] {
      piece(buffer);
      piece = nullptr;  // what it holds goes before the lock is taken again
    });
    return true;
  }
  if (s.next < s.end) {
    const std::size_t index = s.next++;
    ++s.beginning;
    run([&] { s.item(index, buffer); });
    if (--s.beginning == 0 && s.next >= s.end) s.changed.notify_all();  // idle threads may leave
    return true;
  }
  return false;
}

void OrderedWork::serve() {
  auto buffer = std::make_unique_for_overwrite<char[]>(shared_->buffer_bytes);
  const std::span<char> own(buffer.get(), shared_->buffer_bytes);
  Shared& s = *shared_;
  std::unique_lock lock(s.mutex);
  for (;;) {
    if (run_one(lock, own)) continue;
    if (s.stopped || (s.next >= s.end && s.beginning == 0)) return;
    s.changed.wait(lock);
  }
}

void OrderedWork::add_piece(Step piece) {
  Shared& s = *shared_;
  std::lock_guard lock(s.mutex);
  if (s.stopped) return;
  s.pieces.push_back(std::move(piece));
  s.changed.notify_all();
}

void OrderedWork::finish(std::size_t index, bool failed) {
  Shared& s = *shared_;
  std::lock_guard lock(s.mutex);
  s.finished.at(index) = 1;
  if (failed) s.end = std::min(s.end, s.next);
  s.changed.notify_all();
}

void OrderedWork::wait_for(std::size_t index) {
  if (!started_) start();
  Shared& s = *shared_;
  const std::span<char> own(own_buffer_.get(), s.buffer_bytes);
  std::unique_lock lock(s.mutex);
  while (!s.finished.at(index)) {
    if (s.failure) std::rethrow_exception(s.failure);
    if (run_one(lock, own)) continue;
    if (s.stopped) throw std::logic_error("an item was waited for after the work stopped");
    s.changed.wait(lock);
  }
}

void OrderedWork::stop() {
  Shared& s = *shared_;
  std::lock_guard lock(s.mutex);
  s.stopped = true;
  s.pieces.clear();
  s.changed.notify_all();
}

}  // namespace tarnell::client
