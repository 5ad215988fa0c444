/*
 * Turns a logged-in session into a launch ticket bound to one client key, login and expiry.
 * build_launch_request makes the read-only record that ticket requests share, and
 * fetch_launch_ticket posts one request with it. The reply then narrows step by step, from JSON to
 * hex text to bytes held in a LaunchTicket, and check_launch_ticket has the last word before the
 * caller gets it. The session, the reply body and the ticket are wiped as their holders go out of
 * scope.
 */
#include "account/launch_ticket.hpp"

#include <optional>
#include <utility>

#include "account/account_reply.hpp"
#include "account/game_accounts.hpp"
#include "support/hex.hpp"
#include "support/random.hpp"
#include "support/secret.hpp"

// The ticket, integers little-endian; A and B are the bytes at offsets 5 and 6:
//   0 magic "ZPT1" | 4 version 1 or 2 | 5 A, length of the variable field | 6 B, login length |
//   7 2 or 3 | 8..15 - | 16 expiry, u64 | 24..47 - | 48 client key, 32 bytes |
//   80 16 (version 1) or 36 (version 2) bytes - | variable field, A bytes | the login, B bytes |
//   64 trailing bytes.
// So a ticket is A + B + 160 bytes long in version 1 and A + B + 180 in version 2. The launcher
// only checks that the ticket names the game's key, the login and the expiry of the site's reply;
// the rest is for the game and the site.

namespace tarnell::account {

namespace {

struct TicketAnswer {
  Loose<std::string> ticket;
  Loose<std::uint64_t> expires_at;
};

}  // namespace

}  // namespace tarnell::account

// The specialization must stand outside the account namespace and ahead of fetch_launch_ticket,
// which reads the reply through it; that is why the namespace is closed and reopened here.
template <>
struct tarnell::json::Record<tarnell::account::TicketAnswer> {
  using T = tarnell::account::TicketAnswer;
  static constexpr std::string_view name = "LaunchTicket";
  static constexpr auto members =
      std::tuple{json::member("ticket", &T::ticket), json::member("expires_at", &T::expires_at)};
};

namespace tarnell::account {

namespace {

constexpr std::size_t kKeyOffset = 48;
constexpr std::size_t kExpiryOffset = 16;

// The caller guarantees offset + 8 bytes. Bytes 01 02 followed by six zeros give 0x0201, 513. The
// cast comes before the shift because a promoted int could not be shifted by 32 or more.
std::uint64_t read_u64_le(std::span<const std::uint8_t> bytes, std::size_t offset) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(bytes[offset + i]) << (8 * i);
  return value;
}

}  // namespace

LaunchAuthorization::~LaunchAuthorization() { wipe_secret(session); }

