#pragma once
// Launch authorization: the per-launch record that asks the master-account site for launch
// tickets, the ticket request ("launcher/launch") and the checks of the binary ticket before it
// goes to the game.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/net.hpp"
#include "support/async.hpp"
#include "support/error.hpp"

namespace tarnell::account {

inline constexpr std::uint64_t kTicketReplyCap = 2'048;
inline constexpr std::size_t kMinTicketBytes = 165;
inline constexpr std::size_t kMaxTicketBytes = 260;

inline constexpr std::string_view kBadLaunchSession = "Недействительная сессия";
inline constexpr std::string_view kBadTicketRequest = "Некорректный игровой аккаунт или ключ";
inline constexpr std::string_view kNoTicket = "Нет билета";
inline constexpr std::string_view kBadTicketText = "Некорректный билет";
inline constexpr std::string_view kNoTicketExpiry = "Нет срока билета";
inline constexpr std::string_view kBadTicket = "Некорректный билет запуска";
inline constexpr std::string_view kTicketKeyMismatch = "Билет не соответствует ключу";
inline constexpr std::string_view kTicketAccountMismatch = "Билет не соответствует аккаунту/сроку";

using ClientKey = std::array<std::uint8_t, 32>;

// One launch's ticket requests share it, read-only. The session is wiped with it.
struct LaunchAuthorization {
  std::string address;          // the account site resolved with "launcher/launch"
  std::string session;          // 64 lowercase hex
  std::string launch_instance;  // 64 lowercase hex, the same for every request of the launch
  core::ApiClient client;

  LaunchAuthorization() = default;
  LaunchAuthorization(const LaunchAuthorization&) = delete;
  LaunchAuthorization& operator=(const LaunchAuthorization&) = delete;
  ~LaunchAuthorization();
};

// The ticket bytes as the site issued them, passed to the game unchanged; wiped when dropped.
class LaunchTicket {
 public:
  LaunchTicket() = default;
  explicit LaunchTicket(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  LaunchTicket(LaunchTicket&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
  LaunchTicket& operator=(LaunchTicket&& other) noexcept;
  LaunchTicket(const LaunchTicket&) = delete;
  LaunchTicket& operator=(const LaunchTicket&) = delete;
  ~LaunchTicket();

  std::span<const std::uint8_t> bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// 32 bytes of the kernel's random source as 64 lowercase hex; the raw bytes are wiped. A failing
// source ends the program.
std::string random_hex_token64();

// The session must be 64 lowercase hex ("Недействительная сессия"); then the HTTP client, the
// account-site rule and "launcher/launch" resolved against the address; a fresh launch instance.
// The session is consumed (wiped on failure too). A report correlation of exactly 32 characters of
// 0-9 and a-f goes with the ticket requests, so the site's records meet the game's reports; any
// other is left off.
Result<std::shared_ptr<const LaunchAuthorization>> build_launch_request(
    std::string_view account_site, std::string session, std::optional<std::string> correlation = std::nullopt);

// One ticket request and its checks. The login must be 4 to 16 of a-z, 0-9, the server at most
// 9999 and the key not all zero ("Некорректный игровой аккаунт или ключ"); then POST
// {server, login, clientKey (64 hex), autoLogin "1", launchInstance} with the session as the
// bearer, a reply of at most 2048 bytes, 2xx ("HTTP <status>" otherwise) and JSON. Then `ticket`
// ("Нет билета", "Некорректный билет"), `expires_at` ("Нет срока билета") and check_launch_ticket.
Task<Result<LaunchTicket>> fetch_launch_ticket(std::shared_ptr<const LaunchAuthorization> authorization,
                                               std::string login, std::uint16_t server, ClientKey client_key,
                                               CancellationToken stop);

// The launcher's checks of a ticket's layout (see launch_ticket.cpp), first failing rule wins.
Status check_launch_ticket(std::span<const std::uint8_t> ticket, std::span<const std::uint8_t, 32> client_key,
                           std::string_view login, std::uint64_t expires_at);

}  // namespace tarnell::account
