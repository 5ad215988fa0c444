#include "platform/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <limits>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/linux/fd_write.hpp"

namespace tarnell::platform {
namespace {

std::unexpected<Error> os_failure(int err) { return fail_os(err); }

FileType type_of(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG: return FileType::regular;
    case S_IFDIR: return FileType::directory;
    case S_IFLNK: return FileType::symlink;
    case S_IFIFO: return FileType::fifo;
    case S_IFSOCK: return FileType::socket;
    case S_IFCHR: return FileType::character_device;
    case S_IFBLK: return FileType::block_device;
    default: return FileType::unknown;
  }
}

FileInfo info_of(const struct stat& st) {
  FileInfo info;
  info.type = type_of(st.st_mode);
  info.size = st.st_size < 0 ? 0 : static_cast<std::uint64_t>(st.st_size);
  info.links = st.st_nlink;
  info.device = st.st_dev;
  info.inode = st.st_ino;
  info.mode = st.st_mode & 07777;
  info.owner = st.st_uid;
  return info;
}

// A name that reaches the kernel must be NUL-free and shorter than PATH_MAX; std::string gives
// the terminating NUL.
Result<std::string> checked_name(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return os_failure(EINVAL);
  if (name.size() >= PATH_MAX) return os_failure(ENAMETOOLONG);
  return std::string(name);
}

int open_flags(const OpenOptions& options) {
  int flags = O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
  if (options.kind == EntryKind::directory)
    flags |= O_RDONLY | O_DIRECTORY;
  else if (options.write)
    flags |= options.read ? O_RDWR : O_WRONLY;
  else
    flags |= O_RDONLY;
  if (options.create && options.kind != EntryKind::directory) {
    flags |= O_CREAT;
    if (options.exclusive) flags |= O_EXCL;
  }
  return flags;
}

// The open never blocks on a FIFO; what is opened is then used the ordinary, blocking way.
Result<FileHandle> finish_open(int fd) {
  if (fd < 0) return os_failure(errno);
  FileHandle handle(fd);
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) return os_failure(errno);
  return handle;
}

// Beneath the folder, no link of any kind, no other mount.
constexpr std::uint64_t kResolveBeneath =
    RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;

int call_openat2(int dir, const std::string& name, int flags, mode_t mode, std::uint64_t resolve = kResolveBeneath) {
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags);
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = resolve;
  // EAGAIN: a rename elsewhere raced the walk; the kernel asks for another try.
  long fd = -1;
  for (int attempt = 0; attempt < 32; ++attempt) {
    fd = syscall(SYS_openat2, dir, name.c_str(), &how, sizeof how);
    if (fd >= 0 || (errno != EINTR && errno != EAGAIN)) break;
  }
  return static_cast<int>(fd);
}

}  // namespace

void FileHandle::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<FileHandle> FileHandle::duplicate() const {
  if (fd_ < 0) return os_failure(EBADF);
  int fd = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return os_failure(errno);
  return FileHandle(fd);
}

