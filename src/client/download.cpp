/*
 * Fetches one release block over HTTP, proves it by size and SHA-256 and writes it, going on to
 * the next source after a failed attempt. The fetch loop builds an address, takes a connection,
 * runs one attempt and turns its outcome into a return or a pause. Within an attempt, the reply's
 * callbacks collect the packed body, which then goes to the blocking pool to be decoded, hashed
 * and written. Fetches that share a context share its connections, buffers, limiter, counters and
 * cancellation token, so a fetch that ends in an error stops the others too.
 */
#include "client/download.hpp"

#include <algorithm>
#include <optional>

#include "client/download_codec.hpp"
#include "support/ascii.hpp"
#include "support/random.hpp"
#include "support/secret.hpp"
#include "support/sha256.hpp"

namespace tarnell::client {
namespace {

using Clock = std::chrono::steady_clock;

// How one failed attempt goes on.
enum class Outcome {
  done,       // the block is proved and written
  transient,  // retried without limit
  counted,    // retried until the fifth
  final,      // ends the fetch with its error
};

// The default value means success, which is what a plain `return {}` in prove() relies on; `error`
// has meaning only for the other outcomes.
struct Attempt {
  Outcome outcome = Outcome::done;
  Error error;
  std::chrono::seconds hint{0};  // Retry-After of a transient status
};

// What the reply's callbacks fill in on the HTTP client's loop; read by the fetch once the
// exchange has ended.
struct Received {
  std::string body;
  std::uint16_t status = 0;
  std::optional<std::string> retry_after;
};

// Other statuses outside 2xx, such as 404, become counted failures, so a source that lacks the
// block cannot keep the fetch going forever.
bool transient_status(std::uint16_t status) {
  return status == 408 || status == 429 || (status >= 500 && status <= 599);
}

// A time-out, a connection failure or a failure while sending or receiving, as the HTTP client
// reports them (a TLS certificate or handshake failure is not one of them: trying again does
// not mend it).
bool is_network_failure(const Error& error) {
  // The whole cause chain is searched, because the code may sit on an inner error that a later one
  // wraps.
  for (const Error* e = &error; e != nullptr; e = e->cause.get())
    if (e->has_code(core::kTimeoutCode) || e->has_code(core::kTransportCode)) return true;
  return false;
}

// Applied only to errors of the permit source. A 401 or 403 from the block's own address is a
// counted failure instead.
bool is_refused_permit(const Error& error) {
  for (const Error* e = &error; e != nullptr; e = e->cause.get())
    if (auto api = core::ApiError::from_error(*e); api && (api->status == 401 || api->status == 403)) return true;
  return false;
}

Attempt counted(Error e) { return {Outcome::counted, std::move(e), {}}; }

std::string take_buffer(const BlockFetchContext& context) {
  return context.buffers ? context.buffers->take() : std::string();
}
void give_buffer(const BlockFetchContext& context, std::string buffer) {
  if (context.buffers) context.buffers->give(std::move(buffer));
}

// Proves the received bytes and writes them; blocking, run on the blocking pool.
Attempt prove(const BlockFetchContext& context, const release::Chunk& block, std::string_view hash, std::string& body,
              std::string& decoded) {
  if (auto ok = decode_block(block.codec, body, block.size, decoded); !ok) return counted(std::move(ok).error());
  // The hash covers the decoded bytes, not the packed ones, and is compared as text. A mismatch is
  // counted rather than final, so a damaged copy at one source can be made good by another.
  if (decoded.size() != block.size || sha256_hex(decoded) != hash)
    return counted(Error(std::string(kBlockHashMismatch)));
  // Adds no bytes, since on_chunk has already counted them; the call takes the block off the
  // waiting list if it is still there.
  record_block_traffic(*context.counters, hash, 0, false, context.report);
  auto written =
      write_verified_block(hash, decoded, *context.staging, *context.places, *context.counters, context.block_token);
  // The bytes are proved by now, so fetching them again would bring the same content and could not
  // cure a failed write.
  if (!written) return {Outcome::final, std::move(written).error(), {}};
  if (context.report) context.report("download");
  return {};
}

// Both buffers go back to the pool whether the proof succeeded or not, and only after prove() has
// finished with them.
Attempt prove_and_write(const BlockFetchContext& context, const release::Chunk& block, std::string_view hash,
                        std::string body) {
  std::string decoded = take_buffer(context);
  Attempt result = prove(context, block, hash, body, decoded);
  give_buffer(context, std::move(body));
  give_buffer(context, std::move(decoded));
  return result;
}

// A connection of the context's, held by one fetch: through its attempts and the waits between
// them, up to a reply that brought the whole block, which is then proved without it.
class HeldConnection {
 public:
  // Without a semaphore in the context, acquire() succeeds at once and release() does nothing.
  explicit HeldConnection(const BlockFetchContext& context) : connections_(context.connections.get()) {}
  HeldConnection(const HeldConnection&) = delete;
  HeldConnection& operator=(const HeldConnection&) = delete;
  ~HeldConnection() { release(); }
  Task<Status> acquire(const CancellationToken& token) {
    // A retry usually still holds its connection and passes straight through. After a failed proof
    // the connection was already released, so the next attempt has to acquire one again.
    if (connections_ == nullptr || held_) co_return Status{};
    Status got = co_await connections_->acquire(token);
    held_ = got.has_value();
    co_return got;
  }
  // May be called repeatedly: attempt_once releases early and the destructor calls it again, but
  // `held_` lets the semaphore be released only once per acquire.
  void release() {
    if (held_) connections_->release();
    held_ = false;
  }

