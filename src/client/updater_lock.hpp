#pragma once
// The update lock: a whole-file lock on ".tarnell/update.lock" that keeps updates, checks and
// game launches of one client folder apart, between tasks of one launcher and between launchers.

#include <filesystem>
#include <memory>
#include <string_view>

#include "client/updater_service.hpp"
#include "support/error.hpp"

namespace tarnell::client {

enum class UpdateLockMode { shared, exclusive };

// A held lock. The lock lives on the open file of `update.lock` (an open-file-description lock:
// a second opening in the same process is another holder, and a started program never gets the
// descriptor), so releasing the value ends it. The folder handles are shared with whoever
// works beneath them while the lock is held.
class UpdateLock {
 public:
  const ServiceFolder& folder() const { return *folder_; }
  const std::shared_ptr<const ServiceFolder>& shared_folder() const { return folder_; }
  const core::FileHandle& client() const { return folder_->client; }
  const core::FileHandle& service() const { return folder_->service; }
  UpdateLockMode mode() const { return mode_; }

 private:
  friend struct UpdateLockTaker;  // only a taken lock makes one
  UpdateLock(std::shared_ptr<const ServiceFolder> folder, core::FileHandle file, UpdateLockMode mode)
      : folder_(std::move(folder)), file_(std::move(file)), mode_(mode) {}

  std::shared_ptr<const ServiceFolder> folder_;
  core::FileHandle file_;
  UpdateLockMode mode_;
};

// Shared: any number of holders together, none beside an exclusive one. Opens the existing
// ".tarnell/update.lock" for reading or, when that fails for any reason, creates the folders
// and the file. A conflicting holder fails at once with "Папка клиента занята другой
// операцией" (os_error EAGAIN); nothing waits.
Result<UpdateLock> lock_client_update_shared(const std::filesystem::path& client_root);
// Exclusive: no other holder at all. Creates the missing folders of the path, ".tarnell" and
// "update.lock"; fails at once on any other holder.
Result<UpdateLock> lock_client_update_exclusive(const std::filesystem::path& client_root);

// Lets go of `held` and takes the exclusive lock on the same "update.lock", beneath the folder
// handles that `held` opened, without waiting: another holder, or a lock file that cannot be
// opened for writing, fails at once. Whatever was read under `held` may have changed between
// the two and must be read again.
Result<UpdateLock> exchange_for_exclusive(UpdateLock held);

// The shared lock that a game launch holds over its launch steps. An exclusive holder is
// "Дождитесь завершения обновления клиента" (the lock error as its cause); a replacement
// journal left by an interrupted update is "Предыдущая транзакция не восстановлена".
Result<UpdateLock> guard_launch_against_update(const std::filesystem::path& client_root);

// Makes ".tarnell/crash-reports/<id>" for the crash context of one launch (the id is 32
// lowercase hex characters, else "Некорректный контекст диагностики"). The lock's folders must
// still lie at the client path, since the game is given that path as text.
Status make_crash_context_folder(const UpdateLock& lock, std::string_view id);

}  // namespace tarnell::client
