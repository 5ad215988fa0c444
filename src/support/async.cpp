/*
 * Runs the launcher's coroutines on two event loops and a blocking pool, and supplies the waiting
 * tools built on them. Cancellation is the common thread: a token keeps callbacks in shared state,
 * and the timed sleep and semaphore waits that take a token race their work against it. Waiting
 * tasks suspend on channels, which keep a signal sent before the receiver arrives. Callbacks and
 * wake-ups run after the mutex is released, so they may call back into the same object.
 */
#include "support/async.hpp"

#include <cstdio>
#include <cstdlib>
#include <map>

namespace tarnell {

namespace {
// Loop threads set this around their run call; pool threads get it from run_blocking before the
// work starts.
thread_local Runtime* current_runtime = nullptr;
}

Runtime::Runtime(std::size_t workers, std::size_t blocking)
    : guard_(asio::make_work_guard(io_)),
      loop_guard_(asio::make_work_guard(loop_)),
      blocking_(blocking == 0 ? 1 : blocking) {
  // The processor count may be reported as 0, so at least two workers start, besides the one
  // thread of the transfer loop.
  if (workers == 0) workers = std::max(2u, std::thread::hardware_concurrency());
  threads_.emplace_back([this] {
    current_runtime = this;
    loop_.run();
    current_runtime = nullptr;
  });
  for (std::size_t i = 0; i < workers; ++i)
    threads_.emplace_back([this] {
      current_runtime = this;
      io_.run();
      current_runtime = nullptr;
    });
}

Runtime::~Runtime() { shutdown(); }

std::size_t Runtime::default_blocking_threads() {
  return std::max<std::size_t>(4, std::thread::hardware_concurrency());
}

// Must be called from outside the runtime, because a thread cannot join itself. A second call
// returns at once, which lets the destructor follow an explicit shutdown.
void Runtime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  guard_.reset();
  loop_guard_.reset();
  // Queued blocking work finishes while both loops still run. Stopping the loops afterwards leaves
  // suspended tasks unfinished; they are dropped below, once no thread can touch them.
  blocking_.join();
  io_.stop();
  loop_.stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
  // What the work of one loop drops may hand work to the other; the tasks' loop goes last again.
  io_.shutdown();
  loop_.shutdown();
  io_.shutdown();
}

Runtime* Runtime::current() { return current_runtime; }

void detail::set_current_runtime(Runtime* rt) { current_runtime = rt; }

void Runtime::spawn(Task<void> task) {
  asio::co_spawn(io_, std::move(task), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      std::fprintf(stderr, "unhandled exception in a task: %s\n", ex.what());
    } catch (...) {
      std::fprintf(stderr, "unhandled exception in a task\n");
    }
    std::abort();
  });
}

// ---- cancellation token ----

struct CancellationToken::Registration::State {
  std::mutex mutex;
  // Atomic so that it can be read without the mutex, but set under it, so no callback can slip in
  // after the list was taken.
  std::atomic<bool> cancelled{false};
  // Ids start at 1 because 0 marks a registration that holds nothing.
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
};

CancellationToken::Registration::Registration(Registration&& o) noexcept
    : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}

CancellationToken::Registration& CancellationToken::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    reset();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

CancellationToken::Registration::~Registration() { reset(); }

void CancellationToken::Registration::reset() {
  if (id_ == 0) return;
  if (auto s = state_.lock()) {
    // Declared outside the lock so that the callback's captures are destroyed after unlocking;
    // their destructors may use this token.
    std::function<void()> dropped;
    {
      std::lock_guard lock(s->mutex);
      auto it = s->callbacks.find(id_);
      // Not found means cancel() has already taken the callbacks. The reset does not wait for
      // them, so a callback should own what it uses.
      if (it != s->callbacks.end()) {
        dropped = std::move(it->second);
        s->callbacks.erase(it);
      }
    }
  }
  state_.reset();
  id_ = 0;
}

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const {
  std::map<std::uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(state_->mutex);
    // Only the first caller goes on; a later one returns at once, possibly while the callbacks are
    // still running.
    if (state_->cancelled.exchange(true)) return;
    callbacks.swap(state_->callbacks);
  }
  for (auto& [id, fn] : callbacks) fn();
}

bool CancellationToken::is_cancelled() const { return state_->cancelled.load(); }

