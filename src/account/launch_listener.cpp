// The launch listener task: accepts the game's connections, reads one request from each, asks the
// site for a ticket per valid request and hands it over, within the listener's fixed bounds.

#include "account/launch_listener.hpp"

#include <functional>
#include <map>
#include <variant>

#include "account/loopback_steps.hpp"
#include "support/hex.hpp"
#include "support/random.hpp"
#include "support/secret.hpp"

namespace tarnell::account {

namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
// Awaits made with this token return the error code as a value instead of throwing, so a dropped
// connection is an ordinary result at each call site.
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

using loopback::io_error;
using loopback::within;

// Errors are ignored because the peer may already have gone, and then shutdown fails while close
// must still run.
void close_socket(tcp::socket& socket) {
  asio::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

// Capitals are refused, not lowered: "abcd" and "user01" pass, "Abcd" fails on its letter and
// "abc" on its length.
bool valid_login(std::string_view login) {
  if (login.size() < 4 || login.size() > 16) return false;
  for (char c : login)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

// What the connection tasks and the three sources tell the main loop. A `read` event without a key
// means a bad request whose socket is already closed; the loop then only has the slot to give
// back.
struct ListenerEvent {
  enum Kind { accepted, accept_failed, read, answered, stop, timeout } kind;
  std::optional<tcp::socket> socket;  // accepted; read with a valid request
  std::optional<ClientKey> key;       // read with a valid request; answered
  bool success = false;               // answered: a ticket went to the game
  bool session_refused = false;       // answered: the site refused the session (401)
};
using EventPtr = std::shared_ptr<ListenerEvent>;
using EventChannel = asio::experimental::concurrent_channel<void(asio::error_code, EventPtr)>;

Task<void> post(const std::shared_ptr<EventChannel>& events, EventPtr event) {
  auto [ec] = co_await events->async_send(asio::error_code{}, std::move(event), kAsTuple);
  (void)ec;
}

EventPtr make_event(ListenerEvent::Kind kind) {
  auto event = std::make_shared<ListenerEvent>();
  event->kind = kind;
  return event;
}

// Reads the 68-byte request within 2 seconds: "ZPQ1", the token bytes (compared in constant
// time) and a client key that is not all zero. The buffer is wiped whatever the outcome.
Task<std::optional<ClientKey>> read_launch_request(tcp::socket& socket,
                                                   std::shared_ptr<const std::array<std::uint8_t, 32>> token) {
  // Layout: bytes 0-3 the magic, 4-35 the raw token, 36-67 the client key.
  std::array<std::uint8_t, kLaunchRequestBytes> buffer{};
  // The closure is a named local because its coroutine reaches `socket` and `buffer` through it
  // while suspended; a temporary would be gone by then.
  auto read = [&]() -> Task<bool> {
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(buffer), kAsTuple);
    co_return !ec && n == buffer.size();
  };
  auto got = co_await within(kLaunchRequestTimeLimit, read());
  std::optional<ClientKey> key;
  if (got && *got) {
    const bool magic = buffer[0] == 'Z' && buffer[1] == 'P' && buffer[2] == 'Q' && buffer[3] == '1';
    const bool token_ok = constant_time_equal(std::span<const std::uint8_t>(buffer.data() + 4, 32), *token);
    // OR over the key bytes stays 0 only when every one of them is 0.
    std::uint8_t any = 0;
    for (std::size_t i = 36; i < buffer.size(); ++i) any |= buffer[i];
    if (magic && token_ok && any != 0) {
      key.emplace();
      std::copy(buffer.begin() + 36, buffer.end(), key->begin());
    }
  }
  wipe_memory(buffer.data(), buffer.size());
  co_return key;
}

// `bytes` is taken by value so that the buffer lives in this coroutine's frame for as long as the
// write runs.
Task<bool> write_all(tcp::socket& socket, std::vector<std::uint8_t> bytes) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes), kAsTuple);
  co_return !ec && n == bytes.size();
}

struct StepInput {
  std::shared_ptr<const LaunchAuthorization> authorization;
  std::string login;
  std::uint16_t server = 0;
  CancellationToken stop;
};

struct StepOutcome {
  bool handed = false;
  bool session_refused = false;
};

// Both error kinds can carry the status. An HttpStatus, when present, decides alone; ApiError is
// asked only without one.
bool is_session_refusal(const Error& error) {
  if (auto status = core::HttpStatus::from_error(error)) return status->status == 401;
  if (auto api = core::ApiError::from_error(error)) return api->status == 401;
  return false;
}

