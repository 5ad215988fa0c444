#include "client/updater_lock.hpp"

#include <cerrno>

#include "support/hex.hpp"

namespace tarnell::client {

// Takes the lock on an opened "update.lock"; the only place an UpdateLock is made.
struct UpdateLockTaker {
  static Result<UpdateLock> take(std::shared_ptr<const ServiceFolder> folder, core::FileHandle file,
                                 UpdateLockMode mode) {
    auto kind = mode == UpdateLockMode::shared ? platform::LockKind::shared : platform::LockKind::exclusive;
    auto locked = platform::lock_file(file, kind, /*wait=*/false);
    if (!locked) {
      if (locked.error().os_error != EAGAIN) return fail(std::move(locked).error());
      Error busy("Папка клиента занята другой операцией");
      busy.os_error = EAGAIN;
      return fail(std::move(busy));
    }
    return UpdateLock(std::move(folder), std::move(file), mode);
  }
};

namespace {

namespace fs = std::filesystem;

struct LockFile {
  std::shared_ptr<const ServiceFolder> folder;
  core::FileHandle file;
};

// Opens "update.lock" for taking a lock: the shared way needs what is there and reads it; the
// exclusive way creates the path, ".tarnell" and the file, and opens it for writing.
Result<LockFile> open_update_lock_file(const fs::path& client_root, bool shared) {
  auto folder = TARNELL_TRY(open_client_service_folder(client_root, /*create=*/!shared));
  if (!folder) return fail(shared ? "Нет служебной папки клиента" : "Не удалось открыть папку обновления");
  auto options = shared ? core::OpenOptions::reading() : core::OpenOptions::writing();
  auto file = TARNELL_TRY(core::open_beneath(folder->service, kUpdateLockFile, options));
  return LockFile{std::make_shared<const ServiceFolder>(std::move(*folder)), std::move(file)};
}

Result<UpdateLock> take(LockFile opened, UpdateLockMode mode) {
  return UpdateLockTaker::take(std::move(opened.folder), std::move(opened.file), mode);
}

}  // namespace

Result<UpdateLock> lock_client_update_shared(const fs::path& client_root) {
  auto opened = open_update_lock_file(client_root, /*shared=*/true);
  if (!opened) opened = open_update_lock_file(client_root, /*shared=*/false);
  if (!opened) return fail(std::move(opened).error());
  return take(std::move(*opened), UpdateLockMode::shared);
}

Result<UpdateLock> lock_client_update_exclusive(const fs::path& client_root) {
  auto opened = TARNELL_TRY(open_update_lock_file(client_root, /*shared=*/false));
  return take(std::move(opened), UpdateLockMode::exclusive);
}

Result<UpdateLock> exchange_for_exclusive(UpdateLock held) {
  std::shared_ptr<const ServiceFolder> folder = held.shared_folder();
  // The held lock ends with its file first: two openings of the lock file in one process are
  // two holders, and the second would never get the file alone.
  { const UpdateLock released = std::move(held); }
  const core::OpenOptions options{.read = true, .write = true};  // no creation: the file is there
  auto file = TARNELL_TRY(core::open_beneath(folder->service, kUpdateLockFile, options));
  return UpdateLockTaker::take(std::move(folder), std::move(file), UpdateLockMode::exclusive);
}

Result<UpdateLock> guard_launch_against_update(const fs::path& client_root) {
  auto lock = lock_client_update_shared(client_root);
  if (!lock) return fail(Error::wrap("Дождитесь завершения обновления клиента", std::move(lock).error()));
  if (TARNELL_TRY(transaction_journal_exists(lock->service()))) return fail("Предыдущая транзакция не восстановлена");
  return lock;
}

Status make_crash_context_folder(const UpdateLock& lock, std::string_view id) {
  if (!is_lower_hex(id, 32)) return fail("Некорректный контекст диагностики");
  TARNELL_TRY(check_service_folder_in_place(lock.folder()));
  core::OpenOptions options = core::OpenOptions::folder();
  options.create = true;
  auto reports = TARNELL_TRY(core::open_beneath(lock.service(), kCrashReportsFolder, options));
  TARNELL_TRY(core::open_beneath(reports, id, options));
  return {};
}

}  // namespace tarnell::client
