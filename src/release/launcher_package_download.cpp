// One package download of the launcher-update channel: reuse of a matching file, the streamed
// fetch into a fresh temporary with its length and digest checks, and the rename into place.

#include "release/launcher_package_download.hpp"

#include "core/paths.hpp"
#include "platform/files.hpp"
#include "release/interface_package.hpp"
#include "support/hex.hpp"
#include "support/random.hpp"
#include "support/sha256.hpp"

namespace tarnell::release {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTemporarySuffix = ".tmp";
// Hex digits between the name and the suffix. It must equal the length random_hex_token gives, or
// the clean-up no longer recognises what downloads leave behind.
constexpr std::size_t kTokenLength = 32;

std::unexpected<Error> download_failed() { return fail("Ошибка загрузки лаунчера"); }

// What the body callbacks share with the download: they run on the HTTP client's loop.
struct Receiving {
  // Owned here while the body arrives; closed before the file is read back by path, renamed or
  // removed.
  platform::FileHandle temporary;
  Sha256 hash;
  std::uint64_t received = 0;
  std::uint64_t expected = 0;
  std::function<void(std::uint64_t, std::uint64_t)> progress;
};

// Calling an empty std::function throws, so a request without a progress callback is skipped.
void report(const PackageDownload& request, std::uint64_t done, std::uint64_t total) {
  if (request.progress) request.progress(done, total);
}

// Removes what a killed run left behind. Only names that a download of `name` makes are
// touched, and only plain files; a failure leaves the entry for the next run.
void remove_stale_temporaries(const platform::FileHandle& folder, std::string_view name) {
  // Clean-up is best effort: a folder that cannot be listed does not stop the download.
  auto entries = platform::list_folder(folder);
  if (!entries) return;
  for (const platform::FolderEntry& entry : *entries)
    if (entry.type == platform::FileType::regular && is_package_temporary_of(entry.name, name))
      (void)platform::remove_at(folder, entry.name);
}

// The target is already the package: the expected size and digest.
Result<bool> target_matches(const fs::path& target, std::uint64_t size, std::string_view sha256) {
  // A missing entry gives false and leads to a fetch, while a failed stat ends the whole download
  // with its error.
  auto info = TARNELL_TRY(platform::stat_entry(target));
  if (!info || info->type != platform::FileType::regular) return false;
  // The cheap size test comes first, so a file that cannot match is never hashed.
  if (info->size != size) return false;
  const std::string digest = TARNELL_TRY(core::sha256_file_hex(target));
  return digest == sha256;
}

// Everything after the temporary exists; the caller removes it on failure.
Task<Status> fetch_into(const LauncherUpdateChannel& handle, const PackageDownload& request,
                        const CancellationToken& cancel, const std::shared_ptr<Receiving>& state,
                        const fs::path& temporary_path) {
  auto channel_url = Url::parse(handle.address);
  if (!channel_url) co_return fail(std::move(channel_url).error());
  auto address = channel_url->resolve(request.file);
  if (!address) co_return fail(std::move(address).error());
  const std::string href = address->href();

  core::BodySink sink;
  sink.on_head = [state](std::uint16_t status, std::optional<std::uint64_t> length) -> Status {
    if (status < 200 || status > 299) return download_failed();
    // A response without a stated length passes here; the byte count in on_chunk and the final
    // comparison still hold it to the expected size.
    if (length && *length != state->expected) return download_failed();
    return {};
  };
  sink.on_chunk = [state](std::string_view chunk) -> Status {
    // Counted before hashing and writing, so no excess reaches the disk: with 100 expected and 90
    // received, a chunk of 20 makes 110 and is refused while the file still holds 90.
    state->received += chunk.size();
    if (state->received > state->expected) return fail("Превышен размер пакета");
    state->hash.update(chunk);
    TARNELL_TRY(platform::write_all(state->temporary, chunk));
    if (state->progress) state->progress(state->received, state->expected);
    return {};
  };
  const core::RequestOptions options{.time_limit = std::chrono::milliseconds(0),
                                     .head_time_limit = request.head_time_limit,
                                     .read_time_limit = request.read_time_limit};
  auto status = co_await core::stream_api_request(handle.http, href, std::nullopt, std::nullopt, cancel,
                                                  std::move(sink), options);
  if (!status) co_return fail(std::move(status).error());

  // Only a short body can differ here, since on_chunk has already refused a longer one.
  if (state->received < state->expected) co_return fail("Хеш пакета не совпадает");
  const Sha256Digest digest = state->hash.finish();
  if (to_hex(digest) != request.sha256) co_return fail("Хеш пакета не совпадает");
  // The data is flushed before the caller renames the file, so that a crash cannot leave the final
  // name on a file with missing contents.
  if (auto flushed = platform::sync(state->temporary); !flushed) co_return fail(std::move(flushed).error());
  state->temporary.reset();

  if (request.interface_package) {
    // Captures the path by reference, which holds because this coroutine waits for the check to
    // end before it returns.
    auto check = [&temporary_path]() -> Status {
      const std::string bytes = TARNELL_TRY(core::read_file_limited(temporary_path, kMaxInterfacePackageBytes));
      TARNELL_TRY(validate_interface_bundle(bytes));
      return {};
    };
    Status valid = co_await run_blocking(check);
    if (!valid) co_return valid;
  }
  co_return Status{};
}

}  // namespace

