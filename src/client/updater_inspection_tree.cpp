// The folder-tree scan of a writing inspection, which puts folder and file names into the
// release's letter case, and the set of files that the quick check hands over to the game.

#include <algorithm>
#include <map>
#include <unordered_map>

#include "client/updater_files.hpp"
#include "client/updater_inspection.hpp"
#include "client/updater_tree.hpp"
#include "core/paths.hpp"
#include "release/release_manifest_validation.hpp"
#include "support/ascii.hpp"
#include "support/random.hpp"
#include "support/unicode.hpp"

namespace tarnell::client {
namespace {

// One folder as listed: each entry under its name lowercased as Unicode text.
struct ListedEntry {
  std::string name;  // exact spelling on the disk
  platform::FileType type = platform::FileType::unknown;
  bool ambiguous = false;  // another entry lowercases alike
};
using Listing = std::unordered_map<std::string, ListedEntry>;

Result<Listing> list_client_folder(const core::FileHandle& client, const core::FileHandle& service,
                                   const std::string& relative) {
  auto listed = [&]() -> Result<std::vector<platform::FolderEntry>> {
    auto folder = TARNELL_TRY(core::open_dir_beneath(client, service, relative));
    return list_directory_by_handle(folder);
  }();
  if (!listed) return fail(Error::wrap("Не удалось прочитать каталог клиента " + relative, std::move(listed).error()));
  Listing listing;
  listing.reserve(listed->size());
  for (auto& entry : *listed) {
    if (!is_valid_utf8(entry.name)) return fail("Некорректное имя файла");
    auto [it, fresh] = listing.try_emplace(release::release_path_key(entry.name));
    if (!fresh) {
      it->second.ambiguous = true;
      continue;
    }
    it->second.name = std::move(entry.name);
    it->second.type = entry.type;
  }
  return listing;
}

// Renames `from` in the folder `relative` to `to` through a temporary name of its own, so that a
// file system that ignores letter case sees two real renames; neither replaces anything. When
// the second step fails, the entry goes back to its old name.
Status rename_to_release_spelling(const core::FileHandle& client, const core::FileHandle& service,
                                  const std::string& relative, const std::string& from, std::string_view to,
                                  bool folder) {
  auto parent = TARNELL_TRY(core::open_dir_beneath(client, service, relative));
  auto entry = TARNELL_TRY(
      core::open_beneath(parent, from, folder ? core::OpenOptions::folder() : core::OpenOptions::reading()));
  const std::string temporary = ".qvcase." + random_hex_token() + ".tmp";
  TARNELL_TRY(rename_by_handle(entry, parent, from, parent, temporary, /*replace=*/false));
  auto renamed = rename_by_handle(entry, parent, temporary, parent, to, /*replace=*/false);
  if (!renamed) (void)rename_by_handle(entry, parent, temporary, parent, from, /*replace=*/false);
  return renamed;
}

std::string joined(const std::string& folder, std::string_view name) {
  return folder.empty() ? std::string(name) : folder + "/" + std::string(name);
}

class TreeScan {
 public:
  TreeScan(const core::FileHandle& client, const core::FileHandle& service,
           const std::unordered_set<std::string>* removed)
      : client_(client), service_(service), removed_(removed) {}

  Status visit(std::string_view path) {
    TARNELL_TRY(core::validate_relative_path(path));
    std::string folder;  // the relative path walked so far, in the release's spelling
    std::size_t start = 0;
    for (;;) {
      const std::size_t slash = path.find('/', start);
      const bool last = slash == std::string_view::npos;
      const std::string_view name = path.substr(start, last ? std::string_view::npos : slash - start);
      Listing& listing = *TARNELL_TRY(listing_of(folder));
      auto found = listing.find(release::release_path_key(name));
      if (found == listing.end()) return {};  // not there: it will be fetched
      ListedEntry& entry = found->second;
      if (entry.ambiguous) return fail("Конфликт регистра в клиенте");
      if (entry.type == platform::FileType::symlink) return fail("Ссылки и junction не поддерживаются");
      const bool is_folder = entry.type == platform::FileType::directory;
      if (is_folder == last) {
        // A file that turns into a folder or back between releases: the update removes the old
        // files first and writes the new ones into the place they leave.
        const std::string there = joined(folder, entry.name);
        std::size_t removed_within = 0;
        const bool leaves = is_folder
                                ? TARNELL_TRY(holds_only_removed_files(there, removed_within)) && removed_within > 0
                                : is_removed(there);
        if (!leaves) return fail("Конфликт файла и папки в клиенте");
        return {};
      }
      if (entry.name != name) {
        TARNELL_TRY(rename_to_release_spelling(client_, service_, folder, entry.name, name, is_folder));
        entry.name = std::string(name);
      }
      if (last) return {};
      if (!folder.empty()) folder += '/';
      folder += name;
      start = slash + 1;
    }
  }