// The refusal flag is only ever raised here: a later failure of another kind leaves it set.
void store_failure(LaunchFailureSlot& slot, bool session_refused = false) {
  std::lock_guard lock(slot.mutex);
  slot.text = std::string(kLaunchNotConfirmed);
  if (session_refused) slot.session_refused = true;
}

// One ticket for one valid request: fetched and checked within 18 s, written within 2 s; any
// failure gets the two bytes 02 00 within a second. The failure's own text is not kept, only
// whether the site refused the session; it is recorded in `failure` before the game can read the
// two bytes, so a launcher that asks once the game has ended always finds it.
Task<StepOutcome> answer_launch_request(tcp::socket& socket, const ClientKey& key, StepInput input,
                                        LaunchFailureSlot& failure) {
  // Two layers: an empty `fetched` means the time ran out, while a present one holds either the
  // ticket or the error. Only the latter can tell a refused session, so a timeout never counts as
  // one.
  auto fetched = co_await within(kTicketTimeLimit,
                                 fetch_launch_ticket(input.authorization, input.login, input.server, key, input.stop));
  bool handed = false;
  const bool session_refused = fetched && !*fetched && is_session_refusal(fetched->error());
  if (fetched && *fetched) {
    auto ticket = (*fetched)->bytes();
    // The reply starts with its total length, low byte first, counting these two bytes. A ticket
    // of 300 bytes gives 302 = 0x012E, sent as 2E 01. The failure reply 02 00 is thus a bare
    // length with no ticket behind it.
    std::vector<std::uint8_t> reply(ticket.size() + 2);
    const auto total = static_cast<std::uint16_t>(reply.size());
    reply[0] = static_cast<std::uint8_t>(total & 0xFF);
    reply[1] = static_cast<std::uint8_t>(total >> 8);
    std::copy(ticket.begin(), ticket.end(), reply.begin() + 2);
    auto written = co_await within(kTicketWriteTimeLimit, write_all(socket, std::move(reply)));
    handed = written && *written;
  }
  if (!handed) {
    store_failure(failure, session_refused);
    // Named before the await: GCC 12 (docs/development.md, "Coroutines under GCC 12").
    std::vector<std::uint8_t> failure_reply(2, 0);
    failure_reply[0] = 0x02;
    (void)co_await within(kFailureWriteTimeLimit, write_all(socket, std::move(failure_reply)));
  }
  close_socket(socket);
  co_return StepOutcome{handed, session_refused};
}

// Shared by the loop and its accept task, so the acceptor stays alive until both have let go of
// it.
struct ListenerSetup {
  tcp::acceptor acceptor;
  std::shared_ptr<const std::array<std::uint8_t, 32>> token;
  StepInput input;
  std::shared_ptr<ConfirmedFlag> confirmed;
  std::shared_ptr<LaunchFailureSlot> failure;
};

// One client key's record: `pending` counts its ticket steps in flight, and `confirmed` stays true
// from its first ticket on.
struct KeyEntry {
  std::uint32_t pending = 0;
  bool confirmed = false;
};

