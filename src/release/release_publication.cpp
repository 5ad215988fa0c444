/*
 * Keeps the last accepted signed pointer on disk and judges new, expired and offline releases
 * against it. The state key names both the pointer file and its lock, so storing, the expiry check
 * and the offline reload meet at the same record only when given the same key and set of sources.
 * Storing is the one step that locks and writes; the other two read without the lock and lean on
 * the atomic replacement of the file. Whatever is read back has its signature checked again with
 * the release key before its members are used.
 */
#include "release/release_publication.hpp"

#include <algorithm>

#include "core/net.hpp"
#include "core/paths.hpp"
#include "platform/files.hpp"
#include "release/release_manifest_validation.hpp"
#include "support/json_writer.hpp"
#include "support/sha256.hpp"

namespace tarnell::release {
namespace {

namespace fs = std::filesystem;

std::string pointer_file_name(std::string_view key) { return std::string(key) + ".pointer"; }

// A file of a state or cache folder: safe_join, its error naming the file it was asked for.
Result<fs::path> join_file(const fs::path& folder, std::string_view name) {
  auto path = core::safe_join(folder, name);
  if (!path) return fail(core::with_file_path(std::move(path).error(), folder / name));
  return path;
}

// The stored accepted pointer: read with the cap, opened with the key and validated. Every error
// names the file.
Result<Pointer> read_stored_pointer(const fs::path& path, std::string_view key_pem) {
  // The order is cap, signature, shape. The term is not checked, so a pointer that has expired
  // since it was accepted still reads.
  auto text = TARNELL_TRY(core::read_file_limited(path, kPointerTextCap));
  auto stored = open_signed_pointer(text, key_pem);
  if (!stored) return fail(core::with_file_path(std::move(stored).error(), path));
  if (auto valid = validate_pointer(*stored); !valid) return fail(core::with_file_path(std::move(valid).error(), path));
  return stored;
}

// Both members are optional in the document. When absent they stay 0 and empty, and such a pointer
// is turned down here.
bool names_a_client_publication(const Pointer& p) { return p.sequence != 0 && p.purpose == kClientPurpose; }

std::unexpected<Error> replayed() { return fail("Повтор старой или изменённой публикации клиента"); }

}  // namespace

bool same_pointer(const Pointer& a, const Pointer& b) { return a == b; }

std::string publication_state_key(std::span<const std::string> sources, std::string_view key_pem) {
  std::vector<std::string> sorted(sources.begin(), sources.end());
  // std::string compares its characters as unsigned bytes.
  std::sort(sorted.begin(), sorted.end());
  // Unique drops only neighbouring repeats, so it depends on the sort before it. The lists {b, a,
  // b} and {a, b} both end as {a, b} and share one state.
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  std::string text = "[";
  // JSON quoting keeps the boundaries between key and addresses unambiguous. The exact bytes
  // matter: a change in spacing or escaping would give another file name, and the record accepted
  // earlier would no longer be found or compared.
  json::append_string(text, key_pem);
  text += ",[";
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0) text += ',';
    json::append_string(text, sorted[i]);
  }
  text += "]]";
  return sha256_hex(text);
}

// Reading, comparing and writing form one step under the lock. Without it two callers could both
// see sequence 5, and the one holding 6 could overwrite the 7 just stored by the other.
Status store_accepted_publication(const fs::path& state_folder, std::span<const std::string> sources,
                                  std::string_view key_pem, std::string_view pointer_text, const Pointer& pointer,
                                  const CancellationToken& cancel) {
  const std::string key = publication_state_key(sources, key_pem);
  TARNELL_TRY(core::require_absolute_folder(state_folder));
  TARNELL_TRY(core::create_folders(state_folder));

  // The lock is held from here until `lock` is closed on the way out, whatever the outcome.
  const fs::path lock_path = TARNELL_TRY(join_file(state_folder, key + ".lock"));
  auto lock = platform::open_path_without_links(lock_path, platform::OpenOptions::writing());
  if (!lock) {
    Error error = std::move(lock).error();
    if (platform::refused_as_link(error)) error = Error("Ссылки и junction не поддерживаются");
    return fail(core::with_file_path(std::move(error), lock_path));
  }
  auto locked =
      platform::lock_file_until(*lock, platform::LockKind::exclusive, [&cancel] { return cancel.is_cancelled(); });
  if (!locked) {
    // A cancelled wait is passed on untouched, without the file name, so the caller still receives
    // the cancellation itself.
    if (locked.error().is_cancelled()) return locked;
    return fail(core::with_file_path(std::move(locked).error(), lock_path));
  }

  const std::string pointer_name = pointer_file_name(key);
  const fs::path pointer_path = TARNELL_TRY(join_file(state_folder, pointer_name));
  // Only a pointer file that is not there lets the new one in without a comparison; a look-up
  // that fails for another reason is an error, or a fault of the disk would open the guard.
  auto existing = platform::stat_entry(pointer_path);
  if (!existing) return fail(core::with_file_path(std::move(existing).error(), pointer_path));
  if (existing->has_value()) {
    const Pointer stored = TARNELL_TRY(read_stored_pointer(pointer_path, key_pem));
    if (!names_a_client_publication(stored))
      return fail(core::with_file_path(Error("Повреждено состояние публикаций клиента"), pointer_path));
    // With 7 stored, 6 is refused, 7 passes only if all members are equal, and 8 falls through to
    // the write.
    if (pointer.sequence < stored.sequence) return replayed();
    if (pointer.sequence == stored.sequence) {
      if (same_pointer(pointer, stored)) return {};
      return replayed();
    }
  }
  // The envelope text is stored rather than the parsed pointer, because later reads need the
  // signature to open it again.
  return core::write_file_atomically(state_folder, pointer_name, pointer_text);
}

