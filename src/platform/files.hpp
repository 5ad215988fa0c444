#pragma once
// Files and folders through owned descriptors. Opens beneath a folder never follow a symbolic
// link, never leave the folder and never cross into another mount; every descriptor is
// close-on-exec. Errors are the operating system's own (errno in `os_error`); the launcher's
// sentences are added by the callers in core.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace tarnell::platform {

// An owned file descriptor, closed when the handle goes.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle() { reset(); }
  FileHandle(FileHandle&& other) noexcept : fd_(other.release()) {}
  FileHandle& operator=(FileHandle&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();

  // A second descriptor of the same open file (close-on-exec).
  Result<FileHandle> duplicate() const;

 private:
  int fd_ = -1;
};

// What an open asks for. Sharing modes have no counterpart here: other openers are kept out with
// `lock_file` where that matters.
enum class EntryKind {
  file,       // not a folder (plain-file checks are the caller's, on the open handle)
  directory,  // a folder; `create` makes it when missing
  any,        // whatever is there
};

struct OpenOptions {
  bool read = true;
  bool write = false;
  bool create = false;     // create when missing; an existing file is opened, never truncated
  bool exclusive = false;  // with `create`: fail with EEXIST when the name exists
  EntryKind kind = EntryKind::file;
  std::uint32_t mode = 0600;  // permissions of a created file; a created folder gets 0755

  static OpenOptions reading() { return {}; }
  static OpenOptions writing() { return {.read = true, .write = true, .create = true}; }
  static OpenOptions new_file() { return {.read = false, .write = true, .create = true, .exclusive = true}; }
  static OpenOptions folder() { return {.kind = EntryKind::directory}; }
};

enum class FileType { regular, directory, symlink, fifo, socket, character_device, block_device, unknown };

struct FileInfo {
  FileType type = FileType::unknown;
  std::uint64_t size = 0;
  std::uint64_t links = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint32_t mode = 0;  // permission bits
  std::uint32_t owner = 0;

  bool same_entry(const FileInfo& other) const { return device == other.device && inode == other.inode; }
};

// Opens `path` by name. The last component is never followed when it is a symbolic link
// (ELOOP); the folders on the way are resolved as the kernel does.
Result<FileHandle> open_path(const std::filesystem::path& path, const OpenOptions& options);

// Opens `name` (one component or a "/" separated relative path) beneath the open folder `dir`:
// no symbolic link anywhere, the last component included (ELOOP, for folders too), no step out of
// `dir` and no other mount on the way (EXDEV).
// A missing folder is created only when `name` is a single component. An empty name, a name
// with a NUL byte (EINVAL) or one of PATH_MAX bytes or more (ENAMETOOLONG) is refused before
// any call.
Result<FileHandle> open_at(const FileHandle& dir, std::string_view name, const OpenOptions& options);

// Opens `path` (absolute, or relative to the working folder) by name with no symbolic link
// anywhere on it, the last component included (ELOOP): the kernel refuses every link it meets in
// one walk, so nothing can be swapped in between a check and the open. Mounts on the way are
// crossed. A folder (kind directory) is opened for reading and never created.
Result<FileHandle> open_path_without_links(const std::filesystem::path& path, const OpenOptions& options);

// A reference to a folder (O_PATH): names beneath it can be opened, made, renamed and removed
// through it without read access to the folder itself. To list or flush the folder, open it for
// reading with open_at(reference, ".", OpenOptions::folder()).
struct FolderStep {
  FileHandle folder;
  bool created = false;  // this call made the folder
};
// The folder `name` (one component) of the open folder `dir` as a reference: no symbolic link
// followed (ELOOP), no step out of `dir`; a mount at `name` is entered. With `create`, a missing
// folder is made beneath `dir` (mkdirat, 0755 less the umask); a folder that another process
// makes at the same moment is taken as found.
Result<FolderStep> open_folder_reference_at(const FileHandle& dir, std::string_view name, bool create);

// True for the errors with which the opens above refuse a link or a step into another mount
// (ELOOP, EXDEV).
bool refused_as_link(const Error& error);

// Metadata of an open handle.
Result<FileInfo> stat_handle(const FileHandle& handle);

// Metadata of the entry itself (a final link is not followed); none when it does not exist
// (ENOENT or ENOTDIR on the way).
Result<std::optional<FileInfo>> stat_entry(const std::filesystem::path& path);

// Metadata of `name` in `dir`, a final link not followed; none when it does not exist.
Result<std::optional<FileInfo>> stat_at(const FileHandle& dir, std::string_view name);