// The only consumer of the events. The key table and the counters are touched by this coroutine
// alone and need no lock; other tasks report by posting and never change them.
Task<void> launch_listener_loop(std::shared_ptr<ListenerSetup> setup) {
  auto executor = co_await asio::this_coro::executor;
  // A connection holds its slot from accept until its last event is taken and has at most one
  // event queued at a time. Besides those come at most one stop, one timeout and one accept
  // failure, so the channel has room for all of them.
  auto events = std::make_shared<EventChannel>(executor, 4 * kMaxListenerConnections);
  auto permits = std::make_shared<Semaphore>(executor, kMaxListenerConnections);
  TaskSet work(executor);
  // Separate from the caller's stop token: stop arrives as an event that ends the loop, and the
  // loop then cancels its own tasks through this one.
  const CancellationToken abort = work.token();

  // The three sources besides the connections' own tasks: the acceptor (one connection per
  // free slot), the stop token and the lifetime.
  work.spawn([](std::shared_ptr<ListenerSetup> setup, std::shared_ptr<EventChannel> events,
                std::shared_ptr<Semaphore> permits, CancellationToken abort) -> Task<void> {
    for (;;) {
      // The slot is taken before accepting, so surplus connections wait in the system's backlog
      // instead of being opened here.
      auto permit = co_await permits->acquire(abort);
      if (!permit) co_return;
      auto [ec, socket] = co_await setup->acceptor.async_accept(kAsTuple);
      // Asked before `ec`, because the shutdown closes the acceptor itself and the error this
      // causes is not an accept failure.
      if (abort.is_cancelled()) co_return;
      if (ec) {
        co_await post(events, make_event(ListenerEvent::accept_failed));
        co_return;
      }
      auto event = make_event(ListenerEvent::accepted);
      event->socket.emplace(std::move(socket));
      co_await post(events, std::move(event));
    }
  }(setup, events, permits, abort));
  // Everything is passed as a parameter, not captured: parameters are kept in the coroutine's
  // frame, while the closure is a temporary that is gone before the coroutine resumes.
  work.spawn([](CancellationToken stop, std::shared_ptr<EventChannel> events, CancellationToken abort) -> Task<void> {
    auto stopped = co_await race(abort, stop.wait());
    if (stopped) co_await post(events, make_event(ListenerEvent::stop));
  }(setup->input.stop, events, abort));
  work.spawn([](std::shared_ptr<EventChannel> events, CancellationToken abort) -> Task<void> {
    auto slept = co_await sleep_for(kListenerLifetime, abort);
    if (slept) co_await post(events, make_event(ListenerEvent::timeout));
  }(events, abort));

  std::map<ClientKey, KeyEntry> keys;
  std::size_t successes = 0, steps = 0;
  bool failed = false;
  for (;;) {
    // Checked before each receive, so the loop ends by itself once the last allowed ticket has
    // been handed over.
    if (successes >= kMaxListenerTickets) break;
    auto [ec, event] = co_await events->async_receive(kAsTuple);
    if (ec || !event) {
      failed = true;
      break;
    }
    // A normal end: `failed` stays false, so stopping or running out of time records no failure
    // text.
    if (event->kind == ListenerEvent::stop || event->kind == ListenerEvent::timeout) break;
    if (event->kind == ListenerEvent::accept_failed) {
      failed = true;
      break;
    }
    if (event->kind == ListenerEvent::accepted) {
      work.spawn([](tcp::socket socket, std::shared_ptr<const std::array<std::uint8_t, 32>> token,
                    std::shared_ptr<EventChannel> events, CancellationToken abort) -> Task<void> {
        auto key = co_await race(abort, read_launch_request(socket, token));
        auto done = make_event(ListenerEvent::read);
        if (key && *key) {
          done->key = **key;
          done->socket.emplace(std::move(socket));
        } else {
          close_socket(socket);
        }
        // After an abort nobody receives events any more, so nothing is posted.
        if (!abort.is_cancelled()) co_await post(events, std::move(done));
      }(std::move(*event->socket), setup->token, events, abort));
      continue;
    }
    if (event->kind == ListenerEvent::read) {
      // A bad request costs only its slot. It uses up no ticket and records no failure, so a stray
      // local connection does not spoil the launch.
      if (!event->key) {
        permits->release();
        continue;
      }
      const ClientKey key = *event->key;
      // Steps in flight count as if they will succeed, so successes cannot pass the limit. Were
      // the limit 4, two tickets handed over and two steps running would already turn the next
      // request away.
      const bool too_many_tickets = steps + successes > kMaxListenerTickets - 1;
      // A key already in the table may ask again; only a new key needs a free place.
      const bool third_key = !keys.contains(key) && keys.size() >= kMaxListenerKeys;
      if (too_many_tickets || third_key) {
        close_socket(*event->socket);
        permits->release();
        continue;
      }
      // Counted here rather than inside the new task, so the next request is judged with this one
      // included.
      ++keys[key].pending;
      ++steps;
      // The task owns the socket and a share of the failure slot, since answer_launch_request
      // takes both by reference.
      work.spawn([](tcp::socket socket, ClientKey key, StepInput input, std::shared_ptr<LaunchFailureSlot> failure,
                    std::shared_ptr<EventChannel> events, CancellationToken abort) -> Task<void> {
        auto outcome = co_await race(abort, answer_launch_request(socket, key, std::move(input), *failure));
        if (abort.is_cancelled()) co_return;
        auto done = make_event(ListenerEvent::answered);
        done->key = key;
        done->success = outcome && outcome->handed;
        done->session_refused = outcome && outcome->session_refused;
        co_await post(events, std::move(done));
      }(std::move(*event->socket), key, setup->input, setup->failure, events, abort));
      continue;
    }
    // A ticket step ended.
    --steps;
    permits->release();
    // The entry still exists: a key with a pending step is not erased.
    auto& entry = keys[*event->key];
    --entry.pending;
    if (event->success) {
      ++successes;
      entry.confirmed = true;
      std::size_t confirmed = 0;
      for (auto& [k, e] : keys) confirmed += e.confirmed ? 1 : 0;
      // Confirmation needs kMaxListenerKeys different keys with a ticket each; a second ticket for
      // the same key does not add to the count.
      if (confirmed == kMaxListenerKeys) setup->confirmed->publish(true);
    } else {
      // A key that got nothing and has no step left gives up its place, so a client that retries
      // with a fresh key is not shut out by the key limit.
      if (entry.pending == 0 && !entry.confirmed) keys.erase(*event->key);
      store_failure(*setup->failure, event->session_refused);
    }
  }

  // Every connection still in flight is closed without a reply; its ticket request is abandoned.
  asio::error_code ignored;
  // The pending accept does not watch the abort token; closing the acceptor is what ends it, and
  // without that the wait below would hang.
  setup->acceptor.close(ignored);
  work.cancel_all();
  co_await work.wait();
  events->close();
  // Stored before the flag closes, so whoever the close wakes already finds the failure text.
  if (failed) store_failure(*setup->failure);
  setup->confirmed->close();
}

