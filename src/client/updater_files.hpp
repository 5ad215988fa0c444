#pragma once
// Writing, renaming and removing files of a client folder through held folder handles: a
// service file is replaced whole through a temporary sibling, and a rename or removal acts only
// on the very file that was opened, with its folder flushed so that the change survives a crash.

#include <string_view>

#include "core/paths_beneath.hpp"
#include "support/error.hpp"

namespace tarnell::client {

// Stores `bytes` as `name` (one component) in `folder`: "<name>.<32 hex>.tmp" is created new
// beneath the folder, written, flushed, renamed over the target and the folder flushed. A
// reader sees the old or the new content whole. On failure the temporary file is removed and
// the target keeps its old content; the first error is returned.
Status write_service_file_atomically(const core::FileHandle& folder, std::string_view name, std::string_view bytes);

// Removes what writes of service files cut short by a crash left in `folder`: files named
// "<name>.<32 lowercase hex>.tmp". Only for a holder of the exclusive update lock, since every
// writer of service files holds it.
Status remove_leftover_temporaries(const core::FileHandle& folder);

// Whether a rename or removal is flushed to the disk before the call returns. One that nothing
// later relies on (emptying a backup folder) may leave the flush to the file system; one that
// must be on the disk before a later step leaves it to the caller, who flushes the folder then.
enum class FolderFlush { now, later };

// Renames the open `entry` (a file or folder), found as `name` in `folder`, to `to_name` in
// `to_folder`; without `replace` an existing target is left alone (EEXIST). The name must still
// lead to the open entry (same device and inode), else "Файл заменён во время операции" and
// nothing is renamed. Both folders are flushed afterwards unless told otherwise.
Status rename_by_handle(const core::FileHandle& entry, const core::FileHandle& folder, std::string_view name,
                        const core::FileHandle& to_folder, std::string_view to_name, bool replace,
                        FolderFlush flush = FolderFlush::now);

// Removes the open `entry` (a file, or an empty folder), found as `name` in `folder`, under the
// same check, and flushes the folder unless told otherwise.
Status delete_by_handle(const core::FileHandle& entry, const core::FileHandle& folder, std::string_view name,
                        FolderFlush flush = FolderFlush::now);

// Removes the plain file at `relative` beneath the client folder (a first segment ".tarnell"
// is the service folder); an absent file or folder on the way, or a file where a folder of the
// path should be, counts as removed. A link on the
// way or at the file fails with the link error and removes nothing.
Status remove_file_beneath(const core::FileHandle& client, const core::FileHandle& service, std::string_view relative);

}  // namespace tarnell::client
