#pragma once
// The launcher's async runtime: a multi-threaded task runtime with a blocking pool beside it,
// timers, a cancellation token, a task set, an async mutex and a counting semaphore. Tasks are
// C++20 coroutines (`asio::awaitable<T>`); subsystems start no threads of their own, except
// the chunker's hashing helper, which lives only as long as one call.

// GCC 12's false warning on asio's coroutine frames (docs/development.md, "Coroutines under GCC 12").
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "support/error.hpp"

namespace tarnell {

template <class T = void>
using Task = asio::awaitable<T>;

// A one-shot signal that any number of tasks can await; thread-safe.
using SignalChannel = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

class Runtime {
 public:
  // `workers` threads run tasks (0: the number of processors); `blocking` threads run
  // file-heavy and other blocking work.
  explicit Runtime(std::size_t workers = 0, std::size_t blocking = default_blocking_threads());

  // The processors, at least 4: the client check hashes that many files at once on the pool,
  // and idle pool threads cost nothing.
  static std::size_t default_blocking_threads();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor() { return io_.get_executor(); }
  // A loop of one thread for event loops that serialise their own work (the HTTP client's
  // transfers): their handlers then never hop between threads.
  asio::any_io_executor loop_executor() { return loop_.get_executor(); }
  asio::thread_pool::executor_type blocking_executor() { return blocking_.get_executor(); }

  // The runtime whose worker or blocking thread is calling, or none.
  static Runtime* current();

  // Starts a task and forgets it; an exception escaping it ends the program.
  void spawn(Task<void> task);

  // Runs a task and waits for its result on the calling thread, which must not be one of this
  // runtime's threads. An exception of the task is rethrown here.
  template <class T>
  T block_on(Task<T> task) {
    std::promise<T> done;
    auto future = done.get_future();
    asio::co_spawn(io_, std::move(task), [&done](std::exception_ptr e, auto... value) {
      if (e)
        done.set_exception(e);
      else
        done.set_value(std::move(value)...);
    });
    return future.get();
  }

  // Ends the runtime: stops taking work and joins its threads (also done by the destructor).
  void shutdown();

 private:
  // An event loop whose pending work can be dropped before it is destroyed. The work of one loop
  // holds objects of the other (a task waiting for a reply holds the HTTP client, whose timer
  // lives on the transfer loop), so both drop their work while every loop still stands.
  struct Loop : asio::io_context {
    using asio::execution_context::shutdown;
    using asio::io_context::io_context;
  };

  Loop io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  Loop loop_{1};
  asio::executor_work_guard<asio::io_context::executor_type> loop_guard_;
  asio::thread_pool blocking_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

namespace detail {
void set_current_runtime(Runtime* rt);
}

// Runs `fn` on the blocking pool of the current runtime and resumes on the caller's executor.
// Off a runtime it runs in place. An exception of `fn` is rethrown to the caller.
template <class F>
Task<std::invoke_result_t<F>> run_blocking(F fn) {
  using R = std::invoke_result_t<F>;
  Runtime* rt = Runtime::current();
  if (rt == nullptr) {
    if constexpr (std::is_void_v<R>) {
      fn();
      co_return;
    } else {
      co_return fn();
    }
  }
  auto on_pool = [rt, fn = std::move(fn)]() mutable -> Task<R> {
    detail::set_current_runtime(rt);
    if constexpr (std::is_void_v<R>) {
      fn();
      co_return;
    } else {
      co_return fn();
    }
  };
  if constexpr (std::is_void_v<R>) {
    co_await asio::co_spawn(rt->blocking_executor(), std::move(on_pool), asio::use_awaitable);
  } else {
    co_return co_await asio::co_spawn(rt->blocking_executor(), std::move(on_pool), asio::use_awaitable);
  }
}

// Cancellation token: cancelled once and for ever; callbacks run once, on the thread that
// cancels (or at once when registered after the fact); child tokens are cancelled with their
// parent but not the other way round. Copies share one state.
class CancellationToken {
 public:
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();
    void reset();

