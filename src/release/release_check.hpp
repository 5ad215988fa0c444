#pragma once
// The client release check: from the configured release sources to one verified release, with
// the sources tried strictly in order, and the rule for which download failures are transient.

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/net.hpp"
#include "release/release_pointer.hpp"
#include "release/release_publication.hpp"
#include "support/async.hpp"
#include "support/error.hpp"

namespace tarnell::release {

// What a client channel gives the release check.
struct ReleaseChannel {
  core::ApiClient fetch;               // the shared HTTP client; on a closed channel with its permit source
  std::vector<std::string> sources;    // `releaseUrl`, then the `mirrors`: each the address of a latest.json
  std::string release_key;             // PEM of the built-in release key
  std::filesystem::path state_folder;  // client-release-trust
  std::optional<std::filesystem::path> manifest_cache_folder;  // none: the channel keeps no manifest
  // Each download's time limit (connect, send and the whole body); the HTTP client's default.
  core::RequestOptions request_options{};
};

struct ReleaseCheckRequest {
  ReleaseChannel channel;
  std::optional<Pointer> previous;  // the pointer the caller already holds as current
  bool stale_acceptable = false;    // an expired pointer equal to the accepted one may be used
  CancellationToken cancel;
};

// The pointer equals the caller's previous pointer: nothing else was fetched.
struct ReleaseUnchanged {};
using ReleaseCheckResult = std::variant<ReleaseUnchanged, VerifiedRelease>;

// For each source in order: download latest.json (256 KiB cap), open it, check its term and
// expiry; with a previous pointer equal to it, check it is not expired, record it again and
// answer unchanged; else take the manifest from `current.manifest` when that hashes to the
// pointer's manifestSha256, or download it (64 MiB cap, "Хеш манифеста не совпадает" when its
// digest differs), open and validate it, compare it with the pointer ("Переполнение размера
// выпуска", "Указатель и манифест не совпадают"), check the expiry again and, unless stale,
// record the pointer and then, when downloaded, cache the manifest (a failure of the caching
// is ignored). Nothing is recorded before every check has passed.
// Error rule: a retryable error (is_retryable_error) moves on to the next source unless the
// operation was cancelled; any other error ends the check at once. With every source tried,
// the last error; with none configured, "Не настроен источник выпуска".
Task<Result<ReleaseCheckResult>> fetch_verified_release(ReleaseCheckRequest request);

// Transient: the error or one it wraps is a time-out, a connection or body-transfer failure of
// the HTTP client (not a certificate or TLS handshake failure), or an HttpStatus or ApiError
// with status 408, 429 or 500 and above.
bool is_retryable_error(const Error& error);

}  // namespace tarnell::release
