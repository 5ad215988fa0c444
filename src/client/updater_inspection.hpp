#pragma once
// The client inspection: compares a game-client folder with a verified release and the client
// index, and answers with the update plan (the files to fetch, the stale files to remove, the
// release blocks already on the disk and the bytes the update will download and write). The
// writing forms also put folder and file names into the release's letter case, refresh the
// index and clear a finished download journal; the read-only form writes nothing.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "client/client_file_classes.hpp"
#include "client/transfer_progress.hpp"
#include "client/updater_counters.hpp"
#include "client/updater_staging.hpp"
#include "core/model_config.hpp"
#include "core/paths_beneath.hpp"
#include "release/release_manifest.hpp"
#include "release/release_publication.hpp"
#include "support/async.hpp"
#include "support/error.hpp"

namespace tarnell::client {

// What the inspection may do with the client folder; the numbers are fixed (0 and 2 from the
// session controller, 0 and 1 from the command line).
enum class InspectionMode : std::uint8_t {
  writing = 0,        // may write; the pointer must be fresh
  read_only = 1,      // writes nothing
  writing_stale = 2,  // may write; an expired pointer equal to the accepted one is acceptable
};

// A game start being prepared: the loader it will start and the launch checks, as validated
// and lowercased by the game-launch side.
struct LaunchCheck {
  std::string loader_path;
  core::LaunchVerification settings;
};

// Everything one inspection owns while it runs.
struct InspectionRequest {
  std::filesystem::path client_folder;                   // absolute
  release::VerifiedRelease release;                      // its stale flag forces the read-only form
  std::optional<std::filesystem::path> launcher_folder;  // no release file or removal may touch it
  std::optional<LaunchCheck> launch;                     // present before a game start
  ProgressSink progress;                                 // may be empty
  std::string language;                                  // the chosen game language code
  CancellationToken cancel;
  bool offline_release = false;    // the release was reloaded from the stored copy for an offline start
  bool full_verification = false;  // hash every file; never accept one through the index
  // Look at every file, also when the index records this release: a file the index vouches for
  // is still accepted through the index's fast path (size, digest and last-write time).
  bool every_file = false;
  InspectionMode mode = InspectionMode::writing;
};

// Block hash (64 lowercase hex) -> the places on the disk where a block with that content lies:
// a release file (intact or changed) or a staging file of an unfinished download, with the
// block's offset there. Places of one hash keep the order in which they were found.
using LocalBlockMap = std::unordered_map<std::string, std::vector<LocalPlace>, BlockHashKey, std::equal_to<>>;

struct UpdatePlan {
  release::VerifiedRelease release;  // handed on unchanged, its stale flag included
  std::filesystem::path client_folder;
  std::vector<std::uint32_t> files_to_fetch;  // indexes into release.manifest.files, ascending
  std::vector<std::string> removals;          // client-relative, as the index spells them, byte order
  LocalBlockMap local_blocks;
  std::uint64_t download_bytes = 0;      // `packed` of the distinct needed blocks without a local place
  std::uint64_t write_bytes = 0;         // `size` of the files to fetch
  std::optional<std::uint8_t> language;  // the chosen bit; none when the release has no localization
  // The digest of the release's integrity reference when the quick check handed the static
  // files over to the game's own check; a game start passes it on to the game.
  std::optional<std::string> required_integrity_digest;

  bool nothing_to_do() const { return files_to_fetch.empty() && removals.empty(); }
};

// Inspects the client folder (see the header comment). Blocking: the caller runs it on the
// blocking pool; the hashing of files spreads over further threads of that pool. The update
// lock taken inside is released when it returns.
Result<UpdatePlan> inspect_client_folder(InspectionRequest request);

// The files that the game's own check takes over in the quick check before a start, lowercased
// (ASCII), and the digest of the reference it checks them against; nothing unless the release
// carries integrity rules, the launch check is enabled and the release's game executable is one
// of the loaders allowed to take the check over.
struct HandedOver {
  std::set<std::string> paths;
  std::optional<std::string> digest;
};
HandedOver collect_handed_over_paths(const release::Manifest& manifest, const core::LaunchVerification& verification);

// What the scan of the folder tree needs besides the folder.
struct TreeScanContext {
  std::span<const release::File> files;    // the release files in manifest order
  bool index_current = false;              // the index excuses files: only the selected ones are visited
  std::span<const std::uint8_t> selected;  // per release file: non-zero when selected
  // The keys (release::release_path_key) of the indexed files that the update removes.
  const std::unordered_set<std::string>* removed = nullptr;
};

// Writing inspections only: visits the folders on the path of every release file (not
// "WindowsInfo.ini"; only the selected ones when the index is current), root first, listing each
// folder once. An entry that differs from the release's spelling only in letter case is renamed
// to it in two steps, through ".qvcase.<32 hex>.tmp"; two entries that differ only in letter
// case ("Конфликт регистра в клиенте"), a link ("Ссылки и junction не поддерживаются"), a file
// where a folder should be or the reverse ("Конфликт файла и папки в клиенте"; not when the
// update removes that file, or every file within that folder, first), a name that is
// not UTF-8 ("Некорректное имя файла") and a folder that cannot be listed ("Не удалось прочитать
// каталог клиента <folder>") fail. Renames already made stay.
Status inspect_client_tree(const core::FileHandle& client, const core::FileHandle& service,
                           const TreeScanContext& context);

}  // namespace tarnell::client
