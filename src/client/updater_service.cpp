#include "client/updater_service.hpp"

#include <algorithm>
#include <cerrno>

#include "core/paths.hpp"

namespace tarnell::client {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLinkRefused = "Ссылки и junction не поддерживаются";

std::unexpected<Error> too_large() { return fail("Служебный файл слишком большой"); }

std::unexpected<Error> link_error(int os_error) {
  Error e{std::string(kLinkRefused)};
  e.os_error = os_error;
  return std::unexpected(std::move(e));
}

// The client root's own checks, before anything is opened; the result is its folder names,
// "/" left out. Repeated separators and "." are dropped as a path walk drops them.
Result<std::vector<std::string>> client_root_names(const fs::path& root) {
  if (!root.is_absolute()) return fail("Нужна абсолютная папка клиента");
  // A second root ("//" at the start) has no place in a client path.
  if (root.native().starts_with("//")) return fail("Неверный корень клиента");
  std::vector<std::string> names;
  for (const auto& part : root.relative_path()) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return fail("Неверная папка клиента");
    names.push_back(part.native());
  }
  return names;
}

// Nothing (not found, and not asked to create) or the error of opening one folder of the path.
Result<std::optional<core::FileHandle>> open_step(const core::FileHandle& dir, const std::string& name, bool create) {
  auto step = platform::open_folder_step(dir, name, create);
  if (step) return std::optional<core::FileHandle>(std::move(*step));
  const Error& e = step.error();
  if (platform::refused_as_link(e)) return link_error(e.os_error);
  if (!create && e.is_not_found()) return std::optional<core::FileHandle>();
  return fail(std::move(step).error());
}

Status same_folder(const core::FileHandle& parent, std::string_view name, const core::FileHandle& held) {
  auto entry = TARNELL_TRY(platform::stat_at(parent, name));
  if (entry && entry->type == platform::FileType::symlink) return link_error(ELOOP);
  auto info = TARNELL_TRY(platform::stat_handle(held));
  if (!entry || !entry->same_entry(info)) return fail("Папка клиента перемещена или заменена");
  return {};
}

}  // namespace

Result<std::optional<ServiceFolder>> open_client_service_folder(const fs::path& client_root, bool create) {
  auto names = TARNELL_TRY(client_root_names(client_root));
  ServiceFolder folder;
  // "/" itself is opened by name (it cannot be a link); each folder below it is opened beneath
  // the one before. Unlike the opens inside the client folder, this walk may enter another
  // mount: a game folder on /home, /mnt or removable media is the usual case, not an attack.
  auto current = TARNELL_TRY(platform::open_path("/", core::OpenOptions::folder()));
  TARNELL_TRY(core::reject_reparse_handle(current));
  for (const auto& name : names) {
    auto next = TARNELL_TRY(open_step(current, name, create));
    if (!next) return std::optional<ServiceFolder>();
    folder.ancestors.push_back(std::move(current));
    folder.names.push_back(name);
    current = std::move(*next);
  }
  folder.client = std::move(current);

  // ".tarnell" follows the rules of everything inside the client folder: no link, no mount.
  core::OpenOptions options = core::OpenOptions::folder();
  options.create = create;
  auto service = core::open_beneath(folder.client, kServiceFolderName, options);
  if (!service) {
    if (!create && service.error().is_not_found()) return std::optional<ServiceFolder>();
    return fail(std::move(service).error());
  }
  folder.service = std::move(*service);
  return std::optional<ServiceFolder>(std::move(folder));
}

Status check_service_folder_in_place(const ServiceFolder& folder) {
  for (std::size_t i = 0; i < folder.names.size(); ++i) {
    const auto& held = i + 1 < folder.ancestors.size() ? folder.ancestors[i + 1] : folder.client;
    TARNELL_TRY(same_folder(folder.ancestors[i], folder.names[i], held));
  }
  return same_folder(folder.client, kServiceFolderName, folder.service);
}

Status check_service_folder_apart_from_launcher(const fs::path& client_root,
                                                const std::optional<fs::path>& launcher_folder) {
  if (!launcher_folder) return {};
  auto service = TARNELL_TRY(core::safe_join(client_root, kServiceFolderName));
  if (core::paths_overlap(service, *launcher_folder)) return fail("Метаданные игры пересекаются с лаунчером");
  return {};
}

Result<std::optional<std::string>> read_service_file(const core::FileHandle& service, std::string_view name) {
  auto file = core::open_beneath(service, name, core::OpenOptions::reading());
  if (!file) {
    if (file.error().is_not_found()) return std::optional<std::string>();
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

Result<bool> transaction_journal_exists(const core::FileHandle& service) {
  auto bytes = TARNELL_TRY(read_service_file(service, kTransactionJournalFile));
  return bytes.has_value();
}

}  // namespace tarnell::client
