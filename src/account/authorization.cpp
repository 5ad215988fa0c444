/*
 * Carries one browser sign-in from start to end. browser_sign_in puts the flow on a strand, arms
 * the time limit and waits for sign_in_flow, which opens a loopback listener, registers the hash
 * of a fresh verifier through `begin`, opens the browser and waits for its return.
 * serve_sign_in_return passes requests through read_head and read_return_request until one yields
 * a code, and `poll` trades that code and the verifier for a session. The port must be known
 * before `begin`, and the browser's socket stays open until the outcome of `poll` can be shown on
 * it.
 */
#include "account/authorization.hpp"

#include <array>
#include <atomic>
#include <memory>
#include <utility>

#include "account/launch_ticket.hpp"
#include "account/loopback_steps.hpp"
#include "support/ascii.hpp"
#include "support/hex.hpp"
#include "support/random.hpp"
#include "support/secret.hpp"
#include "support/sha256.hpp"
#include "support/unicode.hpp"

namespace tarnell::account {

namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

constexpr std::string_view kReturnPrefix = "/launcher/return/";

using loopback::io_error;
using loopback::within;

Task<bool> write_all(tcp::socket& socket, std::string_view bytes) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), kAsTuple);
  co_return !ec && n == bytes.size();
}

// Writes an answer within a second; a failure or a time-out is dropped with the connection.
Task<void> answer_and_close(tcp::socket& socket, std::string_view bytes) {
  (void)co_await within(kBrowserAnswerTimeLimit, write_all(socket, bytes));
  asio::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

// Reads until the head's end, a full buffer or the end of the input. True only when the blank
// line that ends the head arrived: a head cut off by a full buffer or by the peer closing early
// is refused, never judged by what came so far.
Task<bool> read_head(tcp::socket& socket, std::array<char, kReturnHeadCap>& buffer, std::size_t& used) {
  for (;;) {
    // The search covers everything read so far, so an end mark split between two reads is found.
    // It comes before the full-buffer test, so a head that ends exactly at byte 8192 still counts.
    if (std::string_view(buffer.data(), used).find("\r\n\r\n") != std::string_view::npos) co_return true;
    // A read into zero remaining bytes would complete at once with nothing, and the loop would
    // spin.
    if (used == buffer.size()) co_return false;
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer.data() + used, buffer.size() - used), kAsTuple);
    if (ec) co_return false;
    // used belongs to the caller and grows with each read, so the caller knows how much to wipe
    // even when a time-out ends this coroutine.
    used += n;
  }
}

struct ReturnedBrowser {
  std::optional<tcp::socket> connection;  // always set; optional only to be default-constructible
  std::string return_code;
};

// Accepts connections one at a time until one carries the valid return of this sign-in; every
// other one is answered 400 and dropped. The buffer is zeroed after every connection.
Task<Result<ReturnedBrowser>> serve_sign_in_return(tcp::acceptor& listener, std::string sign_in_id,
                                                   std::uint16_t port) {
  std::array<char, kReturnHeadCap> buffer{};
  for (;;) {
    auto [ec, socket] = co_await listener.async_accept(kAsTuple);
    if (ec) co_return fail(io_error(ec));
    std::size_t used = 0;
    auto ended = co_await within(kReturnHeadTimeLimit, read_head(socket, buffer, used));
    std::optional<std::string> code;
    if (ended && *ended) code = read_return_request(std::string_view(buffer.data(), used), sign_in_id, port);
    wipe_memory(buffer.data(), used);
    if (code) co_return ReturnedBrowser{std::move(socket), std::move(*code)};
    co_await answer_and_close(socket, kBadRequestAnswer);
  }
}

struct Listener {
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
};

// Each step runs only if the ones before it left ec clear, so the final test reports the first
// error. Port 0 lets the system pick a free port, and binding to the loopback address keeps the
// listener unreachable from other machines.
Result<Listener> open_return_listener(const asio::any_io_executor& executor) {
  Listener listener{tcp::acceptor(executor)};
  asio::error_code ec;
  listener.acceptor.open(tcp::v4(), ec);
  if (!ec) listener.acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (!ec) listener.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  tcp::endpoint local;
  if (!ec) local = listener.acceptor.local_endpoint(ec);
  if (ec) return fail(io_error(ec));
  listener.port = local.port();
  return listener;
}

