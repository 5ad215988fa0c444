/*
 * Finds the Wine servers that run for a prefix, and tells whether a locale can be loaded. A
 * server's folder name is derived from the prefix's device and inode, and the processes in /proc
 * whose working folder is such a folder are taken as its servers. Both possible parents of that
 * folder are tried.
 */
#include "platform/wine_runtime.hpp"

#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string_view>

namespace tarnell::platform {

namespace {

// The name that Debian's Wine keeps in the prefix's "wineserver" file: its server's folder below
// the temporary folder (TMPDIR, else /tmp).
std::optional<std::filesystem::path> named_server_base(const std::filesystem::path& prefix) {
  std::ifstream in(prefix / "wineserver", std::ios::binary);
  std::string name(256, '\0');
  in.read(name.data(), static_cast<std::streamsize>(name.size()));
  name.resize(static_cast<std::size_t>(in.gcount()));
  while (!name.empty() && (name.back() == '\n' || name.back() == '\0')) name.pop_back();
  // The allowed characters exclude the slash, and a leading dot is refused, so the name cannot be
  // ".." and stays one component directly below the temporary folder. A missing file reads as
  // empty and ends here too.
  if (name.empty() || name.size() >= 255 ||
      name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.") !=
          std::string::npos ||
      name.starts_with('.'))
    return std::nullopt;
  const char* tmp = std::getenv("TMPDIR");
  return std::filesystem::path(tmp != nullptr && *tmp == '/' ? tmp : "/tmp") / name;
}

}  // namespace

// Returns the program path of each server found. A prefix that does not exist has no servers and
// is no error; any other stat failure is.
Result<std::vector<std::filesystem::path>> wine_servers_of(const std::filesystem::path& prefix) {
  std::vector<std::filesystem::path> servers;
  struct stat info {};
  if (::stat(prefix.c_str(), &info) != 0) {
    if (errno == ENOENT) return servers;
    return fail_os(errno, prefix.native());
  }
  char name[96];
  // Hexadecimal without padding: device 2049 and inode 1234 give "server-801-4d2".
  std::snprintf(name, sizeof name, "server-%llx-%llx", static_cast<unsigned long long>(info.st_dev),
                static_cast<unsigned long long>(info.st_ino));
  std::vector<std::filesystem::path> folders = {std::filesystem::path("/tmp") /
                                                (".wine-" + std::to_string(::geteuid())) / name};
  if (auto base = named_server_base(prefix)) folders.push_back(*base / name);
  std::error_code ec;
  // A folder that cannot be examined counts as absent. With none left, /proc need not be walked.
  std::erase_if(folders, [](const std::filesystem::path& folder) {
    std::error_code exists_ec;
    return !std::filesystem::exists(folder, exists_ec);
  });
  if (folders.empty()) return servers;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().native();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string_view::npos) continue;
    std::error_code link_ec;
    const auto cwd = std::filesystem::read_symlink(entry.path() / "cwd", link_ec);
    // The working folder is unreadable for a process that has just ended or that belongs to
    // another user; such a process is skipped, not reported.
    if (link_ec || std::ranges::find(folders, cwd) == folders.end()) continue;
    auto program = std::filesystem::read_symlink(entry.path() / "exe", link_ec);
    // A server whose program cannot be read is nobody's the launcher knows.
    servers.push_back(link_ec ? std::filesystem::path() : program);
  }
  if (ec) return fail_os(ec.value(), "/proc");
  return servers;
}

bool locale_exists(const std::string& name) {
  // Only the character-type category is loaded, so a locale counts as existing when that part of
  // it is available.
  locale_t made = ::newlocale(LC_CTYPE_MASK, name.c_str(), static_cast<locale_t>(nullptr));
  if (made == static_cast<locale_t>(nullptr)) return false;
  ::freelocale(made);
  return true;
}

}  // namespace tarnell::platform