// Completes when `ready` holds (asked under `mutex`) or, after that, at the next wake of `waiters`.
Task<void> wait_for_wake(std::mutex& mutex, std::vector<std::shared_ptr<SignalChannel>>& waiters,
                         std::function<bool()> ready) {
  // Room for one signal: a wake sent after the lock is released but before the receive begins is
  // kept, not lost.
  auto signal = std::make_shared<SignalChannel>(co_await asio::this_coro::executor, 1);
  {
    // The check and the registration share one lock, so no change can slip in between and leave
    // this waiter asleep.
    std::lock_guard lock(mutex);
    if (ready()) co_return;
    waiters.push_back(signal);
  }
  auto [ec, got] = co_await signal->async_receive(kAsTuple);
  (void)ec;
  (void)got;
}

// The change is made under the lock, but the signals go out after it is released. The list is
// emptied by the swap, so each waiter is woken once and must register again to wait further.
void wake_all(std::mutex& mutex, std::vector<std::shared_ptr<SignalChannel>>& waiters,
              const std::function<void()>& change) {
  std::vector<std::shared_ptr<SignalChannel>> wake;
  {
    std::lock_guard lock(mutex);
    change();
    wake.swap(waiters);
  }
  for (auto& w : wake) w->try_send(asio::error_code{}, true);
}

}  // namespace

void ConfirmedFlag::publish(bool value) {
  wake_all(mutex_, waiters_, [&] {
    value_ = value;
    ++version_;
  });
}

// `value_` is left alone, so a confirmation published earlier can still be read after the close.
// The version moves too, which releases waiters in changed().
void ConfirmedFlag::close() {
  wake_all(mutex_, waiters_, [&] {
    closed_ = true;
    ++version_;
  });
}

std::pair<bool, bool> ConfirmedFlag::current() {
  std::lock_guard lock(mutex_);
  return {value_, closed_};
}

std::uint64_t ConfirmedFlag::version() {
  std::lock_guard lock(mutex_);
  return version_;
}

Task<void> ConfirmedFlag::changed(std::uint64_t seen) {
  // Named before the await: GCC 12 (docs/development.md, "Coroutines under GCC 12").
  std::function<bool()> ready = [this, seen] { return version_ != seen; };
  co_await wait_for_wake(mutex_, waiters_, std::move(ready));
}

void TaskEnd::set() {
  wake_all(mutex_, waiters_, [&] { ended_ = true; });
}

Task<void> TaskEnd::wait() {
  // Reads the field without locking, because wait_for_wake calls this with `mutex_` held and a
  // second lock would deadlock. Once set, `ended_` stays true, so a late wait returns at once.
  std::function<bool()> ready = [this] { return ended_; };
  co_await wait_for_wake(mutex_, waiters_, std::move(ready));
}

// Ownership moves with the object: the source gives up `owner_`, so its destructor does not stop
// the listener that the new object now holds.
LaunchListener::LaunchListener(LaunchListener&& other) noexcept
    : token(std::move(other.token)),
      failure(std::move(other.failure)),
      stop(other.stop),
      confirmed(std::move(other.confirmed)),
      task(std::move(other.task)),
      port(other.port),
      owner_(std::exchange(other.owner_, false)) {}

