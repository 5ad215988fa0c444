#pragma once
// The accepted client publication: per release key and set of release sources, the last signed
// pointer the launcher accepted (against replay and rollback), the stale-pointer rule, and the
// offline reload of the last verified release from that pointer and the cached manifest.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "release/release_manifest.hpp"
#include "release/release_pointer.hpp"
#include "support/async.hpp"
#include "support/error.hpp"
#include "support/rfc3339.hpp"

namespace tarnell::release {

// Folders in the launcher's data folder: the publication state, and the manifest cache of the
// live and of the test channel.
inline constexpr std::string_view kPublicationStateFolder = "client-release-trust";
inline constexpr std::string_view kLiveManifestCacheFolder = "manifest-cache";
inline constexpr std::string_view kTestManifestCacheFolder = "manifest-cache-pts";
// The envelope text of the last fully verified release manifest, in the manifest cache folder.
inline constexpr std::string_view kCurrentManifestFile = "current.manifest";

// Caps on reading a stored pointer (as on downloading `latest.json`) and a manifest.
inline constexpr std::uint64_t kPointerTextCap = 262'144;
inline constexpr std::uint64_t kManifestTextCap = 67'108'864;

// One verified client release: what the release check and the offline reload produce.
struct VerifiedRelease {
  Manifest manifest;          // opened and validated
  Pointer pointer;            // the pointer that names it
  std::string source;         // the release source it came from (offline: the first source)
  std::string manifest_text;  // the manifest's envelope text, as `current.manifest` holds it
  bool stale = false;         // expired, accepted only because it equals the accepted pointer
};

// All eleven members equal (the notes as maps: same languages, same lines in the same order).
bool same_pointer(const Pointer& a, const Pointer& b);

// 64 lowercase hex: the SHA-256 of the compact JSON ["<key PEM>",[<sources sorted by their bytes,
// repeats dropped>]]. A new key or another set of sources starts a new, empty state; the order
// of the sources and repeated entries do not.
std::string publication_state_key(std::span<const std::string> sources, std::string_view key_pem);

// Records a new pointer (its envelope text as downloaded, and the pointer opened from it, which
// has passed check_publication_term) as the accepted one, under the exclusive lock of
// "<key>.lock" in `state_folder` (created with its parents when missing):
//  - no "<key>.pointer" yet: the text is stored;
//  - otherwise the stored pointer is read (cap 256 KiB), opened with the key and validated; it
//    must carry a sequence and purpose "tarnell-client" ("Повреждено состояние публикаций
//    клиента"); a higher sequence is stored, the same pointer again succeeds without writing, a
//    lower sequence or another pointer with the same one fails with "Повтор старой или
//    изменённой публикации клиента".
// Any other failure to look at or read the stored pointer is returned, never taken as "none":
// the guard does not open on an I/O fault. Errors about the stored file name it, so it can be
// repaired; it is never replaced by a failing call. The write is atomic.
// Blocks while another caller (this process or another) holds the lock; the wait ends with
// "Операция отменена" when `cancel` fires. Async code runs it on the blocking pool.
Status store_accepted_publication(const std::filesystem::path& state_folder, std::span<const std::string> sources,
                                  std::string_view key_pem, std::string_view pointer_text, const Pointer& pointer,
                                  const CancellationToken& cancel);

// The pointer's term (check_publication_term), then: fresh (expiry after `now`) gives false; an
// expired pointer gives PublicationExpired unless `stale_acceptable`, and otherwise true only
// when it equals the stored accepted pointer ("Нет ранее принятой публикации клиента" with the
// read error as cause when there is none to read, "Просроченная публикация отличается от ранее
// принятой" when it differs). Takes no lock and writes nothing.
Result<bool> check_publication_expiry(const Pointer& pointer, std::span<const std::string> sources,
                                      std::string_view key_pem, const std::filesystem::path& state_folder,
                                      bool stale_acceptable, UtcTime now);
Result<bool> check_publication_expiry(const Pointer& pointer, std::span<const std::string> sources,
                                      std::string_view key_pem, const std::filesystem::path& state_folder,
                                      bool stale_acceptable);

// The last verified release for a start without the network: the stored accepted pointer (read,
// opened, validated, with a sequence and purpose "tarnell-client", else "Нет проверенного выпуска
// для автономного запуска") and `current.manifest` of `manifest_cache_folder`, which must hash
// to the pointer's manifestSha256 ("Кэш не соответствует последнему проверенному выпуску"), open,
// validate and agree with the pointer in version and sizes ("Кэш выпуска не совпадает";
// "Размер выпуска" when a sum overflows). The source is the first release source ("Нет
// источника выпуска" when there is none), which must be an https address. The pointer's term is
// not looked at: an accepted release stays usable offline after it. Result stale = false.
Result<VerifiedRelease> load_offline_release(std::span<const std::string> sources, std::string_view key_pem,
                                             const std::filesystem::path& manifest_cache_folder,
                                             const std::filesystem::path& state_folder);

// The sums over a manifest: file sizes and the packed sizes of the blocks, or none when either
// overflows 64 bits.
struct ReleaseSums {
  std::uint64_t files = 0;
  std::uint64_t packed = 0;
};
std::optional<ReleaseSums> release_sums(const Manifest& manifest);

}  // namespace tarnell::release
