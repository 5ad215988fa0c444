#include "release/release_check.hpp"

#include "core/paths.hpp"
#include "release/release_manifest_validation.hpp"
#include "support/sha256.hpp"

namespace tarnell::release {
namespace {

namespace fs = std::filesystem;

// The text of `current.manifest` when it is the manifest the pointer names; anything else,
// a missing or unreadable file included, is simply no cached text.
std::optional<std::string> read_cached_manifest(const fs::path& folder, std::string_view manifest_sha256) {
  auto path = core::safe_join(folder, kCurrentManifestFile);
  if (!path) return std::nullopt;
  auto text = core::read_file_limited(*path, kManifestTextCap);
  if (!text || sha256_hex(*text) != manifest_sha256) return std::nullopt;
  return std::move(*text);
}

// Keeps a downloaded manifest as `current.manifest`. The check has already succeeded: a failure
// here costs a download next time and nothing else, so it is dropped.
void cache_manifest(const fs::path& folder, std::string_view text) {
  if (!core::require_absolute_folder(folder) || !core::create_folders(folder)) return;
  (void)core::write_file_atomically(folder, kCurrentManifestFile, text);
}

// The manifest text against the pointer that names it: its digest, its signature and rules, its
// version and sums.
Result<Manifest> open_manifest_of(std::string_view text, const Pointer& pointer, std::string_view key_pem) {
  if (sha256_hex(text) != pointer.manifestSha256) return fail("Хеш манифеста не совпадает");
  Manifest manifest = TARNELL_TRY(open_signed_manifest(text, key_pem));
  TARNELL_TRY(validate_release_manifest(manifest));
  auto sums = release_sums(manifest);
  if (!sums) return fail("Переполнение размера выпуска");
  if (manifest.version != pointer.version || sums->files != pointer.totalSize || sums->packed != pointer.packedSize)
    return fail("Указатель и манифест не совпадают");
  return manifest;
}

// Everything the check does with one source; the caller applies the error rule.
Task<Result<ReleaseCheckResult>> check_source(const ReleaseCheckRequest& request, const std::string& source) {
  const ReleaseChannel& channel = request.channel;
  auto source_url = core::require_https_url(source);
  if (!source_url) co_return fail(std::move(source_url).error());

  auto pointer_text =
      co_await core::fetch_document(channel.fetch, source, kPointerTextCap, request.cancel, channel.request_options);
  if (!pointer_text) co_return fail(std::move(pointer_text).error());
  auto pointer = open_signed_pointer(*pointer_text, channel.release_key);
  if (!pointer) co_return fail(std::move(pointer).error());
  auto stale = check_publication_expiry(*pointer, channel.sources, channel.release_key, channel.state_folder,
                                        request.stale_acceptable);
  if (!stale) co_return fail(std::move(stale).error());

  auto store = [&]() -> Status {
    return store_accepted_publication(channel.state_folder, channel.sources, channel.release_key, *pointer_text,
                                      *pointer, request.cancel);
  };

  if (request.previous && same_pointer(*request.previous, *pointer)) {
    if (auto fresh = check_pointer_not_expired(*pointer); !fresh) co_return fail(std::move(fresh).error());
    Status stored = co_await run_blocking(store);
    if (!stored) co_return fail(std::move(stored).error());
    co_return ReleaseUnchanged{};
  }

  std::optional<std::string> manifest_text;
  if (channel.manifest_cache_folder) {
    auto read_cache = [&] { return read_cached_manifest(*channel.manifest_cache_folder, pointer->manifestSha256); };
    manifest_text = co_await run_blocking(read_cache);
  }
  const bool downloaded = !manifest_text;
  if (downloaded) {
    auto address = source_url->resolve(pointer->manifest);
    if (!address) co_return fail(std::move(address).error());
    const std::string href = address->href();
    auto got =
        co_await core::fetch_document(channel.fetch, href, kManifestTextCap, request.cancel, channel.request_options);
    if (!got) co_return fail(std::move(got).error());
    manifest_text = std::move(*got);
  }

  auto open_manifest = [&] { return open_manifest_of(*manifest_text, *pointer, channel.release_key); };
  auto manifest = co_await run_blocking(open_manifest);
  if (!manifest) co_return fail(std::move(manifest).error());

  // Time has passed during the download: the pointer may have expired meanwhile.
  stale = check_publication_expiry(*pointer, channel.sources, channel.release_key, channel.state_folder,
                                   request.stale_acceptable);
  if (!stale) co_return fail(std::move(stale).error());

  // A stale pointer is the accepted one already: it records nothing, not even its manifest.
  if (!*stale) {
    Status stored = co_await run_blocking(store);
    if (!stored) co_return fail(std::move(stored).error());
    if (downloaded && channel.manifest_cache_folder) {
      auto keep = [&] { cache_manifest(*channel.manifest_cache_folder, *manifest_text); };
      co_await run_blocking(keep);
    }
  }
  co_return VerifiedRelease{std::move(*manifest), std::move(*pointer), source, std::move(*manifest_text), *stale};
}

bool is_transient_status(int status) { return status == 408 || status == 429 || status >= 500; }

bool is_retryable_one(const Error& e) {
  if (e.has_code(core::kTimeoutCode) || e.has_code(core::kTransportCode)) return true;
  if (auto status = core::HttpStatus::from_error(e)) return is_transient_status(status->status);
  if (auto api = core::ApiError::from_error(e)) return is_transient_status(api->status);
  return false;
}

}  // namespace

bool is_retryable_error(const Error& error) {
  for (const Error* e = &error; e != nullptr; e = e->cause.get())
    if (is_retryable_one(*e)) return true;
  return false;
}

Task<Result<ReleaseCheckResult>> fetch_verified_release(ReleaseCheckRequest request) {
  Error last("Не настроен источник выпуска");
  for (const std::string& source : request.channel.sources) {
    auto outcome = co_await check_source(request, source);
    if (outcome) co_return outcome;
    Error error = std::move(outcome).error();
    if (!is_retryable_error(error)) co_return fail(std::move(error));
    last = std::move(error);
    if (request.cancel.is_cancelled()) break;
  }
  co_return fail(std::move(last));
}

}  // namespace tarnell::release
