#include "startup/main_instance.hpp"

#include "core/paths.hpp"
#include "support/sha256.hpp"
#include "support/unicode.hpp"

namespace tarnell::startup {

std::string show_event_name(const std::filesystem::path& data_folder) {
  std::string text = to_valid_utf8(data_folder.native());
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return std::string(kShowEventPrefix) + sha256_hex(text);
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

Claim claim_single_instance(const std::filesystem::path& data_folder) {
  auto folder = platform::runtime_folder();
  if (!folder) return ClaimFailed{std::string(kShowEventFailedText)};
  std::filesystem::path event_path = *folder / show_event_name(data_folder);

  auto lock_path = core::safe_join(data_folder, kInstanceLockFile);
  if (!lock_path) return ClaimFailed{lock_path.error().message};
  auto attempt = platform::try_instance_lock(*lock_path);
  if (!attempt) return ClaimFailed{attempt.error().message};
  if (attempt->outcome == platform::LockOutcome::held_elsewhere) {
    // The running launcher brings its window forward; nobody listening is its own affair.
    (void)platform::signal_show_event(event_path);
    return HandedOver{};
  }
  auto event = platform::create_show_event(event_path);
  if (!event && event.error().has_code(platform::kShowEventInUseCode)) {
    // Another launcher listens under this name: its data folder differs from ours only in letter
    // case, which counts as the same folder.
    (void)platform::signal_show_event(event_path);
    return HandedOver{};
  }
  if (!event) return ClaimFailed{std::string(kShowEventFailedText)};
  return Instance{std::move(attempt->lock), std::move(*event)};
}

}  // namespace tarnell::startup
