#pragma once
// Folders of a client worked on through held handles: listing a folder, emptying a folder tree,
// opening the folders of a path (made when missing and flushed into their parents), and moving
// a file from one place of the client folder to another.

#include <cstddef>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "client/updater_files.hpp"
#include "core/paths_beneath.hpp"
#include "platform/files.hpp"
#include "support/error.hpp"

namespace tarnell::client {

inline constexpr std::size_t kMaxFolderEntries = 200'000;
inline constexpr int kMaxTreeDepth = 120;

// The entries of an open folder but "." and "..", each with its kind as the folder reports it (a
// link is a link). More than 200,000 entries: "Слишком много файлов в каталоге обновления".
Result<std::vector<platform::FolderEntry>> list_directory_by_handle(const core::FileHandle& folder);

enum class TreeRemoval {
  everything,    // files and folders
  folders_only,  // only folders: a file anywhere inside fails with ENOTEMPTY and no file goes
};

// Deletes everything inside the open `folder`, deepest first; `depth` is the folder's own depth
// below where the caller started (0). Below 120 levels: "Слишком глубокий каталог обновления".
// A link anywhere in a listing fails with "Ссылки и junction не поддерживаются" before anything
// of that listing is deleted. The first failure ends the walk. The removals are not flushed: the
// caller flushes what it relies on.
Status remove_tree_by_handle(const core::FileHandle& folder, int depth, TreeRemoval what = TreeRemoval::everything);

// Opens folders of one client folder beneath its held handles and makes sure that each folder
// on the way is on the disk as an entry of its parent before anything is moved into it: a folder
// made here is flushed into its parent at once, an existing one the first time this object meets
// it. A rename flushes only the folders it touches, so without this a folder made earlier (by the
// staging, or by a run that crashed) could vanish at a power cut together with what was moved in.
class ClientFolders {
 public:
  ClientFolders(const core::FileHandle& client, const core::FileHandle& service);

  // The folder at `relative` ("" is the client folder, a first segment ".tarnell" in any ASCII
  // case the service folder); with `create`, missing folders are made. Never through a link.
  Result<core::FileHandle> open(std::string_view relative, bool create);

  // Keeps `folder` (at `relative`), whose new entries may wait, for one flush in flush_pending;
  // at most 64 folders wait at once (each holds a descriptor), so the 65th flushes them first.
  Status flush_later(std::string_view relative, core::FileHandle folder);
  // Flushes every folder kept by flush_later, each once.
  Status flush_pending();

 private:
  Status flush_once(const core::FileHandle& folder, const std::string& relative);

  const core::FileHandle& client_;
  const core::FileHandle& service_;
  std::set<std::string> flushed_;                                 // folders (relative paths) whose entries were flushed
  std::map<std::string, core::FileHandle, std::less<>> pending_;  // folders to flush, by relative path
};

struct MoveOptions {
  bool create_folders = false;         // make missing destination folders
  bool replace = false;                // an existing destination file is replaced (never a folder)
  bool ignore_missing_source = false;  // an absent source, or source folder, is success
};

// Moves the plain file `from` to `to`, both client-relative ("/" separated; a first segment
// ".tarnell" resolves beneath the service folder), by handle: the file that was opened is the
// one renamed, and both folders are flushed. `folders`, when given, is the caller's record of
// folders already flushed.
Status move_file_beneath(const core::FileHandle& client, const core::FileHandle& service, std::string_view from,
                         std::string_view to, const MoveOptions& options, ClientFolders* folders = nullptr);

// The folder `name` in `parent` when it holds nothing but empty folders: removed (the removal of
// `name` itself flushed). A file inside: "Папка на месте файла обновления не пуста".
Status remove_empty_folder_tree(const core::FileHandle& parent, std::string_view name);

// Moves the open `file` (found as `name` in `folder`) to the client path `path`: its folders are
// opened through `folders` (made when missing), an empty folder tree standing at `path` is
// removed first, and an existing file there is replaced only with `replace`. With
// FolderFlush::later the rename is left to `folders.flush_pending()`.
Status move_into_place(const core::FileHandle& file, const core::FileHandle& folder, std::string_view name,
                       ClientFolders& folders, std::string_view path, bool replace,
                       FolderFlush flush = FolderFlush::now);

// The error of a look-up that found nothing at a path: a missing entry on the way, or a file
// where a folder of the path should be.
bool is_absent_path_error(const Error& error);

// Splits a relative path into its folder part ("" for none) and its last segment.
std::pair<std::string_view, std::string_view> split_parent(std::string_view relative);

}  // namespace tarnell::client
