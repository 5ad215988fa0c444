#pragma once
// File-system safety primitives. Every path that comes from data or the user is checked here
// before use, every file is read with a byte cap, and every file is written whole through a
// temporary sibling and a rename.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace tarnell::core {

// Longest relative path that validate_relative_path accepts, in UTF-16 code units.
inline constexpr std::size_t kMaxRelativePathUnits = 240;
// Longest client path that a replacement transaction can take: the backup of an entry lies at
// ".tarnell/transactions/<32 hex id>/<entry path>", and that prefix (22 + 32 + 1 = 55 units)
// plus the entry must itself be a valid relative path. Release validation refuses longer paths,
// so that a signed release never fails at the swap after a whole download.
inline constexpr std::size_t kTransactionBackupPrefixUnits = std::string_view(".tarnell/transactions/").size() + 32 + 1;
inline constexpr std::size_t kMaxTransactionPathUnits = kMaxRelativePathUnits - kTransactionBackupPrefixUnits;
static_assert(kMaxTransactionPathUnits == 185);

// A relative path taken from data: "/" separated, no "..", no device names, at most 240 UTF-16
// code units.
Status validate_relative_path(std::string_view text);

// An absolute folder without ".." and without links on it; returns it exactly as given.
Result<std::filesystem::path> require_absolute_folder(const std::filesystem::path& path);

// Fails when the path or any existing ancestor is a symbolic link; entries that do not exist yet
// are passed over, other errors of the look-up are returned as they are.
Status reject_links_in_path(const std::filesystem::path& path);

// base + "/" + relative, after both are checked and the result is free of links.
Result<std::filesystem::path> safe_join(const std::filesystem::path& base, std::string_view relative);

// True when the two folders are the same or one lies inside the other (text comparison without
// case, nothing resolved on disk).
bool paths_overlap(const std::filesystem::path& a, const std::filesystem::path& b);

// The whole file, refused when larger than `cap` bytes (never more than cap + 1 bytes are read).
// Only a plain file is read; a link anywhere on its path is refused by the open itself, so one
// swapped in for a folder on the way is never followed. A missing file is the not-found error.
// Every error carries the file's path as its last cause (see Error::full_text).
Result<std::string> read_file_limited(const std::filesystem::path& path, std::uint64_t cap);

// Writes `bytes` to base/relative through a temporary sibling (created new, private to the user),
// flush, rename and a flush of the folder; the target is either the old file or the new one, never
// a partial write. The folders are walked from the root, each opened beneath the one before it
// with links refused; missing ones are made there and flushed into their parents. A failure after
// the temporary was made removes it. Every error carries the target's path as its last cause.
Status write_file_atomically(const std::filesystem::path& base, std::string_view relative, std::string_view bytes);

// Makes the absolute folder and its missing parents, walked from the root one folder at a time
// with links refused (as write_file_atomically does); an existing folder is left as it is. The
// folder must pass require_absolute_folder first. Every error carries the folder's path as its
// last cause.
Status create_folders(const std::filesystem::path& folder);

// The error with `path` recorded as the file it concerns (its last cause, code "filePath"),
// unless it names a file already: for errors about a file's content, such as a signed file
// that no longer verifies, so that the player or a supporter can find it.
Error with_file_path(Error error, const std::filesystem::path& path);

// SHA-256 of a plain file's content, 64 lowercase hexadecimal characters, read in 1 MiB chunks.
Result<std::string> sha256_file_hex(const std::filesystem::path& path);

}  // namespace tarnell::core