// Reads up to out.size() bytes at the current position; 0 at the end of the file. Retries on
// EINTR.
Result<std::size_t> read_some(const FileHandle& handle, std::span<char> out);
// Reads at `offset` without moving the position.
Result<std::size_t> read_at(const FileHandle& handle, std::span<char> out, std::uint64_t offset);
// Writes all of `bytes` at the current position / at `offset`.
Status write_all(const FileHandle& handle, std::string_view bytes);
Status write_all_at(const FileHandle& handle, std::string_view bytes, std::uint64_t offset);
Status set_size(const FileHandle& handle, std::uint64_t size);
// Allocates the disk blocks of the first `length` bytes (the file grows to `length` when shorter;
// the content stays as it is), so that a full disk shows now and not in the middle of later
// writes. False, and nothing changed, where the file system cannot allocate ahead.
Result<bool> reserve_space(const FileHandle& handle, std::uint64_t length);
// Hints that the file will be read once from start to end.
void advise_sequential(const FileHandle& handle);
// Brings the range into the page cache ahead of a write to it, so that the write finds its pages
// and only copies: a writer allocates and clears the new pages it fills while it holds the
// file's write lock, which makes writers of one file wait on each other's page clearing. A
// hint: where it cannot be done, nothing happens.
void prepare_pages(const FileHandle& handle, std::uint64_t offset, std::uint64_t length);
// Starts writing the range's changed pages to the disk without waiting for them, so that a
// later flush of the file finds most of its data written. A hint: where it cannot be done,
// nothing happens, and it promises nothing about what a crash leaves (only sync() does).
void start_writeback(const FileHandle& handle, std::uint64_t offset, std::uint64_t length);

// Flushes the file's data and metadata, or a folder's entries, to the disk.
Status sync(const FileHandle& handle);
// Opens the folder and flushes it (after a rename or removal inside it).
Status sync_folder(const std::filesystem::path& folder);

enum class RenameMode {
  replace,     // an existing target is replaced
  no_replace,  // EEXIST when the target exists
  exchange,    // both names must exist; they swap atomically
};
// Renames `from` in `from_dir` to `to` in `to_dir` (single components; links are renamed, never
// followed).
Status rename_at(const FileHandle& from_dir, std::string_view from, const FileHandle& to_dir, std::string_view to,
                 RenameMode mode = RenameMode::replace);
// Removes the file (or, with `folder`, the empty folder) `name` in `dir`; a link is removed
// itself, not its target.
Status remove_at(const FileHandle& dir, std::string_view name, bool folder = false);
// Creates the folder `name` in `dir` (EEXIST when something has that name).
Status make_folder_at(const FileHandle& dir, std::string_view name, std::uint32_t mode = 0755);

struct FolderEntry {
  std::string name;
  FileType type = FileType::unknown;  // as the folder reports it, links not followed
};
// The entries of an open folder, "." and ".." left out, in the order the file system gives.
// Reading stops once `stop_after` entries are held, so that a caller can refuse a huge folder
// without holding all of it.
Result<std::vector<FolderEntry>> list_folder(const FileHandle& dir, std::size_t stop_after = SIZE_MAX);

// Open-file-description locks: two handles of one process exclude each other as two processes
// do. The lock goes with the last descriptor of the open file.
enum class LockKind { shared, exclusive };
// Takes the lock, waiting for it when `wait`; without waiting a held lock fails with EAGAIN.
Status lock_file(const FileHandle& handle, LockKind kind, bool wait);
Status unlock_file(const FileHandle& handle);
// Takes the lock, waiting as long as another holder keeps it, unless `stop` says the wait is no
// longer wanted: then it fails with the cancellation error ("Операция отменена"). `stop` is asked
// before every attempt; between attempts the thread sleeps, 1 ms at first and at most 25 ms, so
// a stop is seen within about 25 ms and a released lock is taken about as soon. The wait blocks
// its thread: async code runs it on the blocking pool.
Status lock_file_until(const FileHandle& handle, LockKind kind, const std::function<bool()>& stop);

// Opens the folder `name` (one component, not "." or "..") in `dir` the way a walk down an
// absolute path does: a symbolic link is refused (ELOOP), but unlike `open_at` the folder may be
// where another mount begins (/home, /mnt/games, removable media). With `create`, a missing
// folder is made (0755) first. A name that is not a folder fails with ENOTDIR.
Result<FileHandle> open_folder_step(const FileHandle& dir, std::string_view name, bool create);

// The last modification of a file: whole seconds since 1970-01-01 00:00 UTC (negative before)
// and the nanoseconds within that second.
struct FileTime {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  bool operator==(const FileTime&) const = default;
};
Result<FileTime> last_write_time(const FileHandle& handle);

// True when the file system holding `path` (or, when it does not exist, its nearest existing
// ancestor) is a network or user-space one (NFS, SMB/CIFS, 9p, FUSE).
Result<bool> on_network_file_system(const std::filesystem::path& path);
// The same for the file system that holds an open file or folder.
Result<bool> on_network_file_system(const FileHandle& handle);

// True when the file system that holds an open file or folder lives in memory (tmpfs, ramfs)
// or on a block device whose medium the system marks removable.
Result<bool> on_memory_or_removable_file_system(const FileHandle& handle);

}  // namespace tarnell::platform
