#pragma once
// Download permits of the closed client channel: every request to the channel's release sources
// carries a short-lived permit that the master-account site issues; one cached permit per
// channel is shared by all downloads and refreshed shortly before the expiry the site announced.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/account.hpp"
#include "core/net.hpp"
#include "support/async.hpp"
#include "support/error.hpp"
#include "support/url.hpp"

namespace tarnell::account {

inline constexpr std::string_view kOutsideClosedChannel = "Запрос вышел за пределы закрытого канала";
inline constexpr std::string_view kBadPermitTerm = "Некорректный срок допуска";
inline constexpr std::string_view kBadPermit = "Некорректный допуск";
inline constexpr std::string_view kDownloadPermitAction = "downloadpermit";

// `expires_in` must lie in [30, 180] seconds; a permit is used until 20 seconds before it ends.
inline constexpr std::int64_t kMinPermitSeconds = 30;
inline constexpr std::int64_t kMaxPermitSeconds = 180;
inline constexpr std::int64_t kPermitMarginSeconds = 20;

struct DownloadPermit {
  std::string permit;  // 64 to 512 characters of A-Z, a-z, 0-9, "-", "_", "."
  std::chrono::steady_clock::time_point valid_until;
};

// True when `permit` has the permit's length and alphabet.
bool is_valid_permit_text(std::string_view permit);

// True when `address` has the origin of `source` (scheme, host, effective port) and its path
// begins with the source's path. Both paths are compared with their escapes decoded and their
// dot segments removed, so "/releases/%2e%2e/x" is outside "/releases/"; the rule must hold
// both with an escaped "/" read as a separator and with it kept inside its segment, and a
// broken escape or an escaped NUL is outside.
bool address_within_source(const Url& address, const Url& source);

// RFC 3986 remove_dot_segments.
std::string remove_dot_segments(std::string_view path);

// The closed-channel access of one resolved client channel, shared by all its downloads.
class DownloadAccess final : public core::DownloadPermitSource {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `sources` are the folder addresses of the channel's release sources; each must parse.
  // `clock` tells when an answer was processed and whether the cached permit is still valid
  // (the monotonic clock; tests pass their own).
  static Result<std::shared_ptr<DownloadAccess>> create(AccountClient client, std::string session, std::string channel,
                                                        const std::vector<std::string>& sources, Clock clock = {});
  ~DownloadAccess() override;
  DownloadAccess(const DownloadAccess&) = delete;
  DownloadAccess& operator=(const DownloadAccess&) = delete;

  const std::string& channel() const { return channel_; }
  const std::vector<Url>& sources() const { return sources_; }

  // The scope check (no lock), then the cached permit while it is valid,
  // else a fresh one from the site ("downloadpermit" with the session and {channel}); the cache
  // lock is held across that call, so concurrent callers ask the site once. Errors:
  // "Запрос вышел за пределы закрытого канала", "Операция отменена" while waiting for the
  // lock, the master-account call's errors (the cache unchanged), "Некорректный срок допуска",
  // "Некорректный допуск".
  Task<Result<std::string>> permit_for(const Url& address, const CancellationToken& stop) override;

 private:
  DownloadAccess(AccountClient client, std::string session, std::string channel, std::vector<Url> sources, Clock clock);

  AccountClient client_;
  std::string session_;  // 64 lowercase hex, wiped with the access
  std::string channel_;  // "live" or "pts"
  std::vector<Url> sources_;
  Clock clock_;
  AsyncMutex cache_lock_;
  std::optional<DownloadPermit> cache_;
};

// Reads the site's answer to "downloadpermit" strictly: `expires_in` a JSON integer in [30, 180],
// then `permit` a JSON string of the permit's shape. `now` is when the answer was processed.
Result<DownloadPermit> read_download_permit(std::string_view answer, std::chrono::steady_clock::time_point now);

}  // namespace tarnell::account