 private:
  Semaphore* connections_;
  bool held_ = false;
};

// One attempt on one address: steps from the permit to the write.
Task<Attempt> attempt_once(std::shared_ptr<const BlockFetchContext> shared, release::Chunk block, std::string hash,
                           std::string address, HeldConnection& connection) {
  const BlockFetchContext& context = *shared;
  const CancellationToken& token = context.block_token;
  std::string permit;
  // Declared after `permit`, so it is destroyed first and wipes the string while it still exists,
  // on every way out of the coroutine.
  struct Wipe {
    std::string& s;
    ~Wipe() { wipe_secret(s); }
  } wipe_permit{permit};
  // Each attempt asks for a new permit for its own address. A refusal ends the fetch, a network
  // failure is retried without limit, and other errors are counted.
  if (context.http.permit_source) {
    auto url = core::require_https_url(address);
    if (!url) co_return Attempt{Outcome::final, std::move(url).error(), {}};
    auto got = co_await context.http.permit_source->permit_for(*url, token);
    if (!got) {
      Error e = std::move(got).error();
      if (is_refused_permit(e)) co_return Attempt{Outcome::final, std::move(e), {}};
      if (is_network_failure(e)) co_return Attempt{Outcome::transient, std::move(e), {}};
      co_return counted(std::move(e));
    }
    permit = std::move(*got);
  }

  // The callbacks own this state and the context through shared pointers, so they do not depend on
  // the coroutine's frame.
  auto received = std::make_shared<Received>();
  received->body = take_buffer(context);
  auto shared_context = shared;
  const std::uint64_t packed = block.packed;
  core::BodySink sink;
  sink.on_header = [received](std::string_view name, std::string_view value) {
    // The first Retry-After header wins; later ones are ignored.
    if (!received->retry_after && ascii_iequals(name, "retry-after")) received->retry_after = std::string(value);
  };
  sink.on_head = [received, packed](std::uint16_t status, std::optional<std::uint64_t> length) -> Status {
    received->status = status;
    if (status < 200 || status > 299) return fail(core::HttpStatus{status}.to_error());
    // A declared length that differs from the packed size fails before any of the body is kept. A
    // reply that declares none is caught by the checks in on_chunk and after the exchange.
    if (length && *length != packed) return fail(std::string(kBadBlockLength));
    received->body.reserve(static_cast<std::size_t>(packed));
    return {};
  };
  sink.on_chunk = [received, packed, shared_context, hash](std::string_view piece) -> Status {
    // Checked before appending, so the body never outgrows the space reserved for it.
    if (received->body.size() + piece.size() > packed) return fail(std::string(kBlockTooLong));
    // Traffic is counted as it arrives and is not taken back when the attempt fails later, so
    // retries add to the total.
    record_block_traffic(*shared_context->counters, hash, piece.size(), false, shared_context->report);
    received->body.append(piece);
    return {};
  };
  if (context.limiter && context.limiter->rate() != 0) {
    auto limiter = context.limiter;
    sink.hold_until = [limiter](std::size_t length) { return limiter->book(length); };
  }
  const core::RequestOptions options{.time_limit = std::chrono::milliseconds(0),
                                     .head_time_limit = context.settings.head_time_limit,
                                     .read_time_limit = context.settings.read_time_limit};
  std::optional<std::string_view> bearer;
  // Only a view of `permit`, which must stay unchanged until the request has ended.
  if (context.http.permit_source) bearer = permit;
  auto status =
      co_await core::stream_api_request(context.http, address, std::nullopt, bearer, token, std::move(sink), options);
  // Tested before the status, so that an error caused by the cancellation is not taken for a
  // failure to retry.
  if (token.is_cancelled()) co_return Attempt{Outcome::final, cancelled_error(), {}};
  if (!status) {
    Error e = std::move(status).error();
    if (e.is_cancelled()) co_return Attempt{Outcome::final, std::move(e), {}};
    if (auto http = core::HttpStatus::from_error(e); http && transient_status(http->status)) {
      const auto hint = received->retry_after ? retry_after_hint(*received->retry_after) : std::chrono::seconds(0);
      co_return Attempt{Outcome::transient, std::move(e), hint};
    }
    if (is_network_failure(e)) co_return Attempt{Outcome::transient, std::move(e), {}};
    co_return counted(std::move(e));
  }
  // on_chunk refuses anything longer, so a difference here means that bytes are missing.
  if (received->body.size() != packed) co_return counted(Error(std::string(kBlockTooShort)));
  // Decoding, hashing and writing need no connection, so another fetch can use it meanwhile.
  connection.release();

  std::string body = std::move(received->body);
  // The references point into this coroutine's frame, so the work has to end before the co_await
  // below does.
  auto work = [shared, &block, &hash, &body]() { return prove_and_write(*shared, block, hash, std::move(body)); };
  Attempt result = co_await run_blocking(work);
  // A block already written stays done even if the token was cancelled meanwhile; only failures
  // are turned into a cancellation.
  if (result.outcome != Outcome::done && token.is_cancelled()) co_return Attempt{Outcome::final, cancelled_error(), {}};
  co_return result;
}

}  // namespace

// Hands out the buffer given back last, emptied. With none free the caller gets a new empty string
// and allocates as it fills it.
std::string BlockBuffers::take() {
  std::lock_guard lock(mutex_);
  if (free_.empty()) return {};
  std::string buffer = std::move(free_.back());
  free_.pop_back();
  buffer.clear();
  return buffer;
}

void BlockBuffers::give(std::string buffer) {
  if (buffer.capacity() == 0) return;
  std::lock_guard lock(mutex_);
  // At most 32 buffers are kept; a further one is simply freed, which bounds the memory the pool
  // holds.
  if (free_.size() < 32) free_.push_back(std::move(buffer));
}

SpeedLimiter::SpeedLimiter(std::uint64_t rate) : rate_(rate), next_(Clock::now()) {}

// Reserves time for `bytes` and returns when that time is over. At 1,000,000 bytes a second, two
// bookings of 500,000 made together on an idle limiter end 0.5 s and 1 s from now. A rate of 0
// returns early, which also avoids dividing by it.
SpeedLimiter::Clock::time_point SpeedLimiter::book(std::uint64_t bytes) {
  if (rate_ == 0) return {};
  const auto now = Clock::now();
  const auto length = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(static_cast<double>(bytes) / static_cast<double>(rate_)));
  std::lock_guard lock(mutex_);
  // Starting from `now` when `next_` has passed means that idle time is not saved up for a later
  // burst.
  next_ = std::max(now, next_) + length;
  return next_;
}

