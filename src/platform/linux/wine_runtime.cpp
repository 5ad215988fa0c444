#include "platform/wine_runtime.hpp"

#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

namespace tarnell::platform {

Result<std::vector<std::filesystem::path>> wine_servers_of(const std::filesystem::path& prefix) {
  std::vector<std::filesystem::path> servers;
  struct stat info {};
  if (::stat(prefix.c_str(), &info) != 0) {
    if (errno == ENOENT) return servers;
    return fail_os(errno, prefix.native());
  }
  char name[96];
  std::snprintf(name, sizeof name, "server-%llx-%llx", static_cast<unsigned long long>(info.st_dev),
                static_cast<unsigned long long>(info.st_ino));
  const std::filesystem::path folder = std::filesystem::path("/tmp") / (".wine-" + std::to_string(::geteuid())) / name;
  std::error_code ec;
  if (!std::filesystem::exists(folder, ec)) return servers;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string_view pid = entry.path().filename().native();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string_view::npos) continue;
    std::error_code link_ec;
    if (std::filesystem::read_symlink(entry.path() / "cwd", link_ec) != folder) continue;
    auto program = std::filesystem::read_symlink(entry.path() / "exe", link_ec);
    // A server whose program cannot be read is nobody's the launcher knows.
    servers.push_back(link_ec ? std::filesystem::path() : program);
  }
  if (ec) return fail_os(ec.value(), "/proc");
  return servers;
}

bool locale_exists(const std::string& name) {
  locale_t made = ::newlocale(LC_CTYPE_MASK, name.c_str(), static_cast<locale_t>(nullptr));
  if (made == static_cast<locale_t>(nullptr)) return false;
  ::freelocale(made);
  return true;
}

}  // namespace tarnell::platform
