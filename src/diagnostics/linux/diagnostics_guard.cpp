// The guarded report-file open on Linux: the walk beneath folder descriptors, and the owner, mode
// and POSIX access-list checks of the opened file.

#include "diagnostics/diagnostics_guard.hpp"

#include <acl/libacl.h>
#include <sys/acl.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

#include "core/paths.hpp"
#include "core/paths_beneath.hpp"
#include "platform/system_info.hpp"
#include "support/unicode.hpp"

namespace tarnell::diagnostics {

namespace {

using platform::FileHandle;

constexpr std::uint32_t kRootUser = 0;
constexpr std::uint32_t kGroupWrite = 020;
constexpr std::uint32_t kOtherWrite = 002;

std::unexpected<Error> not_local() { return fail("Отчёт должен храниться на локальном диске"); }
std::unexpected<Error> open_to_others() { return fail("Права отчёта допускают запись посторонними пользователями"); }

std::unexpected<Error> link_refusal(const Error& e) {
  Error out("Ссылки и junction не поддерживаются");
  out.os_error = e.os_error;
  return std::unexpected(std::move(out));
}

Status require_local(const FileHandle& handle) {
  if (TARNELL_TRY(platform::on_network_file_system(handle))) return not_local();
  if (TARNELL_TRY(platform::on_memory_or_removable_file_system(handle))) return not_local();
  return {};
}

struct AclDeleter {
  void operator()(void* p) const { acl_free(p); }
};
using AclHandle = std::unique_ptr<std::remove_pointer_t<acl_t>, AclDeleter>;

// Whether the entry's own permissions include write; none when they cannot be read.
std::optional<bool> entry_writes(acl_entry_t entry) {
  acl_permset_t perms = nullptr;
  if (acl_get_permset(entry, &perms) != 0) return std::nullopt;
  int w = acl_get_perm(perms, ACL_WRITE);
  if (w < 0) return std::nullopt;
  return w == 1;
}

// Walks the access list; `visit` sees each entry's tag, its user (for a named user) and whether
// it grants write on its own. Stops at the first error `visit` returns.
template <class Visit>
Status walk_acl(acl_t acl, Visit&& visit) {
  acl_entry_t entry = nullptr;
  for (int which = ACL_FIRST_ENTRY;; which = ACL_NEXT_ENTRY) {
    int got = acl_get_entry(acl, which, &entry);
    if (got == 0) return {};
    if (got < 0) return fail("Не удалось прочитать права каталога");
    acl_tag_t tag = ACL_UNDEFINED_TAG;
    if (acl_get_tag_type(entry, &tag) != 0) return fail("Не удалось прочитать права каталога");
    auto writes = entry_writes(entry);
    if (!writes) return fail("Не удалось прочитать права каталога");
    std::optional<std::uint32_t> user;
    if (tag == ACL_USER) {
      void* qualifier = acl_get_qualifier(entry);
      if (qualifier == nullptr) return fail("Не удалось прочитать права каталога");
      user = static_cast<std::uint32_t>(*static_cast<uid_t*>(qualifier));
      acl_free(qualifier);
    }
    TARNELL_TRY(visit(tag, user, *writes));
  }
}

// Judges the file's access list: entries for the owning group, named groups and named users
// other than `user` and root count through the mask; "others" counts as it stands.
Status check_access_list(acl_t acl, std::uint32_t user) {
  bool mask_writes = true;  // a list without a mask has no named entries and no masking
  TARNELL_TRY(walk_acl(acl, [&](acl_tag_t tag, std::optional<std::uint32_t>, bool writes) -> Status {
    if (tag == ACL_MASK) mask_writes = writes;
    return {};
  }));
  return walk_acl(acl, [&](acl_tag_t tag, std::optional<std::uint32_t> named, bool writes) -> Status {
    switch (tag) {
      case ACL_USER_OBJ:  // the owner, judged on its own
      case ACL_MASK: return {};
      case ACL_USER:
        if (*named == user || *named == kRootUser) return {};
        [[fallthrough]];
      case ACL_GROUP_OBJ:
      case ACL_GROUP:
        if (writes && mask_writes) return open_to_others();
        return {};
      case ACL_OTHER:
        if (writes) return open_to_others();
        return {};
      default: return fail("Неизвестный тип разрешения каталога");
    }
  });
}

}  // namespace

Status check_report_path_component(std::string_view name) {
  if (name == "..") return fail("Недопустимый путь отчёта");
  if (!is_valid_utf8(name)) return fail("Недопустимый путь отчёта");
  return core::validate_relative_path(name);
}

std::uint32_t launcher_user() { return platform::current_user_id(); }

Status check_report_file_security(const FileHandle& file, std::uint32_t user) {
  auto info = TARNELL_TRY(platform::stat_handle(file));
  acl_t list = acl_get_fd(file.get());
  const int list_error = errno;
  AclHandle acl(list);
  if (acl) {
    TARNELL_TRY(check_access_list(acl.get(), user));
  } else if (list_error == ENOTSUP || list_error == ENOSYS) {
    // A file system without access lists: the permission bits say everything.
    if ((info.mode & (kGroupWrite | kOtherWrite)) != 0) return open_to_others();
  } else {
    return fail("Не удалось получить права доступа Windows");
  }
  if (info.owner != user && info.owner != kRootUser) return fail("Недоверенный владелец отчёта");
  return {};
}

Result<FileHandle> open_guarded_report_file(const std::filesystem::path& path) {
  // An absolute path of plain names; "//" at the start has a meaning of its own on POSIX.
  const std::string& text = path.native();
  if (text.empty() || text[0] != '/' || (text.size() > 1 && text[1] == '/')) return not_local();
  std::vector<std::string_view> names;
  std::size_t pos = 1;
  while (pos <= text.size()) {
    std::size_t end = text.find('/', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view name(text.data() + pos, end - pos);
    pos = end + 1;
    if (name.empty() || name == ".") continue;
    TARNELL_TRY(check_report_path_component(name));
    names.push_back(name);
  }
  if (names.empty()) return fail("Не указано имя отчёта");

  // Folder by folder from the root, each opened beneath the one before, links refused, every
  // one on a local file system.
  auto folder = TARNELL_TRY(platform::open_path("/", platform::OpenOptions::folder()));
  TARNELL_TRY(core::reject_reparse_handle(folder));
  TARNELL_TRY(require_local(folder));
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    auto next = platform::open_folder_step(folder, names[i], false);
    if (!next) {
      if (platform::refused_as_link(next.error())) return link_refusal(next.error());
      return fail(std::move(next).error());
    }
    folder = std::move(*next);
    TARNELL_TRY(require_local(folder));
  }

  // The file itself: looked at first, so that a FIFO or device is never opened.
  const std::string_view last = names.back();
  auto entry = TARNELL_TRY(platform::stat_at(folder, last));
  if (!entry) return fail_os(ENOENT);
  if (entry->type == platform::FileType::symlink) return link_refusal(Error());
  if (entry->type != platform::FileType::regular) return fail("Нужен обычный файл отчёта");
  auto file = TARNELL_TRY(core::open_beneath(folder, last, platform::OpenOptions::reading()));
  folder.reset();
  TARNELL_TRY(require_local(file));

  // Who owns it and who may write to it.
  TARNELL_TRY(check_report_file_security(file, launcher_user()));
  return file;
}

Result<std::string> read_report_file(const std::filesystem::path& path, std::uint64_t cap) {
  auto file = TARNELL_TRY(open_guarded_report_file(path));
  auto info = TARNELL_TRY(platform::stat_handle(file));
  if (info.size > cap) return fail("Файл отчёта слишком большой");
  std::string bytes(static_cast<std::size_t>(cap) + 1, '\0');
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    std::size_t n =
        TARNELL_TRY(platform::read_some(file, std::span<char>(bytes.data() + filled, bytes.size() - filled)));
    if (n == 0) break;
    filled += n;
  }
  if (filled > cap) return fail("Файл отчёта слишком большой");
  bytes.resize(filled);
  return bytes;
}

}  // namespace tarnell::diagnostics
