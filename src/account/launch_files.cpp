// The launch-file check: loader path and digest, every module verified through a descriptor
// that stays open, and the module folders scanned for strays and redirections.

#include "account/launch_files.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <map>
#include <span>

#include "core/paths.hpp"
#include "support/ascii.hpp"
#include "support/hex.hpp"
#include "support/sha256.hpp"
#include "support/unicode.hpp"

namespace tarnell::account {

namespace {

constexpr std::size_t kHashBlock = 8192;

std::string_view last_component(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The extension of the last component, lowered in ASCII; empty when it has none.
std::string extension_of(std::string_view path) {
  auto name = last_component(path);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return ascii_lower(name.substr(dot + 1));
}

FileSnapshot snapshot_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev),
          static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint64_t>(st.st_size),
          static_cast<std::uint64_t>(st.st_nlink),
          st.st_mtim.tv_sec,
          st.st_mtim.tv_nsec,
          st.st_ctim.tv_sec,
          st.st_ctim.tv_nsec};
}

Result<struct stat> stat_fd(const platform::FileHandle& handle) {
  struct stat st {};
  if (::fstat(handle.get(), &st) != 0) return fail_os(errno);
  return st;
}

// A read lease on the file: refused (EAGAIN) while any descriptor has it open for writing, and
// while held, another open for writing waits until the lease is released or broken. The break
// notice goes out as SIGURG, whose default action is to do nothing, so it can never end the
// launcher. False where the file system or the file's owner allows no lease.
Result<bool> take_read_lease(const platform::FileHandle& handle) {
  if (::fcntl(handle.get(), F_SETSIG, SIGURG) != 0) return false;
  if (::fcntl(handle.get(), F_SETLEASE, F_RDLCK) == 0) return true;
  if (errno == EAGAIN || errno == EBUSY) return fail(std::string(kFileOpenForWriting));
  return false;  // EACCES (not the owner, no CAP_LEASE), EINVAL (no leases here)
}

Error launch_folder_error(Error error) {
  if (platform::refused_as_link(error) || error.os_error == ENOTDIR) return Error(std::string(kLaunchFolderIsLink));
  return error;
}

}  // namespace

bool is_launch_module(std::string_view relative_path) {
  if (ascii_iequals(last_component(relative_path), "l2.bin")) return true;
  auto ext = extension_of(relative_path);
  return ext == "exe" || ext == "dll" || ext == "ocx" || ext == "asi" || ext == "cpl";
}

Error with_launch_file_context(Error error, std::string_view entry) {
  return Error::wrap(std::string(kLaunchFileFailed) + std::string(entry), std::move(error));
}

Status HeldLaunchFiles::recheck() const {
  for (const auto& file : files) {
    auto changed = [&] {
      return fail(with_launch_file_context(Error(std::string(kFileChangedAfterCheck)), file.entry));
    };
    auto st = stat_fd(file.handle);
    if (!st) return fail(with_launch_file_context(std::move(st).error(), file.entry));
    if (snapshot_of(*st) != file.snapshot) return changed();
    if (file.leased && ::fcntl(file.handle.get(), F_GETLEASE) != F_RDLCK) return changed();
  }
  return {};
}

Status hold_ancestor_folders(const std::filesystem::path& file, std::unordered_set<std::string>& opened_folders,
                             HeldLaunchFiles& held) {
  std::vector<std::filesystem::path> ancestors;
  for (auto folder = file.parent_path(); !folder.empty(); folder = folder.parent_path()) {
    ancestors.push_back(folder);
    if (folder == folder.root_path()) break;
  }
  for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) {
    if (!opened_folders.insert(it->native()).second) continue;
    // The whole path is walked with every link refused, so a link anywhere above shows here.
    auto handle = platform::open_path_without_links(*it, platform::OpenOptions::folder());
    if (!handle) return fail(launch_folder_error(std::move(handle).error()));
    auto st = TARNELL_TRY(stat_fd(*handle));
    if (!S_ISDIR(st.st_mode)) return fail(std::string(kLaunchFolderIsLink));
    held.folders.push_back(std::move(*handle));
  }
  return {};
}

Result<HeldLaunchFile> open_verified_launch_file(const std::filesystem::path& path, std::string_view expected_digest,
                                                 std::uint64_t expected_size) {
  HeldLaunchFile out;
  out.handle = TARNELL_TRY(platform::open_path_without_links(path, platform::OpenOptions::reading()));
  auto st = TARNELL_TRY(stat_fd(out.handle));
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return fail(std::string(kNotSingleLinkFile));
  out.leased = TARNELL_TRY(take_read_lease(out.handle));
  if (static_cast<std::uint64_t>(st.st_size) != expected_size) return fail(std::string(kFileSizeChanged));
  Sha256 hash;
  std::array<char, kHashBlock> block;
  std::uint64_t total = 0;
  for (;;) {
    std::size_t n = TARNELL_TRY(platform::read_some(out.handle, block));
    if (n == 0) break;
    total += n;
    hash.update(std::string_view(block.data(), n));
  }
  if (total != expected_size) return fail(std::string(kFileSizeChanged));
  auto digest = hash.finish();
  if (to_hex(std::span<const std::uint8_t>(digest)) != expected_digest) return fail(std::string(kFileDigestChanged));
  out.snapshot = snapshot_of(TARNELL_TRY(stat_fd(out.handle)));
  return out;
}

