/*
 * Walks, empties and moves entries of the client folder through open handles instead of full path
 * strings. ClientFolders carries the state that several moves share: which folders were already
 * flushed on the way down, and which target folders still wait for a flush. A staged file goes
 * through move_into_place, which opens or makes the target folder, clears a folder tree standing
 * at the target name and renames. With a deferred flush, the caller must end with flush_pending
 * before it relies on those renames being on the disk.
 */
#include "client/updater_tree.hpp"

#include <cerrno>

#include "client/updater_files.hpp"
#include "client/updater_service.hpp"
#include "core/paths.hpp"
#include "support/ascii.hpp"

namespace tarnell::client {
namespace {

// Case is ignored so that another spelling of the service folder also leads to the handle already
// held.
bool is_service_segment(std::string_view segment) { return ascii_iequals(segment, kServiceFolderName); }

}  // namespace

// ENOTDIR counts as absent too: when "a" is a file, nothing can exist at "a/b".
bool is_absent_path_error(const Error& error) { return error.is_not_found() || error.os_error == ENOTDIR; }

// "a/b/c.txt" gives "a/b" and "c.txt"; "c.txt" gives an empty parent, which ClientFolders::open
// takes as the client folder. Both parts are views into the caller's text.
std::pair<std::string_view, std::string_view> split_parent(std::string_view relative) {
  std::size_t slash = relative.rfind('/');
  if (slash == std::string_view::npos) return {std::string_view(), relative};
  return {relative.substr(0, slash), relative.substr(slash + 1)};
}

Result<std::vector<platform::FolderEntry>> list_directory_by_handle(const core::FileHandle& folder) {
  // Asking for one entry above the limit tells an overfull folder from one that is exactly full.
  auto entries = TARNELL_TRY(platform::list_folder(folder, kMaxFolderEntries + 1));
  if (entries.size() > kMaxFolderEntries) return fail("Слишком много файлов в каталоге обновления");
  return entries;
}

Status remove_tree_by_handle(const core::FileHandle& folder, int depth, TreeRemoval what) {
  if (depth > kMaxTreeDepth) return fail("Слишком глубокий каталог обновления");
  auto entries = TARNELL_TRY(list_directory_by_handle(folder));
  // The whole listing is checked before the first deletion, so a refused entry leaves this level
  // untouched. Deeper levels are checked only when reached, by which time earlier siblings may be
  // gone.
  for (const auto& entry : entries) {
    if (entry.type == platform::FileType::symlink) return fail("Ссылки и junction не поддерживаются");
    if (what == TreeRemoval::folders_only && entry.type != platform::FileType::directory) return fail_os(ENOTEMPTY);
  }
  for (const auto& entry : entries) {
    const bool is_folder = entry.type == platform::FileType::directory;
    auto handle = TARNELL_TRY(
        core::open_beneath(folder, entry.name, is_folder ? core::OpenOptions::folder() : core::OpenOptions::reading()));
    // A folder can be deleted only once it is empty, so its contents go first.
    if (is_folder) TARNELL_TRY(remove_tree_by_handle(handle, depth + 1, what));
    TARNELL_TRY(delete_by_handle(handle, folder, entry.name, FolderFlush::later));
  }
  return {};
}

ClientFolders::ClientFolders(const core::FileHandle& client, const core::FileHandle& service)
    : client_(client), service_(service) {}

// A failed sync is not recorded, so the next call tries again. A recorded folder is skipped from
// then on, and an entry made in it later needs a sync of its own.
Status ClientFolders::flush_once(const core::FileHandle& folder, const std::string& relative) {
  if (flushed_.contains(relative)) return {};
  TARNELL_TRY(platform::sync(folder));
  flushed_.insert(relative);
  return {};
}

// One flush covers all renames queued for a folder, so a repeated path just drops the new handle.
// The limit bounds the handles kept open: the 65th distinct folder first flushes the 64 waiting.
Status ClientFolders::flush_later(std::string_view relative, core::FileHandle folder) {
  constexpr std::size_t kMaxPending = 64;
  if (pending_.contains(relative)) return {};
  if (pending_.size() >= kMaxPending) TARNELL_TRY(flush_pending());
  pending_.emplace(std::string(relative), std::move(folder));
  return {};
}

Status ClientFolders::flush_pending() {
  // An entry leaves the queue only after its sync succeeded; on an error it and those after it
  // stay for another call.
  for (auto it = pending_.begin(); it != pending_.end(); it = pending_.erase(it))
    TARNELL_TRY(platform::sync(it->second));
  return {};
}

// For "a/b" this flushes the client folder, opens "a", flushes "a" and opens "b". The last folder
// is returned without a flush of its own.
Result<core::FileHandle> ClientFolders::open(std::string_view relative, bool create) {
  if (relative.empty()) return client_.duplicate();
  TARNELL_TRY(core::validate_relative_path(relative));
  auto current = TARNELL_TRY(client_.duplicate());
  std::string walked;  // the relative path of `current`
  std::size_t pos = 0;
  while (pos <= relative.size()) {
    std::size_t end = relative.find('/', pos);
    if (end == std::string_view::npos) end = relative.size();
    const std::string_view segment = relative.substr(pos, end - pos);
    pos = end + 1;
    // The parent's own flush makes this folder's entry durable.
    TARNELL_TRY(flush_once(current, walked));
    core::FileHandle next;
    if (walked.empty() && is_service_segment(segment)) {
      next = TARNELL_TRY(service_.duplicate());
    } else {
      auto opened = core::open_beneath(current, segment, core::OpenOptions::folder());
      if (!opened && create && opened.error().is_not_found()) {
        auto made = platform::make_folder_at(current, segment);
        // EEXIST means the folder appeared since the failed open; the open below then decides
        // whether it is usable.
        if (!made && made.error().os_error != EEXIST) return fail(std::move(made).error());
        // Flushed again: the folder was made after the parent's last flush.
        TARNELL_TRY(platform::sync(current));
        opened = core::open_beneath(current, segment, core::OpenOptions::folder());
      }
      next = TARNELL_TRY(std::move(opened));
    }
    if (!walked.empty()) walked += '/';
    walked += segment;
    current = std::move(next);
  }
  return current;
}

Status move_file_beneath(const core::FileHandle& client, const core::FileHandle& service, std::string_view from,
                         std::string_view to, const MoveOptions& options, ClientFolders* folders) {
  auto source_parent = core::open_parent_beneath(client, service, from, /*create=*/false);
  if (!source_parent) {
    if (options.ignore_missing_source && is_absent_path_error(source_parent.error())) return {};
    return fail(std::move(source_parent).error());
  }
  auto source = core::open_beneath(source_parent->folder, source_parent->name, core::OpenOptions::reading());
  if (!source) {
    if (options.ignore_missing_source && source.error().is_not_found()) return {};
    return fail(std::move(source).error());
  }
  TARNELL_TRY(core::validate_relative_path(to));
  auto [to_folder, to_name] = split_parent(to);
  core::FileHandle destination;
  if (options.create_folders) {
    // Without a shared object, the record of flushed folders lasts for this one move only.
    ClientFolders local(client, service);
    destination = TARNELL_TRY((folders != nullptr ? *folders : local).open(to_folder, /*create=*/true));
  } else {
    auto parent = TARNELL_TRY(core::open_parent_beneath(client, service, to, /*create=*/false));
    destination = std::move(parent.folder);
  }
  return rename_by_handle(*source, source_parent->folder, source_parent->name, destination, to_name, options.replace);
}

Status move_into_place(const core::FileHandle& file, const core::FileHandle& folder, std::string_view name,
                       ClientFolders& folders, std::string_view path, bool replace, FolderFlush flush) {
  auto [folder_part, leaf] = split_parent(path);
  auto target = TARNELL_TRY(folders.open(folder_part, /*create=*/true));
  auto there = TARNELL_TRY(platform::stat_at(target, leaf));
  // A file cannot be renamed over a folder, so the tree must go first; a file anywhere inside it
  // stops the move.
  if (there && there->type == platform::FileType::directory) TARNELL_TRY(remove_empty_folder_tree(target, leaf));
  TARNELL_TRY(rename_by_handle(file, folder, name, target, leaf, replace, flush));
  if (flush == FolderFlush::later) {
    // Only the target's folder waits; a source elsewhere (not a staging file) is flushed now.
    if (!TARNELL_TRY(platform::stat_handle(folder)).same_entry(TARNELL_TRY(platform::stat_handle(target))))
      TARNELL_TRY(platform::sync(folder));
    return folders.flush_later(folder_part, std::move(target));
  }
  return {};
}

Status remove_empty_folder_tree(const core::FileHandle& parent, std::string_view name) {
  auto folder = TARNELL_TRY(core::open_beneath(parent, name, core::OpenOptions::folder()));
  auto emptied = remove_tree_by_handle(folder, 0, TreeRemoval::folders_only);
  if (!emptied) {
    // The folders_only removal reports ENOTEMPTY when it meets something other than a folder, and
    // that becomes a message for the user.
    if (emptied.error().os_error == ENOTEMPTY) return fail("Папка на месте файла обновления не пуста");
    return emptied;
  }
  return delete_by_handle(folder, parent, name);
}

}  // namespace tarnell::client
