/*
 * Reports the free and total bytes of the file system that holds a folder, which need not exist
 * yet, along with its mount point. disk_space() climbs from the folder to the nearest ancestor
 * that exists and measures there. The mount point comes from the system's mount table, matched by
 * device number and path, or from walking up the folders when the table gives no match.
 */
#include "platform/disk_space.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

namespace tarnell::platform {
namespace {

// Saturates instead of wrapping: 2^62 blocks of 4096 bytes would be 2^74, so the largest 64-bit
// value is returned.
std::uint64_t blocks_to_bytes(std::uint64_t blocks, std::uint64_t size) {
  if (size != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / size)
    return std::numeric_limits<std::uint64_t>::max();
  return blocks * size;
}

// Mount points in /proc/self/mountinfo write space, tab, line feed and backslash as octal.
std::string unescape_mount_field(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // For "\040" the value goes 0, 4, 32, which is a space; the index then skips the three digits.
    // A backslash without three octal digits after it is kept as it is.
    if (field[i] == '\\' && i + 3 < field.size()) {
      int value = 0;
      bool octal = true;
      for (std::size_t k = 1; k <= 3; ++k) {
        char c = field[i + k];
        if (c < '0' || c > '7') octal = false;
        value = value * 8 + (c - '0');
      }
      if (octal) {
        out += static_cast<char>(value);
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

// Compares whole components, so "/data2" does not lie under "/data". It works on the text alone
// and resolves no links.
bool lies_under(const std::filesystem::path& path, const std::filesystem::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty()) continue;  // "/a/" ends in an empty component
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

// The deepest mount of the system's table that holds `path` and is its device.
std::optional<std::filesystem::path> mount_from_table(const std::filesystem::path& path, dev_t device) {
  std::ifstream table("/proc/self/mountinfo");
  if (!table) return std::nullopt;
  std::optional<std::filesystem::path> best;
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string id, parent, numbers, root, point;
    if (!(fields >> id >> parent >> numbers >> root >> point)) continue;
    unsigned major_number = 0, minor_number = 0;
    if (std::sscanf(numbers.c_str(), "%u:%u", &major_number, &minor_number) != 2) continue;
    if (makedev(major_number, minor_number) != device) continue;
    std::filesystem::path mount(unescape_mount_field(point));
    if (!lies_under(path, mount)) continue;
    // All candidates are ancestors of the same path, so the longest is the deepest. On equal
    // length the later line wins.
    if (!best || mount.native().size() >= best->native().size()) best = mount;
  }
  return best;
}

// Without the table: the highest folder on the way up that is still on the same device.
std::filesystem::path mount_by_walking(const std::filesystem::path& path, dev_t device) {
  std::filesystem::path mount = path;
  // With "/mnt/usb" on its own device, "/mnt/usb/a" moves up to "/mnt/usb" and stops at "/mnt",
  // whose device differs.
  for (std::filesystem::path probe = path.parent_path(); !probe.empty(); probe = probe.parent_path()) {
    struct stat st;
    if (::stat(probe.c_str(), &st) < 0 || st.st_dev != device) break;
    mount = probe;
    // The root is its own parent, so the loop would not end without this.
    if (probe == probe.root_path()) break;
  }
  return mount;
}

}  // namespace

// If only "/data" exists, "/data/new/x" is tried, then "/data/new", then "/data", which becomes
// `existing`. The optional is empty when the climb runs out of path.
Result<std::optional<DiskSpace>> disk_space(const std::filesystem::path& folder) {
  std::filesystem::path probe = folder.lexically_normal();
  for (;;) {
    if (!probe.empty()) {
      struct statvfs fs;
      if (::statvfs(probe.c_str(), &fs) == 0) {
        struct stat st;
        if (::stat(probe.c_str(), &st) < 0) return fail_os(errno);
        DiskSpace space;
        space.existing = probe;
        // f_bavail counts the blocks open to unprivileged users, and f_frsize is the unit of both
        // counts.
        space.free_bytes = blocks_to_bytes(fs.f_bavail, fs.f_frsize);
        space.total_bytes = blocks_to_bytes(fs.f_blocks, fs.f_frsize);
        std::error_code ec;
        // The table lists absolute mount points, so a relative path would match none of them.
        auto absolute = probe.is_absolute() ? probe : std::filesystem::absolute(probe, ec);
        auto mount = mount_from_table(absolute, st.st_dev);
        space.mount_point = mount ? *mount : mount_by_walking(absolute, st.st_dev);
        return std::optional<DiskSpace>(std::move(space));
      }
      // Only a missing entry or a non-folder on the way leads to the parent; other errors, such as
      // denied access, are returned.
      if (errno != ENOENT && errno != ENOTDIR) return fail_os(errno);
    }
    if (probe.empty() || !probe.has_relative_path()) return std::optional<DiskSpace>{};
    auto parent = probe.parent_path();
    if (parent == probe) return std::optional<DiskSpace>{};
    probe = parent;
  }
}

}  // namespace tarnell::platform