Status check_launch_folder(const std::filesystem::path& folder, const std::unordered_set<std::string>& listed) {
  std::unordered_set<std::string> names;
  for (const std::string& name : listed) names.insert(unicode_lower(name));
  auto dir = TARNELL_TRY(platform::open_path_without_links(folder, platform::OpenOptions::folder()));
  auto entries = TARNELL_TRY(platform::list_folder(dir));
  for (const auto& entry : entries) {
    if (!is_valid_utf8(entry.name)) return fail(std::string(kBadNameInLaunchFolder));
    if (entry.type == platform::FileType::symlink) return fail(std::string(kLinkInLaunchFolder) + entry.name);
    std::string lower = unicode_lower(entry.name);
    std::string_view rest = lower;
    bool redirect = false;
    if (rest.ends_with(".local")) {
      rest.remove_suffix(6);
      redirect = true;
    } else if (rest.size() >= 9 && rest.ends_with(".manifest")) {
      rest.remove_suffix(9);
      redirect = true;
    }
    if (redirect && names.contains(std::string(rest))) return fail(std::string(kModuleRedirection) + entry.name);
    if (is_launch_module(entry.name) && !names.contains(lower)) return fail(std::string(kUnlistedModule) + entry.name);
    // A Windows runtime finds a module by its name without case: a twin of a listed one that
    // the release does not list itself was never verified, and may be what the game loads.
    if (names.contains(lower) && !listed.contains(entry.name)) return fail(std::string(kUnlistedModule) + entry.name);
  }
  return {};
}

Result<HeldLaunchFiles> verify_launch_files(const std::filesystem::path& client_folder,
                                            const std::filesystem::path& program, std::string_view required_digest,
                                            const core::LaunchRelease& release) {
  // Linux names are case-sensitive: a path equal without case may be another file, so the
  // program must be the signed loader byte for byte.
  auto loader = TARNELL_TRY(core::safe_join(client_folder, release.loader));
  loader = std::filesystem::absolute(loader);
  if (loader.native() != program.native()) return fail(std::string(kLoaderPathDiffers));

  HeldLaunchFiles held;
  std::unordered_set<std::string> opened_folders;
  std::map<std::string, std::unordered_set<std::string>> launch_folders;
  bool loader_seen = false;
  for (const auto& entry : release.files) {
    const bool is_loader = entry.path == release.loader;
    const bool launch_file = is_loader || is_launch_module(entry.path);
    const auto ext = extension_of(entry.path);
    auto must_be_shared = [&] { return fail(std::string(kLaunchFileMustBeShared) + entry.path); };
    if (ext == "ini") {
      if (entry.preserve) {
        if (launch_file) return must_be_shared();
        continue;
      }
      if (!launch_file && ascii_iequals(last_component(entry.path), "WindowsInfo.ini")) continue;
      if (launch_file && entry.language_mask != 0) return must_be_shared();
    } else {
      if (!launch_file) continue;
      if (entry.preserve || entry.language_mask != 0) return must_be_shared();
    }
    if (is_loader) {
      if (entry.sha256 != required_digest) return fail(std::string(kLoaderDigestDiffers));
      loader_seen = true;
    }
    auto path = TARNELL_TRY(core::safe_join(client_folder, entry.path));
    if (entry.language_mask != 0 && !launch_file) {
      auto present = TARNELL_TRY(platform::stat_entry(path));
      if (!present) continue;
    }
    TARNELL_TRY(hold_ancestor_folders(path, opened_folders, held));
    auto file = open_verified_launch_file(path, entry.sha256, entry.size);
    if (!file) return fail(with_launch_file_context(std::move(file).error(), entry.path));
    file->entry = entry.path;
    held.files.push_back(std::move(*file));
    if (launch_file) {
      auto folder = path.parent_path();
      if (folder.empty() || folder == path) return fail(std::string(kNoLaunchFolder));
      auto name = last_component(entry.path);
      if (name.empty() || !is_valid_utf8(name)) return fail(std::string(kBadLaunchFileName));
      launch_folders[folder.native()].insert(std::string(name));
    }
  }
  if (!loader_seen) return fail(std::string(kNoLoaderInRelease));
  for (const auto& [folder, names] : launch_folders) TARNELL_TRY(check_launch_folder(folder, names));
  return held;
}

}  // namespace tarnell::account