// The pointer leads into answer itself: it is valid only while that JSON value lives and the
// member is not replaced. A non-object, a missing member and a member of another type all give
// null.
const std::string* string_member(const nlohmann::json& answer, std::string_view name) {
  if (!answer.is_object()) return nullptr;
  auto it = answer.find(name);
  if (it == answer.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

Task<Result<SignInResult>> sign_in_flow(AccountClient client, CancellationToken cancel, std::string language,
                                        SignInHooks hooks) {
  auto listener = open_return_listener(co_await asio::this_coro::executor);
  if (!listener) co_return fail(std::move(listener).error());

  std::string verifier = random_hex_token64();
  // Wipes the verifier on every way out of the coroutine, early failures included. Declared after
  // the string it refers to, it is destroyed before it.
  struct Wipe {
    std::string& text;
    ~Wipe() { wipe_secret(text); }
  } wipe_verifier{verifier};
  const std::string challenge = sha256_hex(verifier);

  const std::optional<core::Form> begin_form =
      core::Form{{"challenge", challenge}, {"return_port", std::to_string(listener->port)}};
  auto begun = co_await call_master_account(client, cancel, "begin", std::nullopt, begin_form);
  if (!begun) co_return fail(std::move(begun).error());
  {
    const nlohmann::json* port = nullptr;
    if (begun->is_object())
      if (auto it = begun->find("return_port"); it != begun->end()) port = &*it;
    // The comparison is made in 64 bits: with port 50123, an answer of 115659 would match if it
    // were narrowed to 16 bits. The string "50123" and the fraction 50123.0 are refused as well.
    if (port == nullptr || !port->is_number_unsigned() || port->get<std::uint64_t>() != listener->port)
      co_return fail("Личный кабинет не поддерживает этот способ входа");
  }
  const std::string* id_member = string_member(*begun, "id");
  if (id_member == nullptr) co_return fail("Нет идентификатора входа");
  if (!is_lower_hex(*id_member, 64)) co_return fail("Некорректный идентификатор входа");
  const std::string id = *id_member;
  const std::string* code_member = string_member(*begun, "code");
  const std::string code = code_member ? *code_member : std::string();

  if (hooks.show_code) hooks.show_code(code);
  auto authorize = client.site.resolve("launcher/authorize/" + id);
  if (!authorize) co_return fail(std::move(authorize).error());
  const std::string address = authorize->href();
  auto open = [&hooks, &address]() -> Status {
    if (!hooks.open_browser) return fail("Не удалось открыть браузер");
    return hooks.open_browser(address);
  };
  if (auto opened = co_await run_blocking(open); !opened) co_return fail(std::move(opened).error());

  // There are two layers: raced is empty when the cancellation won, and otherwise holds the
  // server's own result, which may be an accept error.
  auto raced = co_await race(cancel, serve_sign_in_return(listener->acceptor, id, listener->port));
  asio::error_code ignored;
  listener->acceptor.close(ignored);
  if (!raced) co_return fail(std::string(kSignInCancelled));
  auto& returned = *raced;
  if (!returned) co_return fail(std::move(returned).error());
  Wipe wipe_return{returned->return_code};

  std::optional<core::Form> poll_form =
      core::Form{{"id", id}, {"verifier", verifier}, {"return_code", returned->return_code}};
  auto polled = co_await call_master_account(client, cancel, "poll", std::nullopt, poll_form);
  // The form holds its own copies, which the Wipe guards do not reach. They are wiped whether or
  // not the request succeeded.
  for (auto& [name, value] : *poll_form) wipe_secret(value);
  // The outcome is collected here instead of returned at once, so that a failed `poll` also
  // reaches the browser as a failure page.
  Result<SignInResult> result = fail("");
  if (!polled) {
    result = fail(std::move(polled).error());
  } else {
    const std::string* status = string_member(*polled, "status");
    const std::string* token = string_member(*polled, "token");
    if (status == nullptr || *status != "complete") {
      result = fail("Вход не подтверждён");
    } else if (token == nullptr) {
      result = fail("Нет сессии");
    } else if (!is_lower_hex(*token, 64)) {
      result = fail("Неверная сессия");
    } else {
      auto account = polled->find("account");
      result = SignInResult(*token, account == polled->end() ? nlohmann::json(nullptr) : *account);
    }
    // The result has its own copy of the token by now. The one in the JSON is wiped even if it was
    // refused above, and the token pointer must not be read after this.
    if (polled->is_object())
      if (auto it = polled->find("token"); it != polled->end() && it->is_string())
        wipe_secret(it->get_ref<std::string&>());
  }
  const std::string page = sign_in_result_page(language, hooks.theme, result.has_value());
  co_await answer_and_close(*returned->connection, page);
  co_return result;
}

}  // namespace

SignInResult::SignInResult(SignInResult&& other) noexcept
    : session(std::move(other.session)), account(std::move(other.account)) {
  other.session.clear();
}

SignInResult& SignInResult::operator=(SignInResult&& other) noexcept {
  // Without this test a self-assignment would wipe the very token it is meant to keep.
  if (this != &other) {
    wipe_secret(session);
    session = std::move(other.session);
    account = std::move(other.account);
    other.session.clear();
  }
  return *this;
}

SignInResult::~SignInResult() { wipe_secret(session); }

std::optional<std::string> host_header_value(std::string_view line) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  if (!ascii_iequals(line.substr(0, colon), "host")) return std::nullopt;
  return std::string(ascii_trim(line.substr(colon + 1), " \t"));
}

