#pragma once
// Files of a tree worked on through folder handles: every component is opened beneath its
// already opened parent, so no symbolic link, step out of the tree or other mount is ever
// followed, and nothing can be swapped in between a check and an open.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.hpp"
#include "support/error.hpp"

namespace tarnell::core {

using platform::FileHandle;
using platform::OpenOptions;

// Opens the folder at an absolute path free of "..", links and junctions: the root handle of a
// tree (a game folder, a report folder). The open itself refuses every link on the path.
Result<FileHandle> open_tree_root(const std::filesystem::path& folder);

// Opens `name` (a component, or a "/" separated relative path) beneath `folder`. A link met
// anywhere, or a step into another mount, fails with "Ссылки и junction не поддерживаются";
// other failures are the operating system's errors, so a missing name is "not found". What is
// opened must then pass `require_single_link_file` when `options.kind` is a file, and
// `reject_reparse_handle` otherwise.
Result<FileHandle> open_beneath(const FileHandle& folder, std::string_view name, const OpenOptions& options);

// A regular file with exactly one link (not a folder, FIFO or device, not unlinked while open).
Status require_single_link_file(const FileHandle& handle);
// The handle is not a symbolic link itself.
Status reject_reparse_handle(const FileHandle& handle);

struct ParentBeneath {
  FileHandle folder;  // the folder holding the last component
  std::string name;   // the last component
};

// Checks `relative` and walks its folders from `root`, one component at a time; a first
// component ".tarnell" (any ASCII case) is the given `service` folder and is never opened by
// name. With `create`, missing folders are made.
Result<ParentBeneath> open_parent_beneath(const FileHandle& root, const FileHandle& service, std::string_view relative,
                                          bool create);

struct OpenOutcome {
  enum Kind { Absent, Opened, Failed };
  Kind kind = Absent;
  FileHandle handle;  // set when Opened
  Error error;        // set when Failed

  bool opened() const { return kind == Opened; }
};

// Opens a plain single-link file. Reading: the file must exist; a missing file or folder on the
// way, or a file where a folder of the path should be, is Absent. Writing (read and write
// access): missing folders and the file are created, an existing file is opened as it is (not
// truncated); every failure is Failed.
OpenOutcome open_file_beneath(const FileHandle& root, const FileHandle& service, std::string_view relative, bool write);

// Opens a folder of the tree for listing; an empty `relative` yields a second handle of `root`.
Result<FileHandle> open_dir_beneath(const FileHandle& root, const FileHandle& service, std::string_view relative);

struct ProbedPath {
  std::string path;
  bool first_list = false;  // came from the first list
  bool exists = false;
};

// Which of the paths exist as plain files, in input order (first list, then second). Any failure
// other than absence ends the probe with that error.
Result<std::vector<ProbedPath>> open_first_beneath(const FileHandle& root, const FileHandle& service,
                                                   std::span<const std::string> first,
                                                   std::span<const std::string> second);

// The rules for paths that an update may replace: each joins safely under `client_root`, none
// lies in the service folder ".tarnell" or is a staging file ending in ".qvpart", and none
// overlaps `launcher_folder` when one is given.
Status check_update_target(const std::filesystem::path& client_root, std::span<const std::string> relative_paths,
                           const std::optional<std::filesystem::path>& launcher_folder);

}  // namespace tarnell::core