   private:
    friend class CancellationToken;
    struct State;
    std::weak_ptr<State> state_;
    std::uint64_t id_ = 0;
  };

  CancellationToken();

  void cancel() const;
  bool is_cancelled() const;
  // A new token cancelled when this one is.
  CancellationToken child() const;
  // Runs `fn` when the token is cancelled (at once if it already is). The callback must not
  // block; it is dropped when the registration ends.
  [[nodiscard]] Registration on_cancel(std::function<void()> fn) const;
  // Completes when the token is cancelled (or the awaiting task is cancelled).
  Task<void> wait() const;

 private:
  using State = Registration::State;
  std::shared_ptr<State> state_;
};

namespace detail {
template <class T>
struct RaceResult {
  using type = Result<T>;
};
template <>
struct RaceResult<void> {
  using type = Status;
};

// Both branches of a race run on one strand of their own: the loser is cancelled through its
// cancellation slot, which must never be used from two threads at once.
template <class T>
Task<std::variant<std::conditional_t<std::is_void_v<T>, std::monostate, T>, std::monostate>> race_on_strand(
    Task<T> work, CancellationToken token) {
  using namespace asio::experimental::awaitable_operators;
  co_return co_await (std::move(work) || token.wait());
}
}  // namespace detail

// Races `work` against the token: when the token fires first the work is cancelled at its next
// suspension point and the result is the cancellation error "Операция отменена".
template <class T>
Task<typename detail::RaceResult<T>::type> race(const CancellationToken& token, Task<T> work) {
  if (token.is_cancelled()) co_return fail(cancelled_error());
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto winner = co_await asio::co_spawn(strand, detail::race_on_strand(std::move(work), token), asio::use_awaitable);
  if (winner.index() == 1) co_return fail(cancelled_error());
  if constexpr (std::is_void_v<T>) {
    co_return Status{};
  } else {
    co_return std::move(std::get<0>(winner));
  }
}

// Timers.
Task<void> sleep_for(std::chrono::steady_clock::duration d);
// Sleeps unless the token fires first ("Операция отменена").
Task<Status> sleep_for(std::chrono::steady_clock::duration d, const CancellationToken& token);

// A counting semaphore for tasks; waiting never blocks a thread.
class Semaphore {
 public:
  explicit Semaphore(asio::any_io_executor ex, std::size_t permits);
  Task<void> acquire();
  // Acquires unless the token fires first.
  Task<Status> acquire(const CancellationToken& token);
  bool try_acquire();
  void release();

 private:
  SignalChannel permits_;
};

// An async mutex: `co_await m.lock()` gives a guard that unlocks when it ends.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock() {
      if (m_) std::exchange(m_, nullptr)->sem_.release();
    }
    explicit operator bool() const { return m_ != nullptr; }

   private:
    AsyncMutex* m_ = nullptr;
  };

  explicit AsyncMutex(asio::any_io_executor ex) : sem_(std::move(ex), 1) {}
  Task<Guard> lock();
  // A guard that holds the lock, or an empty guard when another task holds it.
  Guard try_lock();

 private:
  Semaphore sem_;
};

// A set of tasks that can be awaited together and cancelled together. The set's token is
// handed to its tasks; `wait` completes when every task started so far has ended.
class TaskSet {
 public:
  explicit TaskSet(asio::any_io_executor ex, CancellationToken parent = {});
  ~TaskSet();
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  const CancellationToken& token() const { return token_; }
  void spawn(Task<void> task);
  void cancel_all() const { token_.cancel(); }
  std::size_t running() const;
  Task<void> wait();

 private:
  struct State;
  asio::any_io_executor ex_;
  CancellationToken token_;
  std::shared_ptr<State> state_;
};

}  // namespace tarnell