// Bytes and waiting mark change in one with() call. The report runs after that call has returned,
// not inside the update.
void record_block_traffic(UpdateCounters& counters, std::string_view hash, std::uint64_t bytes, bool waiting,
                          const UpdateProgressReport& report) {
  counters.with([&](UpdateCounts& counts) {
    counts.networkBytes += bytes;
    if (waiting) {
      counts.waiting.emplace(hash);
    } else if (!counts.waiting.empty()) {
      if (auto it = counts.waiting.find(std::string(hash)); it != counts.waiting.end()) counts.waiting.erase(it);
    }
  });
  if (report) report("download");
}

// Reads whole seconds only, with an optional leading '+': "+120" gives 120. The date form, an
// empty value or other text gives 0, which leaves the pause to the back-off.
std::chrono::seconds retry_after_hint(std::string_view value) {
  for (unsigned char c : value)
    if (!((c >= 0x20 && c <= 0x7e) || c == '\t')) return std::chrono::seconds(0);
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::chrono::seconds(0);
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::chrono::seconds(0);
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before it can happen: 18446744073709551615 still passes, while the same
    // number ending in 6 gives 0. Smaller large values are cut to the cap below.
    if (n > (UINT64_MAX - digit) / 10) return std::chrono::seconds(0);
    n = n * 10 + digit;
  }
  return std::chrono::seconds(std::min<std::uint64_t>(n, kRetryAfterCap.count()));
}

