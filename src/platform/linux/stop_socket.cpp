// Stop sockets on Linux: the listening end is found in /proc/net/unix and its owner through the
// process's open descriptors; the signal is one connection whose peer credentials are checked.

#include "platform/stop_socket.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <system_error>

namespace tarnell::platform {
namespace {

// The kernel's flag of a listening socket in /proc/net/unix (__SO_ACCEPTCON).
constexpr unsigned long kAcceptConnections = 0x10000;

// Inodes of the listening sockets bound at `path`.
std::set<std::string> listening_inodes(const std::string& path) {
  std::set<std::string> inodes;
  std::ifstream table("/proc/net/unix");
  std::string line;
  std::getline(table, line);  // the header
  while (std::getline(table, line)) {
    // Num RefCount Protocol Flags Type St Inode Path
    std::istringstream fields(line);
    std::string num, refs, protocol, flags, type, st, inode;
    if (!(fields >> num >> refs >> protocol >> flags >> type >> st >> inode)) continue;
    std::string bound;
    std::getline(fields, bound);
    const auto start = bound.find_first_not_of(' ');
    if (start == std::string::npos) continue;
    bound.erase(0, start);
    if (bound != path) continue;
    unsigned long value = 0;
    try {
      value = std::stoul(flags, nullptr, 16);
    } catch (...) {
      continue;
    }
    if (value & kAcceptConnections) inodes.insert(inode);
  }
  return inodes;
}

bool holds_socket(std::uint32_t pid, const std::set<std::string>& inodes) {
  std::error_code ec;
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  for (std::filesystem::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link_ec;
    const auto target = std::filesystem::read_symlink(it->path(), link_ec).string();
    if (link_ec || !target.starts_with("socket:[") || target.back() != ']') continue;
    if (inodes.contains(target.substr(8, target.size() - 9))) return true;
  }
  return false;
}

}  // namespace

bool stop_socket_listening(const std::filesystem::path& path, std::uint32_t pid) {
  if (pid == 0 || path.empty()) return false;
  const auto inodes = listening_inodes(path.string());
  return !inodes.empty() && holds_socket(pid, inodes);
}

bool signal_stop_socket(const std::filesystem::path& path, std::uint32_t pid) {
  if (!stop_socket_listening(path, pid)) return false;
  const std::string text = path.string();
  sockaddr_un address{};
  if (text.size() >= sizeof address.sun_path) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool signalled = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    // The credentials of the process that listens: the signal counts only when it reached the
    // process this was meant for, of this user.
    ucred peer{};
    socklen_t size = sizeof peer;
    signalled = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
                static_cast<std::uint32_t>(peer.pid) == pid && peer.uid == ::getuid();
  }
  ::close(fd);
  return signalled;
}

}  // namespace tarnell::platform