CancellationToken CancellationToken::child() const {
  CancellationToken c;
  // The parent's callback must not keep the child alive; if the child's state is gone, it does
  // nothing. If the parent is already cancelled, the callback runs at once and the child is
  // returned cancelled.
  std::weak_ptr<State> weak = c.state_;
  auto reg = on_cancel([weak] {
    if (auto s = weak.lock()) {
      CancellationToken t;
      t.state_ = s;
      t.cancel();
    }
  });
  // The child's link lives as long as the parent's state; it holds only a weak reference.
  reg.state_.reset();
  reg.id_ = 0;
  return c;
}

CancellationToken::Registration CancellationToken::on_cancel(std::function<void()> fn) const {
  Registration reg;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->cancelled.load()) {
      reg.id_ = state_->next_id++;
      reg.state_ = state_;
      state_->callbacks.emplace(reg.id_, std::move(fn));
      return reg;
    }
  }
  // Reached only when already cancelled: the callback runs on the registering thread, outside the
  // lock, and the returned registration is empty.
  fn();
  return reg;
}

Task<void> CancellationToken::wait() const {
  auto ex = co_await asio::this_coro::executor;
  // The one slot keeps a signal sent between registering and receiving, so a cancellation in that
  // gap is not lost.
  auto signal = std::make_shared<SignalChannel>(ex, 1);
  auto reg = on_cancel([signal] { signal->try_send(asio::error_code{}, true); });
  auto [ec, got] = co_await signal->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  (void)ec;
  (void)got;
}

// ---- timers ----

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  (void)ec;
}

Task<Status> sleep_for(std::chrono::steady_clock::duration d, const CancellationToken& token) {
  co_return co_await race(token, sleep_for(d));
}

// ---- semaphore and mutex ----

Semaphore::Semaphore(asio::any_io_executor ex, std::size_t permits)
    : permits_(std::move(ex), permits == 0 ? 1 : permits) {
  for (std::size_t i = 0; i < permits; ++i) permits_.try_send(asio::error_code{}, true);
}

// Cancelling this wait throws instead of returning normally, so a caller never goes on without a
// permit.
Task<void> Semaphore::acquire() { co_await permits_.async_receive(asio::use_awaitable); }

Task<Status> Semaphore::acquire(const CancellationToken& token) { co_return co_await race(token, acquire()); }

bool Semaphore::try_acquire() {
  return permits_.try_receive([](asio::error_code, bool) {});
}

// A release into a full channel is dropped, so the free permits never exceed the capacity.
void Semaphore::release() { permits_.try_send(asio::error_code{}, true); }

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  co_await sem_.acquire();
  co_return Guard(this);
}

AsyncMutex::Guard AsyncMutex::try_lock() {
  if (sem_.try_acquire()) return Guard(this);
  return Guard();
}

// ---- task set ----

struct TaskSet::State {
  std::mutex mutex;
  std::size_t running = 0;
  std::vector<std::shared_ptr<SignalChannel>> waiters;

  void finished() {
    std::vector<std::shared_ptr<SignalChannel>> wake;
    {
      std::lock_guard lock(mutex);
      if (--running == 0) wake.swap(waiters);
    }
    for (auto& w : wake) w->try_send(asio::error_code{}, true);
  }
};

TaskSet::TaskSet(asio::any_io_executor ex, CancellationToken parent)
    : ex_(std::move(ex)), token_(parent.child()), state_(std::make_shared<State>()) {}

// Cancels without waiting; await wait() first if the tasks use objects that end with the set.
TaskSet::~TaskSet() { token_.cancel(); }

void TaskSet::spawn(Task<void> task) {
  {
    std::lock_guard lock(state_->mutex);
    // Counted before the start, since a quick task could otherwise finish on another thread first
    // and take the count below zero.
    ++state_->running;
  }
  asio::co_spawn(ex_, std::move(task), [state = state_](std::exception_ptr e) {
    state->finished();
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        std::fprintf(stderr, "unhandled exception in a task: %s\n", ex.what());
      } catch (...) {
      }
      std::abort();
    }
  });
}

std::size_t TaskSet::running() const {
  std::lock_guard lock(state_->mutex);
  return state_->running;
}

Task<void> TaskSet::wait() {
  auto signal = std::make_shared<SignalChannel>(co_await asio::this_coro::executor, 1);
  {
    std::lock_guard lock(state_->mutex);
    // Checked and registered under the lock that finished() takes, so the last task cannot end
    // between the two steps unnoticed.
    if (state_->running == 0) co_return;
    state_->waiters.push_back(signal);
  }
  auto [ec, got] = co_await signal->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  (void)ec;
  (void)got;
}

}  // namespace tarnell