 private:
  bool is_removed(const std::string& path) const {
    return removed_ != nullptr && removed_->contains(release::release_path_key(path));
  }

  // Whether every file in the folder `relative` (spelled as on the disk), at any depth, is one
  // that the update removes; a link or anything else of the player's keeps the folder in place.
  // `removed` counts those files: a folder without any was never the release's.
  Result<bool> holds_only_removed_files(const std::string& relative, std::size_t& removed) {
    const Listing listing = TARNELL_TRY(list_client_folder(client_, service_, relative));
    for (const auto& [key, entry] : listing) {
      if (entry.ambiguous || entry.type == platform::FileType::symlink) return false;
      const std::string path = joined(relative, entry.name);
      if (entry.type == platform::FileType::directory) {
        if (!TARNELL_TRY(holds_only_removed_files(path, removed))) return false;
      } else if (is_removed(path)) {
        ++removed;
      } else {
        return false;
      }
    }
    return true;
  }

  Result<Listing*> listing_of(const std::string& folder) {
    auto found = listings_.find(folder);
    if (found == listings_.end()) {
      auto listing = TARNELL_TRY(list_client_folder(client_, service_, folder));
      found = listings_.emplace(folder, std::move(listing)).first;
    }
    return &found->second;
  }

  const core::FileHandle& client_;
  const core::FileHandle& service_;
  const std::unordered_set<std::string>* removed_;
  std::map<std::string, Listing> listings_;  // by the folder's relative path, release spelling
};

}  // namespace

Status inspect_client_tree(const core::FileHandle& client, const core::FileHandle& service,
                           const TreeScanContext& context) {
  TreeScan scan(client, service, context.removed);
  for (std::size_t i = 0; i < context.files.size(); ++i) {
    const auto& path = context.files[i].path;
    if (is_windows_info_ini(path) || (context.index_current && context.selected[i] == 0)) continue;
    TARNELL_TRY(scan.visit(path));
  }
  return {};
}

HandedOver collect_handed_over_paths(const release::Manifest& manifest, const core::LaunchVerification& verification) {
  HandedOver handed;
  if (!manifest.integrity || !verification.enabled) return handed;
  const auto& bootstraps = verification.zepIntegrity.bootstraps;
  const release::File* loader = nullptr;
  for (const auto& file : manifest.files) {
    if (ascii_iequals(file.path, manifest.gameExecutable)) {
      loader = &file;
      break;
    }
  }
  if (loader == nullptr || std::find(bootstraps.begin(), bootstraps.end(), loader->sha256) == bootstraps.end())
    return handed;

  std::map<std::string, std::string, std::less<>> roots;  // name, ASCII lowercased -> path
  for (const auto& root : manifest.integrity->rules.roots) roots.emplace(ascii_lower(root.name), root.path);
  const auto& files = verification.zepIntegrity.files;
  const std::string_view text = manifest.integrity->manifest;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    constexpr std::string_view kFile = "file\t";
    if (!line.starts_with(kFile)) continue;
    std::string_view qualified = line.substr(kFile.size());
    qualified = qualified.substr(0, qualified.find('\t'));
    const std::size_t slash = qualified.find('/');
    if (slash == std::string_view::npos) continue;
    auto root = roots.find(ascii_lower(qualified.substr(0, slash)));
    if (root == roots.end()) continue;
    const std::string_view rest = qualified.substr(slash + 1);
    std::string path = root->second == "." ? std::string(rest) : root->second + "/" + std::string(rest);
    path = ascii_lower(path);
    if (ascii_iequals(path, manifest.gameExecutable) || name_in_list(path, verification.requiredPaths)) continue;
    if (std::find(files.begin(), files.end(), path) != files.end()) handed.paths.insert(std::move(path));
  }
  handed.digest = manifest.integrity->sha256;
  return handed;
}

}  // namespace tarnell::client
