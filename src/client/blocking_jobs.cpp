#include "client/blocking_jobs.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "support/async.hpp"

namespace tarnell::client {

struct BlockingJobs::Shared {
  enum class State { queued, running, finished };
  struct Entry {
    std::function<void()> job;
    State state = State::queued;
    std::exception_ptr failure;
  };

  std::optional<asio::thread_pool::executor_type> pool;
  Runtime* runtime = nullptr;  // pool threads run jobs as threads of it, so a job may spread its own
  std::mutex mutex;
  std::condition_variable finished;
  std::unordered_map<Id, Entry> entries;
  Id next = 0;
  std::size_t running = 0;

  // Takes the job of a queued entry for the calling thread; none when another thread has it.
  // Called with the mutex held.
  std::function<void()> claim(Entry& entry) {
    if (entry.state != State::queued) return {};
    entry.state = State::running;
    ++running;
    return std::move(entry.job);
  }

  // Runs a claimed job without the mutex and records its end.
  void run(Id id, std::function<void()> job, std::unique_lock<std::mutex>& lock) {
    lock.unlock();
    std::exception_ptr failure;
    try {
      job();
    } catch (...) {
      failure = std::current_exception();
    }
    job = nullptr;  // what it captured goes before the owner may go on
    lock.lock();
    --running;
    auto it = entries.find(id);
    if (it != entries.end()) {
      it->second.state = State::finished;
      it->second.failure = failure;
    }
    finished.notify_all();
  }

  // A pool thread's turn at one job: nothing when the owner took it, or dropped it.
  void run_on_pool(Id id) {
    detail::set_current_runtime(runtime);
    std::unique_lock lock(mutex);
    auto it = entries.find(id);
    if (it == entries.end()) return;
    auto job = claim(it->second);
    if (job) run(id, std::move(job), lock);
  }
};

BlockingJobs::BlockingJobs() : shared_(std::make_shared<Shared>()) {
  if (Runtime* rt = Runtime::current()) {
    shared_->pool = rt->blocking_executor();
    shared_->runtime = rt;
  }
}

BlockingJobs::~BlockingJobs() {
  std::unique_lock lock(shared_->mutex);
  std::erase_if(shared_->entries, [](const auto& item) { return item.second.state == Shared::State::queued; });
  shared_->finished.wait(lock, [this] { return shared_->running == 0; });
  shared_->entries.clear();
}

bool BlockingJobs::spread() const { return shared_->pool.has_value(); }

BlockingJobs::Id BlockingJobs::submit(std::function<void()> job) {
  Id id;
  {
    std::lock_guard lock(shared_->mutex);
    id = shared_->next++;
    shared_->entries.emplace(id, Shared::Entry{std::move(job)});
  }
  if (shared_->pool) asio::post(*shared_->pool, [shared = shared_, id] { shared->run_on_pool(id); });
  return id;
}

void BlockingJobs::wait(Id id) {
  std::unique_lock lock(shared_->mutex);
  auto it = shared_->entries.find(id);
  if (it == shared_->entries.end()) return;
  for (;;) {
    auto& entry = shared_->entries.at(id);
    if (entry.state == Shared::State::finished) break;
    if (auto job = shared_->claim(entry)) {
      shared_->run(id, std::move(job), lock);
      continue;
    }
    // Another thread has it: help with the oldest queued job meanwhile, or sleep until a job ends.
    auto oldest = shared_->entries.end();
    for (auto other = shared_->entries.begin(); other != shared_->entries.end(); ++other) {
      if (other->second.state == Shared::State::queued &&
          (oldest == shared_->entries.end() || other->first < oldest->first))
        oldest = other;
    }
    if (oldest != shared_->entries.end()) {
      const Id other_id = oldest->first;
      auto job = shared_->claim(oldest->second);
      shared_->run(other_id, std::move(job), lock);
      continue;
    }
    shared_->finished.wait(lock);
  }
  it = shared_->entries.find(id);
  std::exception_ptr failure = it->second.failure;
  shared_->entries.erase(it);
  lock.unlock();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace tarnell::client
