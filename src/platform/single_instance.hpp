#pragma once
// One desktop launcher per data folder: an exclusive lock on a file of the data folder, and the
// show event through which a second start asks the running one to bring its window forward.
//
// The show event is a datagram socket in the user's runtime folder. The running launcher binds it
// after it holds the lock; a second start, finding the lock taken, sends one datagram to it and
// ends. Only datagrams sent by a process of the same user count. A socket whose path is longer
// than a socket address holds is reached through its folder, so any runtime folder will do.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "platform/files.hpp"
#include "support/error.hpp"

namespace tarnell::platform {

// The exclusive lock of the running launcher on its lock file. The file is opened for reading and
// writing, created when absent, never truncated, written or deleted; its contents mean nothing.
class InstanceLock {
 public:
  InstanceLock() = default;
  ~InstanceLock() { release(); }
  InstanceLock(InstanceLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  InstanceLock& operator=(InstanceLock&& o) noexcept {
    if (this != &o) {
      release();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  bool held() const { return fd_ >= 0; }
  // Closes the file, which gives the claim up.
  void release();

 private:
  friend Result<struct LockAttempt> try_instance_lock(FileHandle file);
  int fd_ = -1;
};

enum class LockOutcome { acquired, held_elsewhere };

struct LockAttempt {
  LockOutcome outcome = LockOutcome::held_elsewhere;
  InstanceLock lock;  // held when `outcome` is acquired
};

// Opens `path` and tries the exclusive lock without waiting. Another holder gives held_elsewhere;
// a failure to open the file or any other refusal of the lock is an error (errno in os_error).
Result<LockAttempt> try_instance_lock(const std::filesystem::path& path);
// The same on a lock file already opened for reading and writing; the lock takes the handle.
Result<LockAttempt> try_instance_lock(FileHandle file);

// The receiving end of the show event.
class ShowEvent {
 public:
  ShowEvent() = default;
  ~ShowEvent() { close(); }
  ShowEvent(ShowEvent&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}
  ShowEvent& operator=(ShowEvent&& o) noexcept {
    if (this != &o) {
      close();
      fd_ = std::exchange(o.fd_, -1);
      path_ = std::move(o.path_);
    }
    return *this;
  }
  ShowEvent(const ShowEvent&) = delete;
  ShowEvent& operator=(const ShowEvent&) = delete;

  bool open() const { return fd_ >= 0; }
  const std::filesystem::path& path() const { return path_; }

  // Takes every signal waiting without blocking; true when at least one came from this user.
  // Several signals since the last test count as one.
  bool consume();

  // Closes the socket and removes its name.
  void close();

 private:
  friend Result<ShowEvent> create_show_event(const std::filesystem::path& path);
  int fd_ = -1;
  std::filesystem::path path_;
};

// The user's runtime folder: $XDG_RUNTIME_DIR when it is an absolute folder owned by this user and
// closed to others; else a folder "tarnell-<uid>" of our own in the temporary folder, created 0700
// and checked the same way.
Result<std::filesystem::path> runtime_folder();

inline constexpr std::string_view kShowEventInUseText = "Событие лаунчера занято другим лаунчером";
inline constexpr std::string_view kShowEventInUseCode = "showEventInUse";

// Binds the show event under `path`, replacing a name left by an earlier run (only the lock holder
// calls this); a name that another process still listens on gives the error with code
// kShowEventInUseCode. The socket is readable and writable by its owner only.
Result<ShowEvent> create_show_event(const std::filesystem::path& path);

// Sends one signal to the show event at `path`; an error when nobody listens there.
Status signal_show_event(const std::filesystem::path& path);

}  // namespace tarnell::platform
