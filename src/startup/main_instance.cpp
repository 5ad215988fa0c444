#include "startup/main_instance.hpp"

#include "core/paths.hpp"
#include "support/sha256.hpp"

namespace tarnell::startup {

std::string show_event_name(const platform::FileInfo& data_folder) {
  return std::string(kShowEventPrefix) +
         sha256_hex(std::to_string(data_folder.device) + ":" + std::to_string(data_folder.inode));
}

bool InstanceRecord::test_show_event() {
  std::lock_guard lock(mu);
  return instance && instance->show_event.consume();
}

void InstanceRecord::close() {
  std::optional<Instance> taken;
  {
    std::lock_guard lock(mu);
    taken.swap(instance);
  }
  if (taken) {
    taken->show_event.close();
    taken->lock.release();
  }
}

namespace {

Claim claim(const std::filesystem::path& data_folder, bool hand_over) {
  auto folder = platform::runtime_folder();
  if (!folder) return ClaimFailed{std::string(kShowEventFailedText)};

  // The folder is opened once: its identity names the event, and the lock file is opened beneath
  // that very folder, so however the path is spelt, one folder has one lock and one event.
  auto lock_path = core::safe_join(data_folder, kInstanceLockFile);
  if (!lock_path) return ClaimFailed{lock_path.error().message};
  const ClaimFailed no_lock_file{std::string(kLockFileFailedText)};
  auto data = platform::open_path_without_links(data_folder, platform::OpenOptions::folder());
  if (!data) return no_lock_file;
  auto identity = platform::stat_handle(*data);
  if (!identity) return no_lock_file;
  std::filesystem::path event_path = *folder / show_event_name(*identity);

  auto file = platform::open_at(*data, kInstanceLockFile, platform::OpenOptions::writing());
  if (!file) return no_lock_file;
  auto attempt = platform::try_instance_lock(std::move(*file));
  if (!attempt) return ClaimFailed{attempt.error().message};
  if (attempt->outcome == platform::LockOutcome::held_elsewhere) {
    if (!hand_over) return HeldElsewhere{};
    // The running launcher brings its window forward; nobody listening is its own affair.
    (void)platform::signal_show_event(event_path);
    return HandedOver{};
  }
  auto event = platform::create_show_event(event_path);
  if (!event && event.error().has_code(platform::kShowEventInUseCode)) {
    if (!hand_over) return HeldElsewhere{};
    // Another launcher of this very folder still listens: its lock file was replaced under it.
    // It has the window, so it is asked to show it.
    (void)platform::signal_show_event(event_path);
    return HandedOver{};
  }
  if (!event) return ClaimFailed{std::string(kShowEventFailedText)};
  return Instance{std::move(attempt->lock), std::move(*event)};
}

}  // namespace

Claim claim_single_instance(const std::filesystem::path& data_folder) { return claim(data_folder, true); }
Claim try_claim_single_instance(const std::filesystem::path& data_folder) { return claim(data_folder, false); }

}  // namespace tarnell::startup