// The listener being replaced is told to stop but not waited for. Without the self-check,
// assigning an object to itself would stop its own running listener.
LaunchListener& LaunchListener::operator=(LaunchListener&& other) noexcept {
  if (this != &other) {
    if (owner_) stop.cancel();
    token = std::move(other.token);
    failure = std::move(other.failure);
    stop = other.stop;
    confirmed = std::move(other.confirmed);
    task = std::move(other.task);
    port = other.port;
    owner_ = std::exchange(other.owner_, false);
  }
  return *this;
}

// Only asks the task to stop; await_launch_listener is the way to wait for its end.
LaunchListener::~LaunchListener() {
  if (owner_) stop.cancel();
}

Error launch_channel_closed() { return Error(std::string(kLaunchChannelClosed)); }

Task<Result<LaunchListener>> start_launch_listener(std::string login,
                                                   std::shared_ptr<const LaunchAuthorization> authorization,
                                                   std::uint16_t server) {
  if (!valid_login(login) || server > 9999) co_return fail(std::string(kBadListenerAccount));
  auto executor = co_await asio::this_coro::executor;
  // The listener and every connection of it run on one strand: their timed steps cancel each
  // other through cancellation slots, which must not be used from two threads at once.
  auto strand = asio::make_strand(executor);
  auto setup = std::make_shared<ListenerSetup>(ListenerSetup{tcp::acceptor(strand), nullptr, {}, nullptr, nullptr});
  asio::error_code ec;
  setup->acceptor.open(tcp::v4(), ec);
  // Port 0 lets the system choose a free port, read back below through local_endpoint; the
  // loopback address keeps other machines out.
  if (!ec) setup->acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  // From here connections queue in the backlog, so the game may connect as soon as this function
  // returns, even before the loop first runs.
  if (!ec) setup->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  tcp::endpoint local;
  if (!ec) local = setup->acceptor.local_endpoint(ec);
  if (ec) co_return fail(io_error(ec));

  auto token = std::make_shared<std::array<std::uint8_t, 32>>();
  random_bytes(*token);
  LaunchListener listener;
  // The caller gets the token as 64 hex digits, while the request must carry the 32 raw bytes they
  // stand for.
  listener.token = to_hex(std::span<const std::uint8_t>(*token));
  listener.failure = std::make_shared<LaunchFailureSlot>();
  listener.confirmed = std::make_shared<ConfirmedFlag>();
  listener.port = local.port();
  auto end = std::make_shared<TaskEnd>();
  listener.task = end;

  setup->token = std::move(token);
  setup->input = StepInput{std::move(authorization), std::move(login), server, listener.stop};
  setup->confirmed = listener.confirmed;
  setup->failure = listener.failure;
  // The handler runs whether the loop returns or throws, so await_launch_listener is released
  // either way; the exception itself is dropped.
  asio::co_spawn(strand, launch_listener_loop(std::move(setup)), [end](std::exception_ptr) { end->set(); });
  co_return listener;
}

Task<Status> await_launch_confirmation(const LaunchListener& listener) {
  auto flag = listener.confirmed;
  for (;;) {
    // The version is read before the state: a publish between the two makes changed() return at
    // once. In the reverse order that publish would be missed and the wait could last forever.
    const auto seen = flag->version();
    auto [value, closed] = flag->current();
    // Asked before `closed`, so a listener that confirmed and then ended still counts as
    // confirmed.
    if (value) co_return Status{};
    if (closed) co_return fail(launch_channel_closed());
    co_await flag->changed(seen);
  }
}

// Empty until a request fails. The listener does not clear it when a later request succeeds, so
// text here does not by itself mean that the launch failed.
std::optional<std::string> launch_failure_text(const LaunchListener& listener) {
  std::lock_guard lock(listener.failure->mutex);
  return listener.failure->text;
}

bool launch_session_refused(const LaunchListener& listener) {
  std::lock_guard lock(listener.failure->mutex);
  return listener.failure->session_refused;
}

// Takes the listener over, asks it to stop and returns once its loop and all connection tasks have
// ended; without a task it returns at once.
Task<void> await_launch_listener(LaunchListener listener) {
  LaunchListener owned = std::move(listener);
  owned.stop.cancel();
  if (owned.task) {
    auto end = *owned.task;
    owned.task.reset();
    co_await end->wait();
  }
}

}  // namespace tarnell::account
