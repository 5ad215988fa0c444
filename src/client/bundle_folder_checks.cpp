/*
 * Compares a bundle on the disk with the paths its manifest gives, without reading file contents.
 * BundleCaseCheck walks a path component by component against folder listings it caches, so many
 * paths in the same folders cost one listing each. stat_in_bundle makes the same walk with fresh
 * metadata and no case check. check_runtime_files_listed goes the other way, from the disk to the
 * manifest, and looks for files that were not listed. All three refuse links.
 */
#include "client/bundle_folder_checks.hpp"

#include <unordered_set>
#include <utility>

#include "client/updater_tree.hpp"
#include "core/paths.hpp"
#include "release/release_manifest_validation.hpp"
#include "support/unicode.hpp"

namespace tarnell::client {
namespace {

std::unexpected<Error> case_mismatch(const std::filesystem::path& path) {
  return fail(core::with_file_path(Error("Регистр папки клиента не соответствует выпуску"), path));
}

std::unexpected<Error> link_refused(const std::filesystem::path& path) {
  return fail(core::with_file_path(Error("Ссылки и junction не поддерживаются"), path));
}

}  // namespace

Error bundle_check_cancelled() { return Error("Проверка отменена", "cancelled"); }

BundleCaseCheck::BundleCaseCheck(std::filesystem::path bundle_folder) : bundle_folder_(std::move(bundle_folder)) {}

// The returned pointer leads into listings_, whose map nodes stay in place when later folders are
// added. An absent folder is cached as none, so files created in it afterwards go unseen by this
// object. A failed listing is not cached and is tried again on the next call.
Result<const std::optional<BundleCaseCheck::Names>*> BundleCaseCheck::listing(std::string_view folder) {
  if (auto it = listings_.find(folder); it != listings_.end()) return &it->second;
  if (!root_) {
    auto root = core::open_tree_root(bundle_folder_);
    if (!root && !is_absent_path_error(root.error())) return fail(std::move(root).error());
    // An absent bundle folder is kept as an invalid handle: every later listing is then none,
    // without another attempt to open it.
    root_.emplace(root ? std::move(*root) : core::FileHandle());
  }

  std::optional<Names> names;
  if (root_->valid()) {
    auto handle = folder.empty() ? root_->duplicate() : core::open_beneath(*root_, folder, core::OpenOptions::folder());
    if (!handle && !is_absent_path_error(handle.error())) return fail(std::move(handle).error());
    if (handle) {
      const auto entries = TARNELL_TRY(list_directory_by_handle(*handle));
      names.emplace();
      for (const auto& entry : entries) {
        if (!is_valid_utf8(entry.name)) {
          const std::filesystem::path where = bundle_folder_ / std::string(folder);
          return fail(core::with_file_path(Error("Некорректное имя файла"), where));
        }
        // With "Data" and "data" in one folder the second finds the key taken and the stored name
        // is emptied. No component equals an empty name, so check() refuses either spelling.
        auto [it, added] = names->try_emplace(release::release_path_key(entry.name),
                                              Stored{entry.name, entry.type == platform::FileType::symlink});
        if (!added) it->second.name.clear();
      }
    }
  }
  return &listings_.emplace(std::string(folder), std::move(names)).first->second;
}

Status BundleCaseCheck::check(std::string_view path) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find('/', start);
    const std::string_view name = path.substr(start, end == std::string_view::npos ? end : end - start);
    // For "a/b/c" the passes look up "a" in "", "b" in "a" and "c" in "a/b"; start - 1 drops the
    // slash before the name.
    const std::string_view folder = start == 0 ? std::string_view() : path.substr(0, start - 1);
    const std::optional<Names>* names = TARNELL_TRY(listing(folder));
    if (!*names) return {};
    const auto found = (*names)->find(release::release_path_key(name));
    if (found == (*names)->end()) return {};
    // An empty stored name marks a lower case shared by two names: neither is the one listed.
    const std::filesystem::path here = bundle_folder_ / std::string(path.substr(0, end));
    // Spelling is compared before the link flag, so a misspelt link is reported as a case
    // mismatch.
    if (found->second.name != name) return case_mismatch(here);
    // Refused before the walk goes on, so no listing is asked for beneath a known link.
    if (found->second.link) return link_refused(here);
    if (end == std::string_view::npos) return {};
    start = end + 1;
  }
}

Result<std::optional<platform::FileInfo>> stat_in_bundle(const std::filesystem::path& bundle_folder,
                                                         std::string_view path) {
  // For "a/b" this looks at "a", then at "a/b". Each prefix needs its own look, because the system
  // would silently follow a link in the middle of a longer path. At the last component end is
  // npos, which makes substr take the whole path, and the loop returns before npos + 1 could be
  // used.
  for (std::size_t end = path.find('/');; end = path.find('/', end + 1)) {
    const std::filesystem::path entry = bundle_folder / std::string(path.substr(0, end));
    auto info = TARNELL_TRY(platform::stat_entry(entry));
    if (!info) return info;
    if (info->type == platform::FileType::symlink) return link_refused(entry);
    if (end == std::string_view::npos) return info;
  }
}

Status check_runtime_files_listed(const std::filesystem::path& bundle_folder,
                                  const std::vector<release::BundleFile>& files, const CancellationToken& token) {
  // The views point into the paths of `files`, which must stay unchanged until the walk ends.
  std::unordered_set<std::string_view> listed;
  listed.reserve(files.size());
  for (const auto& file : files) listed.insert(file.path);

  const std::filesystem::path runtime = TARNELL_TRY(core::safe_join(bundle_folder, "runtime"));
  const core::FileHandle root = TARNELL_TRY(core::open_tree_root(runtime));
  // Folders still to list, relative to `runtime`; "" is `runtime` itself. Depth first.
  std::vector<std::string> pending{std::string()};
  while (!pending.empty()) {
    const std::string folder = std::move(pending.back());
    pending.pop_back();
    // A folder that was listed by its parent but cannot be opened now fails the check instead of
    // being skipped, since its files would go unexamined.
    auto handle = folder.empty() ? root.duplicate() : core::open_beneath(root, folder, core::OpenOptions::folder());
    if (!handle) return fail(std::move(handle).error());
    const auto entries = TARNELL_TRY(list_directory_by_handle(*handle));
    for (const auto& entry : entries) {
      if (token.is_cancelled()) return fail(bundle_check_cancelled());
      std::string relative = folder.empty() ? entry.name : folder + "/" + entry.name;
      if (entry.type == platform::FileType::directory) {
        pending.push_back(std::move(relative));
        continue;
      }
      // Comes before the lookup, so a link is refused even when the manifest lists its path.
      if (entry.type == platform::FileType::symlink) return link_refused(runtime / relative);
      // The match is exact, letter case included: a file stored as "Wine" counts as extra when the
      // manifest has "wine".
      if (!listed.contains("runtime/" + relative))
        return fail(core::with_file_path(Error("Лишний файл в среде Wine"), runtime / relative));
    }
  }
  return {};
}

}  // namespace tarnell::client
