#include "client/updater_service.hpp"

#include <algorithm>
#include <cerrno>

#include "core/paths.hpp"

namespace tarnell::client {
namespace {

namespace fs = std::filesystem;

bool is_absent(const Error& e) { return e.os_error == ENOENT || e.os_error == ENOTDIR; }

std::unexpected<Error> too_large() { return fail("Служебный файл слишком большой"); }

// The client root's own checks, before anything is opened.
Status check_client_root(const fs::path& root) {
  if (!root.is_absolute()) return fail("Нужна абсолютная папка клиента");
  // A second root ("//" at the start) has no place in a client path.
  if (root.native().starts_with("//")) return fail("Неверный корень клиента");
  for (const auto& part : root.relative_path())
    if (part == "..") return fail("Неверная папка клиента");
  return {};
}

}  // namespace

Result<std::optional<ServiceFolder>> open_client_service_folder(const fs::path& client_root, bool create) {
  TARNELL_TRY(check_client_root(client_root));
  if (create) {
    // Missing folders on the path are made first; the opens below then check every component.
    std::error_code ec;
    TARNELL_TRY(core::reject_links_in_path(client_root));
    fs::create_directories(client_root, ec);
    if (ec) return fail_os(ec.value());
  }
  auto client = core::open_tree_root(client_root);
  if (!client) {
    if (!create && is_absent(client.error())) return std::optional<ServiceFolder>();
    return fail(std::move(client).error());
  }
  core::OpenOptions options = core::OpenOptions::folder();
  options.create = create;
  auto service = core::open_beneath(*client, kServiceFolderName, options);
  if (!service) {
    if (!create && is_absent(service.error())) return std::optional<ServiceFolder>();
    return fail(std::move(service).error());
  }
  return std::optional<ServiceFolder>(ServiceFolder{std::move(*client), std::move(*service)});
}

Result<std::optional<std::string>> read_service_file(const core::FileHandle& service, std::string_view name) {
  auto file = core::open_beneath(service, name, core::OpenOptions::reading());
  if (!file) {
    if (is_absent(file.error())) return std::optional<std::string>();
    return fail(std::move(file).error());
  }
  auto info = TARNELL_TRY(platform::stat_handle(*file));
  if (info.size > kServiceFileCap) return too_large();
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(info.size) + 1);
  std::size_t used = 0;
  for (;;) {
    if (used == bytes.size()) {
      if (used > kServiceFileCap) return too_large();  // the file grew while it was read
      bytes.resize(std::min<std::size_t>(kServiceFileCap + 1, std::max<std::size_t>(used * 2, 4096)));
    }
    std::size_t n = TARNELL_TRY(platform::read_some(*file, std::span<char>(bytes.data() + used, bytes.size() - used)));
    if (n == 0) break;
    used += n;
  }
  if (used > kServiceFileCap) return too_large();
  bytes.resize(used);
  return std::optional<std::string>(std::move(bytes));
}

}  // namespace tarnell::client
