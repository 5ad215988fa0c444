#include "client/updater_files.hpp"

#include <cerrno>
#include <string>

#include "support/hex.hpp"
#include "support/random.hpp"

namespace tarnell::client {
namespace {

// The entry that `name` in `folder` leads to now must be `entry` itself; a link put in its place
// is a different entry.
Status require_same_entry(const core::FileHandle& entry, const core::FileHandle& folder, std::string_view name) {
  auto held = TARNELL_TRY(platform::stat_handle(entry));
  auto found = TARNELL_TRY(platform::stat_at(folder, name));
  if (!found) return fail_os(ENOENT);
  if (!found->same_entry(held)) return fail("Файл заменён во время операции");
  return {};
}

Result<bool> same_folder(const core::FileHandle& a, const core::FileHandle& b) {
  auto x = TARNELL_TRY(platform::stat_handle(a));
  auto y = TARNELL_TRY(platform::stat_handle(b));
  return x.same_entry(y);
}

}  // namespace

Status write_service_file_atomically(const core::FileHandle& folder, std::string_view name, std::string_view bytes) {
  if (name.empty() || name.find('/') != std::string_view::npos) return fail_os(EINVAL);
  const std::string temporary = std::string(name) + "." + random_hex_token() + ".tmp";
  auto file = TARNELL_TRY(core::open_beneath(folder, temporary, core::OpenOptions::new_file()));
  auto stored = [&]() -> Status {
    TARNELL_TRY(platform::write_all(file, bytes));
    TARNELL_TRY(platform::sync(file));
    return rename_by_handle(file, folder, temporary, folder, name, /*replace=*/true);
  }();
  // After a failed rename the name is still the temporary file; after a rename that went
  // through but whose flush failed, the name is gone and there is nothing to remove.
  if (!stored) (void)delete_by_handle(file, folder, temporary);
  return stored;
}

Status remove_leftover_temporaries(const core::FileHandle& folder) {
  auto entries = TARNELL_TRY(platform::list_folder(folder));
  for (const auto& entry : entries) {
    const std::string_view name = entry.name;
    constexpr std::size_t kTail = 1 + 32 + 4;  // ".<32 hex>.tmp"
    if (entry.type != platform::FileType::regular || name.size() <= kTail || !name.ends_with(".tmp") ||
        name[name.size() - kTail] != '.' || !is_lower_hex(name.substr(name.size() - kTail + 1, 32), 32))
      continue;
    auto file = core::open_beneath(folder, name, core::OpenOptions::reading());
    if (file) TARNELL_TRY(delete_by_handle(*file, folder, name, FolderFlush::later));
  }
  return {};
}

Status rename_by_handle(const core::FileHandle& entry, const core::FileHandle& folder, std::string_view name,
                        const core::FileHandle& to_folder, std::string_view to_name, bool replace, FolderFlush flush) {
  TARNELL_TRY(require_same_entry(entry, folder, name));
  TARNELL_TRY(platform::rename_at(folder, name, to_folder, to_name,
                                  replace ? platform::RenameMode::replace : platform::RenameMode::no_replace));
  if (flush == FolderFlush::later) return {};
  // The rename is durable only once the folders holding both names are flushed.
  TARNELL_TRY(platform::sync(to_folder));
  if (!TARNELL_TRY(same_folder(folder, to_folder))) TARNELL_TRY(platform::sync(folder));
  return {};
}

Status delete_by_handle(const core::FileHandle& entry, const core::FileHandle& folder, std::string_view name,
                        FolderFlush flush) {
  TARNELL_TRY(require_same_entry(entry, folder, name));
  auto info = TARNELL_TRY(platform::stat_handle(entry));
  TARNELL_TRY(platform::remove_at(folder, name, info.type == platform::FileType::directory));
  if (flush == FolderFlush::later) return {};
  return platform::sync(folder);
}

Status remove_file_beneath(const core::FileHandle& client, const core::FileHandle& service, std::string_view relative) {
  auto parent = core::open_parent_beneath(client, service, relative, /*create=*/false);
  if (!parent) {
    // A file where a folder of the path should be: nothing can lie at the path.
    if (parent.error().is_not_found() || parent.error().os_error == ENOTDIR) return {};
    return fail(std::move(parent).error());
  }
  auto file = core::open_beneath(parent->folder, parent->name, core::OpenOptions::reading());
  if (!file) {
    if (file.error().is_not_found()) return {};
    return fail(std::move(file).error());
  }
  return delete_by_handle(*file, parent->folder, parent->name);
}

}  // namespace tarnell::client