// Opens a folder through a bare reference first, so that a link at the end is reported as a
// link (ELOOP) and not as an ambiguous ENOTDIR.
static Result<FileHandle> open_folder_via_reference(int ref) {
  FileHandle reference(ref);
  struct stat st;
  if (::fstat(ref, &st) < 0) return os_failure(errno);
  if (S_ISLNK(st.st_mode)) return os_failure(ELOOP);
  if (!S_ISDIR(st.st_mode)) return os_failure(ENOTDIR);
  int fd = ::openat(ref, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return os_failure(errno);
  return FileHandle(fd);
}

Result<FileHandle> open_path(const std::filesystem::path& path, const OpenOptions& options) {
  auto name = TARNELL_TRY(checked_name(path.native()));
  if (options.kind == EntryKind::directory) {
    if (options.create && ::mkdir(name.c_str(), 0755) < 0 && errno != EEXIST) return os_failure(errno);
    int ref = ::open(name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (ref < 0) return os_failure(errno);
    return open_folder_via_reference(ref);
  }
  int fd;
  do {
    fd = ::open(name.c_str(), open_flags(options), static_cast<mode_t>(options.mode));
  } while (fd < 0 && errno == EINTR);
  return finish_open(fd);
}

Result<FileHandle> open_at(const FileHandle& dir, std::string_view name, const OpenOptions& options) {
  if (!dir) return os_failure(EBADF);
  auto text = TARNELL_TRY(checked_name(name));
  if (options.kind != EntryKind::directory) {
    int fd = call_openat2(dir.get(), text, open_flags(options), static_cast<mode_t>(options.mode));
    return finish_open(fd);
  }
  // The bare reference names a link itself rather than failing with an ambiguous ENOTDIR, so a
  // link is told apart from a file even while names are being swapped; the folder is then opened
  // for reading through that very reference.
  int ref = call_openat2(dir.get(), text, O_PATH | O_NOFOLLOW | O_CLOEXEC, 0);
  if (ref < 0 && errno == ENOENT && options.create) {
    // mkdirat never follows a link at its last component; a name with more components would
    // resolve its folders the ordinary way, so only single components are made.
    if (text.find('/') != std::string::npos) return os_failure(ENOENT);
    if (::mkdirat(dir.get(), text.c_str(), 0755) < 0 && errno != EEXIST) return os_failure(errno);
    ref = call_openat2(dir.get(), text, O_PATH | O_NOFOLLOW | O_CLOEXEC, 0);
  }
  if (ref < 0) return os_failure(errno);
  return open_folder_via_reference(ref);
}

Result<FileHandle> open_path_without_links(const std::filesystem::path& path, const OpenOptions& options) {
  auto name = TARNELL_TRY(checked_name(path.native()));
  constexpr std::uint64_t resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  if (options.kind == EntryKind::directory) {
    int ref = call_openat2(AT_FDCWD, name, O_PATH | O_NOFOLLOW | O_CLOEXEC, 0, resolve);
    if (ref < 0) return os_failure(errno);
    return open_folder_via_reference(ref);
  }
  int fd = call_openat2(AT_FDCWD, name, open_flags(options), static_cast<mode_t>(options.mode), resolve);
  return finish_open(fd);
}

Result<FolderStep> open_folder_reference_at(const FileHandle& dir, std::string_view name, bool create) {
  if (!dir) return os_failure(EBADF);
  auto text = TARNELL_TRY(checked_name(name));
  if (text.find('/') != std::string::npos) return os_failure(EINVAL);
  // A mount met at this one component is entered; links are refused as everywhere else.
  constexpr std::uint64_t resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  constexpr int flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
  FolderStep step;
  int ref = call_openat2(dir.get(), text, flags, 0, resolve);
  if (ref < 0 && errno == ENOENT && create) {
    if (::mkdirat(dir.get(), text.c_str(), 0755) == 0)
      step.created = true;
    else if (errno != EEXIST)
      return os_failure(errno);
    ref = call_openat2(dir.get(), text, flags, 0, resolve);
  }
  if (ref < 0) return os_failure(errno);
  step.folder = FileHandle(ref);
  // With O_PATH and O_NOFOLLOW a link at the end is opened itself rather than refused.
  struct stat st;
  if (::fstat(ref, &st) < 0) return os_failure(errno);
  if (S_ISLNK(st.st_mode)) return os_failure(ELOOP);
  if (!S_ISDIR(st.st_mode)) return os_failure(ENOTDIR);
  return step;
}

bool refused_as_link(const Error& error) { return error.os_error == ELOOP || error.os_error == EXDEV; }

Result<FileInfo> stat_handle(const FileHandle& handle) {
  struct stat st;
  if (::fstat(handle.get(), &st) < 0) return os_failure(errno);
  return info_of(st);
}

Result<FileHandle> open_folder_step(const FileHandle& dir, std::string_view name, bool create) {
  if (!dir) return os_failure(EBADF);
  if (name == "." || name == ".." || name.find('/') != std::string_view::npos) return os_failure(EINVAL);
  auto text = TARNELL_TRY(checked_name(name));
  // Everything of a beneath-open but the mount rule: one component cannot step anywhere else.
  constexpr std::uint64_t resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  int ref = call_openat2(dir.get(), text, O_PATH | O_NOFOLLOW | O_CLOEXEC, 0, resolve);
  if (ref < 0 && errno == ENOENT && create) {
    if (::mkdirat(dir.get(), text.c_str(), 0755) < 0 && errno != EEXIST) return os_failure(errno);
    ref = call_openat2(dir.get(), text, O_PATH | O_NOFOLLOW | O_CLOEXEC, 0, resolve);
  }
  if (ref < 0) return os_failure(errno);
  return open_folder_via_reference(ref);
}

Result<FileTime> last_write_time(const FileHandle& handle) {
  struct stat st;
  if (::fstat(handle.get(), &st) < 0) return os_failure(errno);
  return FileTime{static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
}

Result<std::optional<FileInfo>> stat_entry(const std::filesystem::path& path) {
  auto name = TARNELL_TRY(checked_name(path.native()));
  struct stat st;
  if (::lstat(name.c_str(), &st) < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<FileInfo>();
    return os_failure(errno);
  }
  return std::optional<FileInfo>(info_of(st));
}

Result<std::optional<FileInfo>> stat_at(const FileHandle& dir, std::string_view name) {
  auto text = TARNELL_TRY(checked_name(name));
  struct stat st;
  if (::fstatat(dir.get(), text.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<FileInfo>();
    return os_failure(errno);
  }
  return std::optional<FileInfo>(info_of(st));
}

Result<std::size_t> read_some(const FileHandle& handle, std::span<char> out) {
  for (;;) {
    ssize_t n = ::read(handle.get(), out.data(), out.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return os_failure(errno);
  }
}

Result<std::size_t> read_at(const FileHandle& handle, std::span<char> out, std::uint64_t offset) {
  for (;;) {
    ssize_t n = ::pread(handle.get(), out.data(), out.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return os_failure(errno);
  }
}

Status write_all(const FileHandle& handle, std::string_view bytes) {
  return linux_impl::write_all_fd(handle.get(), bytes);
}

Status write_all_at(const FileHandle& handle, std::string_view bytes, std::uint64_t offset) {
  while (!bytes.empty()) {
    ssize_t n = ::pwrite(handle.get(), bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

Status set_size(const FileHandle& handle, std::uint64_t size) {
  if (::ftruncate(handle.get(), static_cast<off_t>(size)) < 0) return os_failure(errno);
  return {};
}

Result<bool> reserve_space(const FileHandle& handle, std::uint64_t length) {
  if (length == 0) return true;
  if (length > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return os_failure(EFBIG);
  // fallocate itself rather than posix_fallocate: where the file system cannot allocate ahead,
  // glibc's posix_fallocate falls back to writing a byte into every block, which is slow for a
  // large file and reserves nothing on a copy-on-write file system.
  for (;;) {
    if (::fallocate(handle.get(), 0, 0, static_cast<off_t>(length)) == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EOPNOTSUPP || errno == ENOSYS) return false;
    return os_failure(errno);
  }
}

void advise_sequential(const FileHandle& handle) { (void)::posix_fadvise(handle.get(), 0, 0, POSIX_FADV_SEQUENTIAL); }

void prepare_pages(const FileHandle& handle, std::uint64_t offset, std::uint64_t length) {
  if (length == 0 || offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return;
  // readahead(2) fills the pages without the inode's write lock: a range that was reserved or
  // never written reads as zeroes and costs no disk read.
  (void)::readahead(handle.get(), static_cast<off64_t>(offset), static_cast<std::size_t>(length));
}

void start_writeback(const FileHandle& handle, std::uint64_t offset, std::uint64_t length) {
  if (length == 0 || offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return;
  // Only SYNC_FILE_RANGE_WRITE: it queues the dirty pages for writing and waits for none, but
  // where the disk's queue is full it waits for room, which slows the writer to the disk's pace.
  (void)::sync_file_range(handle.get(), static_cast<off64_t>(offset), static_cast<off64_t>(length),
                          SYNC_FILE_RANGE_WRITE);
}

Status sync(const FileHandle& handle) {
  if (::fsync(handle.get()) < 0) {
    // A file system that cannot flush a folder says so with EINVAL; nothing is lost by that.
    if (errno == EINVAL) return {};
    return os_failure(errno);
  }
  return {};
}

Status sync_folder(const std::filesystem::path& folder) {
  auto dir = TARNELL_TRY(open_path(folder, OpenOptions::folder()));
  return sync(dir);
}

Status rename_at(const FileHandle& from_dir, std::string_view from, const FileHandle& to_dir, std::string_view to,
                 RenameMode mode) {
  auto a = TARNELL_TRY(checked_name(from));
  auto b = TARNELL_TRY(checked_name(to));
  unsigned flags = 0;
  if (mode == RenameMode::no_replace) flags = RENAME_NOREPLACE;
  if (mode == RenameMode::exchange) flags = RENAME_EXCHANGE;
  if (::renameat2(from_dir.get(), a.c_str(), to_dir.get(), b.c_str(), flags) < 0) return os_failure(errno);
  return {};
}

Status remove_at(const FileHandle& dir, std::string_view name, bool folder) {
  auto text = TARNELL_TRY(checked_name(name));
  if (::unlinkat(dir.get(), text.c_str(), folder ? AT_REMOVEDIR : 0) < 0) return os_failure(errno);
  return {};
}

Status make_folder_at(const FileHandle& dir, std::string_view name, std::uint32_t mode) {
  auto text = TARNELL_TRY(checked_name(name));
  if (::mkdirat(dir.get(), text.c_str(), static_cast<mode_t>(mode)) < 0) return os_failure(errno);
  return {};
}

Result<std::vector<FolderEntry>> list_folder(const FileHandle& dir, std::size_t stop_after) {
  // The stream owns its descriptor, so it gets a second one positioned at the start.
  auto copy = TARNELL_TRY(dir.duplicate());
  if (::lseek(copy.get(), 0, SEEK_SET) < 0) return os_failure(errno);
  DIR* stream = ::fdopendir(copy.get());
  if (stream == nullptr) return os_failure(errno);
  copy.release();
  std::vector<FolderEntry> entries;
  int err = 0;
  while (entries.size() < stop_after) {
    errno = 0;
    struct dirent* e = ::readdir(stream);
    if (e == nullptr) {
      err = errno;
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    FolderEntry entry{std::string(name), FileType::unknown};
    switch (e->d_type) {
      case DT_REG: entry.type = FileType::regular; break;
      case DT_DIR: entry.type = FileType::directory; break;
      case DT_LNK: entry.type = FileType::symlink; break;
      case DT_FIFO: entry.type = FileType::fifo; break;
      case DT_SOCK: entry.type = FileType::socket; break;
      case DT_CHR: entry.type = FileType::character_device; break;
      case DT_BLK: entry.type = FileType::block_device; break;
      default: {
        struct stat st;
        if (::fstatat(dir.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) entry.type = type_of(st.st_mode);
      }
    }
    entries.push_back(std::move(entry));
  }
  ::closedir(stream);
  if (err != 0) return os_failure(err);
  return entries;
}

Status lock_file(const FileHandle& handle, LockKind kind, bool wait) {
  struct flock lock {};
  lock.l_type = kind == LockKind::exclusive ? F_WRLCK : F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  for (;;) {
    if (::fcntl(handle.get(), wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) == 0) return {};
    if (errno == EINTR && wait) continue;
    int err = errno == EACCES ? EAGAIN : errno;
    return os_failure(err);
  }
}

Status lock_file_until(const FileHandle& handle, LockKind kind, const std::function<bool()>& stop) {
  // A blocking F_OFD_SETLKW cannot be ended from outside short of a signal, so the wait is a
  // series of attempts that each fail at once while the lock is held.
  auto pause = std::chrono::milliseconds(1);
  constexpr auto kLongestPause = std::chrono::milliseconds(25);
  for (;;) {
    if (stop && stop()) return fail(cancelled_error());
    auto taken = lock_file(handle, kind, /*wait=*/false);
    if (taken || taken.error().os_error != EAGAIN) return taken;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, kLongestPause);
  }
}

Status unlock_file(const FileHandle& handle) {
  struct flock lock {};
  lock.l_type = F_UNLCK;
  lock.l_whence = SEEK_SET;
  if (::fcntl(handle.get(), F_OFD_SETLK, &lock) < 0) return os_failure(errno);
  return {};
}

static bool is_network_type(const struct statfs& fs) {
  switch (static_cast<unsigned long>(fs.f_type)) {
    case NFS_SUPER_MAGIC:
    case SMB_SUPER_MAGIC:
    case CIFS_SUPER_MAGIC:
    case SMB2_SUPER_MAGIC:
    case V9FS_MAGIC:
    case FUSE_SUPER_MAGIC: return true;
    default: return false;
  }
}

Result<bool> on_network_file_system(const std::filesystem::path& path) {
  std::filesystem::path probe = path;
  for (;;) {
    auto name = TARNELL_TRY(checked_name(probe.native()));
    struct statfs fs;
    if (::statfs(name.c_str(), &fs) == 0) return is_network_type(fs);
    if (errno != ENOENT && errno != ENOTDIR) return os_failure(errno);
    auto parent = probe.parent_path();
    if (parent.empty() || parent == probe) return os_failure(ENOENT);
    probe = parent;
  }
}

Result<bool> on_network_file_system(const FileHandle& handle) {
  struct statfs fs;
  if (::fstatfs(handle.get(), &fs) < 0) return os_failure(errno);
  return is_network_type(fs);
}

// The block device's "removable" attribute, or its disk's for a partition; a device that the
// system does not list (a virtual or pooled file system) counts as fixed.
static bool removable_block_device(dev_t device) {
  const std::filesystem::path node =
      "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::canonical(node, ec);
  if (ec) return false;
  const bool partition = std::filesystem::exists(real / "partition", ec);
  const std::filesystem::path attribute = (partition ? real.parent_path() : real) / "removable";
  const int fd = ::open(attribute.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char first = '0';
  const bool read_one = ::read(fd, &first, 1) == 1;
  ::close(fd);
  return read_one && first == '1';
}

Result<bool> on_memory_or_removable_file_system(const FileHandle& handle) {
  struct statfs fs;
  if (::fstatfs(handle.get(), &fs) < 0) return os_failure(errno);
  const auto type = static_cast<unsigned long>(fs.f_type);
  if (type == TMPFS_MAGIC || type == RAMFS_MAGIC) return true;
  struct stat st;
  if (::fstat(handle.get(), &st) < 0) return os_failure(errno);
  return removable_block_device(st.st_dev);
}

}  // namespace tarnell::platform
