#pragma once
// The single-instance record of a desktop run: the locked "instance.lock" of the data folder and
// the show event through which a second start brings the running launcher's window forward.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "platform/files.hpp"
#include "platform/single_instance.hpp"
#include "support/error.hpp"

namespace tarnell::startup {

inline constexpr std::string_view kInstanceLockFile = "instance.lock";
inline constexpr std::string_view kShowEventPrefix = "Tarnell.Native.Show.";
inline constexpr std::string_view kShowEventFailedText = "Не удалось создать событие лаунчера";
inline constexpr std::string_view kLockFileFailedText = "Не удалось открыть файл блокировки лаунчера";

// "Tarnell.Native.Show." and the SHA-256 of the data folder's identity (its device and inode
// numbers as "device:inode"), as 64 lowercase hexadecimal characters. Every spelling of one
// folder ("dd", "dd/", "./dd") names one event; folders whose names differ only in letter case
// are two folders here, each with its own event, unless the file system folds case.
std::string show_event_name(const platform::FileInfo& data_folder);

// Both handles of a running desktop launcher; closing them gives the claim up.
struct Instance {
  platform::InstanceLock lock;
  platform::ShowEvent show_event;
};

// Managed state of the shell: the record inside its lock, present from the start. Whoever takes it
// out owns both handles (the restart after a channel change closes them first).
struct InstanceRecord {
  std::mutex mu;
  std::optional<Instance> instance;

  // Tests the show event without waiting, under the lock; true when at least one signal came.
  bool test_show_event();
  // Takes the record out and closes both handles.
  void close();
};

// How a claim ended.
struct HandedOver {};  // another launcher holds the folder; it was signalled
struct ClaimFailed {
  std::string message;  // for standard error; the process still ends with 0
};
struct HeldElsewhere {};  // another launcher holds the folder; it was not signalled
using Claim = std::variant<Instance, HandedOver, ClaimFailed, HeldElsewhere>;

// Takes the folder's lock, or signals the launcher that holds it. The show event lives in the
// user's runtime folder under show_event_name. A folder that cannot be opened (missing, or with a
// link on its path) or whose lock file cannot be opened is a failure.
Claim claim_single_instance(const std::filesystem::path& data_folder);
// The same without the hand-over: a folder held by another launcher gives HeldElsewhere and the
// holder is not signalled (a launcher restarted by a channel change waits for its starter).
Claim try_claim_single_instance(const std::filesystem::path& data_folder);

}  // namespace tarnell::startup