// Gives 1, 2, 4 and 8 seconds for k from 1 to 4, then stays at 8; 0 counts as 1.
std::chrono::milliseconds transient_back_off(std::uint32_t k) {
  const std::uint32_t e = std::min<std::uint32_t>(std::max<std::uint32_t>(k, 1), 4) - 1;
  return std::chrono::milliseconds(1000ll << e);
}

// Half the transient pauses: 500, 1000, 2000 and 4000 ms, then 4000 ms for higher counts.
std::chrono::milliseconds counted_back_off(std::uint32_t c) {
  const std::uint32_t e = std::min<std::uint32_t>(std::max<std::uint32_t>(c, 1), 4) - 1;
  return std::chrono::milliseconds(500ll << e);
}

Result<std::string> block_address(std::string_view source, std::string_view hash, bool retry) {
  auto base = core::require_https_url(source);
  if (!base) return fail(std::move(base).error());
  // A hash beginning "ab12" lies under "chunks/ab/", followed by the full hash.
  std::string reference = "chunks/";
  reference.append(hash.substr(0, 2));
  reference += '/';
  reference.append(hash);
  auto url = base->resolve(reference);
  if (!url) return fail(std::move(url).error());
  std::string address = url->href();
  if (retry) {
    // The random token makes each retry a different URL, so a cache keyed by URL does not answer
    // with the copy that just failed.
    address += url->query() ? '&' : '?';
    address += "retry=" + random_hex_token();
  }
  return address;
}

// Takes the context by shared pointer and the block by value, because both must last across every
// suspension.
Task<Status> fetch_release_block(std::shared_ptr<const BlockFetchContext> shared, release::Chunk block) {
  const BlockFetchContext& context = *shared;
  const CancellationToken& token = context.block_token;
  // Each error exit passes through here to cancel the shared token; success is the one exit that
  // leaves it alone.
  auto end = [&token](Error e) -> Status {
    token.cancel();
    return fail(std::move(e));
  };
  if (context.sources.empty()) co_return end(Error(std::string(kNoBlockSource)));
  const std::string hash = block.hash.str();
  const AttemptWait wait =
      context.settings.wait
          ? context.settings.wait
          : AttemptWait([](std::chrono::milliseconds d, const CancellationToken& t) { return sleep_for(d, t); });
  // The two kinds of failure are counted apart, so a long outage neither uses up the counted limit
  // nor lengthens the pauses of counted failures.
  std::uint32_t attempt = 0, counted_failures = 0, transient_failures = 0;
  HeldConnection connection(context);
  for (;;) {
    if (token.is_cancelled()) co_return end(cancelled_error());
    // With three sources, attempts go to 0, 1, 2 and then 0 again; only the first address carries
    // no retry token.
    auto address = block_address(context.sources[attempt % context.sources.size()], hash, attempt != 0);
    if (!address) co_return end(std::move(address).error());
    ++attempt;
    if (!co_await connection.acquire(token)) co_return end(cancelled_error());
    Attempt result = co_await attempt_once(shared, block, hash, std::move(*address), connection);
    std::chrono::milliseconds pause{0};
    switch (result.outcome) {
      case Outcome::done: co_return Status{};
      case Outcome::final: co_return end(std::move(result.error));
      case Outcome::transient:
        ++transient_failures;
        // Marks the block as waiting; the first accepted piece of a later attempt clears the mark.
        record_block_traffic(*context.counters, hash, 0, true, context.report);
        // The longer pause wins: a hint of 30 s beats a second failure's 2 s, while a hint of 1 s
        // gives way to a fourth failure's 8 s.
        pause = std::max<std::chrono::milliseconds>(result.hint, transient_back_off(transient_failures));
        break;
      case Outcome::counted:
        // Counts before comparing, so the failure that reaches the limit ends the fetch without
        // another pause and passes on its own message.
        if (++counted_failures >= kMaxCountedFailures)
          co_return end(Error(std::string(kBlockGivenUp) + result.error.message));
        pause = counted_back_off(counted_failures);
        break;
    }
    auto waited = co_await wait(pause, token);
    if (!waited) co_return end(cancelled_error());
  }
}

}  // namespace tarnell::client