bool is_package_temporary_of(std::string_view entry, std::string_view name) {
  // The exact length is tested first, which keeps the index and substr below in range. For the
  // name "a.zip" it is 5 + 1 + 32 + 4 = 42.
  if (entry.size() != name.size() + 1 + kTokenLength + kTemporarySuffix.size()) return false;
  if (!entry.starts_with(name) || entry[name.size()] != '.' || !entry.ends_with(kTemporarySuffix)) return false;
  return is_lower_hex(entry.substr(name.size() + 1, kTokenLength), kTokenLength);
}

// The handle is a reference used across suspensions, so the caller must keep it alive until the
// task ends; the request and the cancellation token belong to the coroutine.
Task<Status> download_launcher_package(const LauncherUpdateChannel& handle, PackageDownload request,
                                       CancellationToken cancel) {
  // One name directly in the folder: the temporary beside it is renamed over it.
  if (request.name.find('/') != std::string::npos) co_return fail("Недопустимый путь выпуска");
  auto target = core::safe_join(handle.folder, request.name);
  if (!target) co_return fail(std::move(target).error());
  if (auto made = core::create_folders(handle.folder); !made) co_return fail(std::move(made).error());
  // Listing, creating, renaming and removing all go through this one handle, so they act on the
  // same folder even if its path changes meanwhile.
  auto folder = platform::open_path_without_links(handle.folder, platform::OpenOptions::folder());
  if (!folder) co_return fail(core::with_file_path(std::move(folder).error(), handle.folder));
  remove_stale_temporaries(*folder, request.name);

  const fs::path target_path = *target;
  const std::uint64_t size = request.size;
  const std::string sha256 = request.sha256;
  auto reuse = [&target_path, size, &sha256] { return target_matches(target_path, size, sha256); };
  auto matches = co_await run_blocking(reuse);
  if (!matches) co_return fail(std::move(matches).error());
  if (*matches) {
    // A reused file is reported as complete at once, so a progress display still reaches its end.
    report(request, request.size, request.size);
    co_return Status{};
  }
  report(request, 0, request.size);

  const std::string temporary_name = request.name + "." + random_hex_token() + std::string(kTemporarySuffix);
  auto temporary_path = core::safe_join(handle.folder, temporary_name);
  if (!temporary_path) co_return fail(std::move(temporary_path).error());
  auto temporary = platform::open_at(*folder, temporary_name, platform::OpenOptions::new_file());
  if (!temporary) co_return fail(core::with_file_path(std::move(temporary).error(), *temporary_path));

  // Shared because the sink's callbacks hold copies: the state lives until the last of them and
  // this coroutine let go.
  auto state = std::make_shared<Receiving>();
  state->temporary = std::move(*temporary);
  state->expected = request.size;
  state->progress = request.progress;
  // From here one status carries the outcome: success returns inside the block below, and a failed
  // fetch or rename falls through to the removal.
  Status fetched = co_await fetch_into(handle, request, cancel, state, *temporary_path);
  if (fetched) {
    // Both names are in the same folder, so the rename replaces an outdated target in one step and
    // a reader finds either the old file or the complete new one.
    fetched = platform::rename_at(*folder, temporary_name, *folder, request.name, platform::RenameMode::replace);
    // The rename is a change to the folder itself, so the folder is flushed as well as the file.
    if (fetched) fetched = platform::sync(*folder);
    if (fetched) co_return Status{};
  }
  // Needed for failures that left fetch_into before it closed the file.
  state->temporary.reset();
  (void)platform::remove_at(*folder, temporary_name);
  // The first failure is what the caller gets; the result of the removal is dropped.
  co_return fetched;
}

}  // namespace tarnell::release