Result<bool> check_publication_expiry(const Pointer& pointer, std::span<const std::string> sources,
                                      std::string_view key_pem, const fs::path& state_folder, bool stale_acceptable,
                                      UtcTime now) {
  // This also validates the pointer's shape, so a malformed one fails here whatever
  // `stale_acceptable` says.
  const UtcTime expires = TARNELL_TRY(check_publication_term(pointer, now));
  // An expiry equal to `now` already counts as expired.
  if (expires > now) return false;
  if (!stale_acceptable) return fail(publication_expired_error());

  const fs::path path =
      TARNELL_TRY(join_file(state_folder, pointer_file_name(publication_state_key(sources, key_pem))));
  auto text = core::read_file_limited(path, kPointerTextCap);
  if (!text) return fail(Error::wrap("Нет ранее принятой публикации клиента", std::move(text).error()));
  auto stored = open_signed_pointer(*text, key_pem);
  if (!stored) return fail(core::with_file_path(std::move(stored).error(), path));
  // The stored pointer needs no validation of its own: it has to equal one that passed the term
  // check above.
  if (same_pointer(pointer, *stored)) return true;
  return fail("Просроченная публикация отличается от ранее принятой");
}

Result<bool> check_publication_expiry(const Pointer& pointer, std::span<const std::string> sources,
                                      std::string_view key_pem, const fs::path& state_folder, bool stale_acceptable) {
  // The clock is read once, so the term and the expiry are judged at the same instant.
  return check_publication_expiry(pointer, sources, key_pem, state_folder, stale_acceptable, utc_now());
}

// The builtin reports overflow instead of letting the sum wrap. Sizes 2^64 - 1 and 1 would wrap to
// 0 and could then match a pointer's small total.
std::optional<ReleaseSums> release_sums(const Manifest& manifest) {
  ReleaseSums sums;
  for (const auto& file : manifest.files)
    if (__builtin_add_overflow(sums.files, file.size, &sums.files)) return std::nullopt;
  for (const auto& chunk : manifest.chunks)
    if (__builtin_add_overflow(sums.packed, chunk.packed, &sums.packed)) return std::nullopt;
  return sums;
}

// Works from the pointer outwards: the signed pointer fixes the digest of the cached manifest, and
// the manifest then has to confirm the pointer's version and sizes.
Result<VerifiedRelease> load_offline_release(std::span<const std::string> sources, std::string_view key_pem,
                                             const fs::path& manifest_cache_folder, const fs::path& state_folder) {
  const fs::path pointer_path =
      TARNELL_TRY(join_file(state_folder, pointer_file_name(publication_state_key(sources, key_pem))));
  Pointer pointer = TARNELL_TRY(read_stored_pointer(pointer_path, key_pem));
  if (!names_a_client_publication(pointer))
    return fail(core::with_file_path(Error("Нет проверенного выпуска для автономного запуска"), pointer_path));

  const fs::path manifest_path = TARNELL_TRY(join_file(manifest_cache_folder, kCurrentManifestFile));
  std::string text = TARNELL_TRY(core::read_file_limited(manifest_path, kManifestTextCap));
  // The digest covers the whole envelope text and is compared before opening. A correctly signed
  // manifest of another release is therefore refused as well.
  if (sha256_hex(text) != pointer.manifestSha256)
    return fail(core::with_file_path(Error("Кэш не соответствует последнему проверенному выпуску"), manifest_path));
  auto manifest = open_signed_manifest(text, key_pem);
  if (!manifest) return fail(core::with_file_path(std::move(manifest).error(), manifest_path));
  if (auto valid = validate_release_manifest(*manifest); !valid)
    return fail(core::with_file_path(std::move(valid).error(), manifest_path));

  auto sums = release_sums(*manifest);
  if (!sums) return fail("Размер выпуска");
  if (manifest->version != pointer.version || sums->files != pointer.totalSize || sums->packed != pointer.packedSize)
    return fail(core::with_file_path(Error("Кэш выпуска не совпадает"), manifest_path));

  // The list is first used for the state key, where an empty one still yields a name; here an
  // actual first entry is needed.
  if (sources.empty()) return fail("Нет источника выпуска");
  TARNELL_TRY(core::require_https_url(sources.front()));
  return VerifiedRelease{std::move(*manifest), std::move(pointer), sources.front(), std::move(text), false};
}

}  // namespace tarnell::release