std::optional<std::string> read_return_request(std::string_view bytes, std::string_view sign_in_id,
                                               std::uint16_t port) {
  if (!is_valid_utf8(bytes)) return std::nullopt;
  const auto end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view head = bytes.substr(0, end);
  const auto first_end = head.find("\r\n");
  const std::string_view first = head.substr(0, first_end);
  constexpr std::string_view kMethod = "GET ";
  constexpr std::string_view kVersion = " HTTP/1.1";
  // 13 is the length of "GET " (4) plus " HTTP/1.1" (9). Without the size test, "GET HTTP/1.1"
  // with its 12 characters would pass both other tests by sharing one space, and the length
  // computed for the target would wrap below zero.
  if (first.size() < 13 || !first.starts_with(kMethod) || !first.ends_with(kVersion)) return std::nullopt;
  std::string_view target = first.substr(kMethod.size(), first.size() - kMethod.size() - kVersion.size());
  if (!target.starts_with(kReturnPrefix)) return std::nullopt;
  target.remove_prefix(kReturnPrefix.size());
  // The sign-in id stands in the address in the clear, but it is what ties the browser to this
  // sign-in: it is compared without an early exit, like any other proof.
  if (target.size() <= sign_in_id.size() || target[sign_in_id.size()] != '/' ||
      !constant_time_equal(target.substr(0, sign_in_id.size()), sign_in_id))
    return std::nullopt;
  const std::string_view code = target.substr(sign_in_id.size() + 1);
  if (!is_lower_hex(code, 64)) return std::nullopt;

  const std::string expected_host = "127.0.0.1:" + std::to_string(port);
  bool host_seen = false;
  // npos + 2 wraps round to 1, so a head without header lines needs its own case.
  std::string_view rest = first_end == std::string_view::npos ? std::string_view() : head.substr(first_end + 2);
  while (!rest.empty()) {
    const auto line_end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, line_end);
    rest = line_end == std::string_view::npos ? std::string_view() : rest.substr(line_end + 2);
    auto value = host_header_value(line);
    if (!value) continue;
    // A second Host line is refused even if it repeats the expected value, and so is another name
    // for the same machine, such as localhost:50123.
    if (host_seen || *value != expected_host) return std::nullopt;
    host_seen = true;
  }
  if (!host_seen) return std::nullopt;
  return std::string(code);
}

Task<Result<SignInResult>> browser_sign_in(const AccountClient& client_ref, CancellationToken cancel,
                                           std::string language, SignInHooks hooks) {
  AccountClient client = client_ref;
  // The whole flow runs on one strand: its timed steps cancel each other through cancellation
  // slots, which must not be used from two threads at once.
  auto executor = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(executor);
  CancellationToken flow = cancel.child();
  // Shared with the timer's handler, which can still run after this coroutine has ended; atomic
  // because the two may be on different threads.
  auto expired = std::make_shared<std::atomic<bool>>(false);
  asio::steady_timer deadline(executor, kSignInTimeLimit);
  deadline.async_wait([flow, expired](const asio::error_code& ec) {
    if (ec) return;
    expired->store(true);
    flow.cancel();
  });
  auto result = co_await asio::co_spawn(
      strand, sign_in_flow(std::move(client), flow, std::move(language), std::move(hooks)), asio::use_awaitable);
  deadline.cancel();
  // Cancellation by the deadline and by the caller look alike from inside the flow; the flag tells
  // them apart. A success that was reached as time ran out is still returned.
  if (!result && expired->load()) co_return fail("deadline has elapsed");
  co_return result;
}

}  // namespace tarnell::account