LaunchTicket& LaunchTicket::operator=(LaunchTicket&& other) noexcept {
  if (this != &other) {
    // The old ticket is wiped first, since the move assignment below would release its buffer with
    // the bytes still in it.
    wipe_memory(bytes_.data(), bytes_.size());
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}

LaunchTicket::~LaunchTicket() { wipe_memory(bytes_.data(), bytes_.size()); }

std::string random_hex_token64() {
  std::array<std::uint8_t, 32> bytes{};
  random_bytes(bytes);
  std::string text = to_hex(bytes);
  wipe_memory(bytes.data(), bytes.size());
  return text;
}

Result<std::shared_ptr<const LaunchAuthorization>> build_launch_request(std::string_view account_site,
                                                                        std::string session,
                                                                        std::optional<std::string> correlation) {
  // Covers the by-value parameter on every return, which is why the record below takes a copy of
  // the session instead of moving it out.
  ScopedWipe wipe_session{session};
  if (!is_lower_hex(session, 64)) return fail(std::string(kBadLaunchSession));
  auto client = TARNELL_TRY(core::build_http_client());
  const auto site = TARNELL_TRY(core::require_account_site_url(account_site));
  const auto address = TARNELL_TRY(site.resolve("launcher/launch"));
  auto authorization = std::make_shared<LaunchAuthorization>();
  authorization->address = address.href();
  authorization->session = session;
  authorization->launch_instance = random_hex_token64();
  authorization->client = std::move(client);
  if (correlation && core::is_valid_correlation(*correlation))
    authorization->client.correlation = std::move(correlation);
  return std::shared_ptr<const LaunchAuthorization>(std::move(authorization));
}

Task<Result<LaunchTicket>> fetch_launch_ticket(std::shared_ptr<const LaunchAuthorization> authorization,
                                               std::string login, std::uint16_t server, ClientKey client_key,
                                               CancellationToken stop) {
  bool zero_key = true;
  for (auto b : client_key) zero_key = zero_key && b == 0;
  // Arguments are refused before anything is sent, so a bad login, server or key costs no request.
  if (!is_game_login(login) || server > 9999 || zero_key) co_return fail(std::string(kBadTicketRequest));

  const std::optional<core::Form> form = core::Form{{"server", std::to_string(server)},
                                                    {"login", login},
                                                    {"clientKey", to_hex(client_key)},
                                                    {"autoLogin", "1"},
                                                    {"launchInstance", authorization->launch_instance}};
  // A view into the shared record; the coroutine holds its own shared_ptr, so the text outlives
  // the suspension below.
  const std::optional<std::string_view> bearer = authorization->session;
  auto reply = co_await core::send_api_request(authorization->client, authorization->address, form, kTicketReplyCap,
                                               bearer, stop);
  if (!reply) co_return fail(std::move(reply).error());
  ScopedWipe wipe_body{reply->body};
  if (reply->status < 200 || reply->status > 299) co_return fail(core::HttpStatus{reply->status}.to_error());
  auto answer = read_account_answer<TicketAnswer>(reply->body);
  if (!answer) co_return fail(std::move(answer).error());
  if (!answer_is_object(reply->body) || !answer->ticket.value) co_return fail(std::string(kNoTicket));
  std::string& text = *answer->ticket.value;
  // `text` refers into `answer`, which is declared earlier and so destroyed later; the wipe still
  // finds the string alive.
  ScopedWipe wipe_text{text};
  // Two digits stand for one byte, so the text must have 330 to 520 digits, an even number.
  if (text.size() % 2 != 0 || text.size() < 2 * kMinTicketBytes || text.size() > 2 * kMaxTicketBytes ||
      !is_lower_hex(text, text.size()))
    co_return fail(std::string(kBadTicketText));
  if (!answer->expires_at.value) co_return fail(std::string(kNoTicketExpiry));
  auto decoded = from_hex(text);
  if (!decoded) co_return fail(std::string(kBadTicketText));
  LaunchTicket ticket(std::move(*decoded));  // wiped on every way out from here
  auto checked = check_launch_ticket(ticket.bytes(), client_key, login, *answer->expires_at.value);
  if (!checked) co_return fail(std::move(checked).error());
  co_return ticket;
}

Status check_launch_ticket(std::span<const std::uint8_t> ticket, std::span<const std::uint8_t, 32> client_key,
                           std::string_view login, std::uint64_t expires_at) {
  const std::size_t size = ticket.size();
  // The size test must come first: at least 165 bytes makes the header reads here and the key and
  // expiry reads below stay in range.
  if (size < kMinTicketBytes || size > kMaxTicketBytes || ticket[0] != 'Z' || ticket[1] != 'P' || ticket[2] != 'T' ||
      ticket[3] != '1' || (ticket[4] != 1 && ticket[4] != 2) || (ticket[7] != 2 && ticket[7] != 3))
    return fail(std::string(kBadTicket));
  const std::size_t variable = ticket[5];
  const std::size_t login_length = ticket[6];
  // The fixed part is the bytes before the variable field plus the 64 trailing ones: 96 + 64 or
  // 116 + 64. In version 1 with A = 10 and B = 6 the ticket has 176 bytes, and the login takes
  // offsets 106 to 111.
  const std::size_t fixed = ticket[4] == 1 ? 160 : 180;
  if (size != variable + login_length + fixed) return fail(std::string(kTicketKeyMismatch));
  if (!constant_time_equal(ticket.subspan(kKeyOffset, 32), client_key)) return fail(std::string(kTicketKeyMismatch));
  // The login follows the variable field, which follows 96 (version 1) or 116 (version 2) bytes.
  const std::size_t login_offset = (ticket[4] == 1 ? 96 : 116) + variable;
  if (login_length != login.size() || login_offset + login_length > size ||
      std::string_view(reinterpret_cast<const char*>(ticket.data()) + login_offset, login_length) != login ||
      read_u64_le(ticket, kExpiryOffset) != expires_at)
    return fail(std::string(kTicketAccountMismatch));
  return {};
}

}  // namespace tarnell::account
