/*
 * Uses two files to keep one running instance per user: a lock file held through flock, and a Unix
 * datagram socket on which a running instance hears that it was signalled. The instance that gets
 * the lock can bind the socket with create_show_event and poll it with consume(); another process
 * reaches it with signal_show_event on the same path. runtime_folder gives a folder private to the
 * user. Failures that come from a system call carry its errno in the returned error.
 */
#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tarnell::platform {

namespace {

Error os_failure(std::string text, int err) {
  Error e(std::move(text));
  e.os_error = err;
  return e;
}

// A folder only this user can enter, owned by this user, and not a link.
Status check_private_folder(const std::filesystem::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return fail(os_failure("Нет папки времени выполнения", errno));
  // The mask 077 covers every group and other bit: mode 0700 passes, while 0750 leaves 050 and is
  // refused. Because lstat does not follow links, a link fails the folder test.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return fail("Папка времени выполнения открыта другим пользователям");
  return {};
}

// The socket address of a path. A Unix socket address holds at most 107 bytes of path, so a
// longer one (a long runtime folder) is reached through its folder opened here:
// "/proc/self/fd/<n>/<name>" names the same entry and always fits.
class SocketAddress {
 public:
  // Any early return leaves len_ at 0, which valid() reports, so callers must ask it before using
  // the address. In the long form the object must outlive the call that uses the address, since
  // the path leads through folder_.
  explicit SocketAddress(const std::filesystem::path& path) {
    std::memset(&addr_, 0, sizeof addr_);
    addr_.sun_family = AF_UNIX;
    std::string text = path.native();
    if (text.size() >= sizeof addr_.sun_path) {
      std::string name = path.filename().native();
      folder_ = ::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (folder_ < 0 || name.empty()) return;
      text = "/proc/self/fd/" + std::to_string(folder_) + "/" + name;
      if (text.size() >= sizeof addr_.sun_path) return;
    }
    if (text.empty()) return;
    std::memcpy(addr_.sun_path, text.data(), text.size());
    // The extra byte counts the terminating zero, which the memset already put there; the size
    // checks above keep room for it.
    len_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + text.size() + 1);
  }
  ~SocketAddress() {
    if (folder_ >= 0) ::close(folder_);
  }
  SocketAddress(const SocketAddress&) = delete;
  SocketAddress& operator=(const SocketAddress&) = delete;

  bool valid() const { return len_ > 0; }
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&addr_); }
  socklen_t size() const { return len_; }

 private:
  sockaddr_un addr_;
  socklen_t len_ = 0;
  int folder_ = -1;
};

}  // namespace

void InstanceLock::release() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

Result<LockAttempt> try_instance_lock(const std::filesystem::path& path) {
  // With O_CLOEXEC, programs started from here do not inherit the descriptor; an inherited one
  // would keep the lock held after release().
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(os_failure("Не удалось открыть файл блокировки лаунчера", errno));
  return try_instance_lock(FileHandle(fd));
}

// Takes over the descriptor: it ends up in the returned lock on success and is closed on every
// other path.
Result<LockAttempt> try_instance_lock(FileHandle file) {
  if (!file) return fail(os_failure("Не удалось открыть файл блокировки лаунчера", EBADF));
  int fd = file.release();
  LockAttempt attempt;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    attempt.outcome = LockOutcome::acquired;
    attempt.lock.fd_ = fd;
    return attempt;
  }
  int err = errno;
  ::close(fd);
  // A lock held elsewhere is an ordinary result, not an error: the attempt goes back without a
  // descriptor.
  if (err == EWOULDBLOCK) return attempt;
  return fail(os_failure("Не удалось заблокировать файл лаунчера", err));
}

// Empties the queue without blocking, so several waiting signals count as one: after three, this
// call returns true and the next returns false unless another has arrived.
bool ShowEvent::consume() {
  if (fd_ < 0) return false;
  bool signalled = false;
  for (;;) {
    char byte[16];
    iovec io{byte, sizeof byte};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    // Built anew on each pass because recvmsg overwrites the control length with what it received.
    msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // nothing more waiting
    }
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
        ucred cred{};
        std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
        // A datagram from another user is taken off the queue but does not count.
        if (cred.uid == ::geteuid()) signalled = true;
      }
    }
  }
  return signalled;
}

void ShowEvent::close() {
  if (fd_ >= 0) {
    ::close(std::exchange(fd_, -1));
    // Closing a bound socket leaves its name in the file system, so it is removed separately.
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  path_.clear();
}

Result<std::filesystem::path> runtime_folder() {
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && xdg[0] == '/') {
    std::filesystem::path folder(xdg);
    if (check_private_folder(folder)) return folder;
  }
  std::error_code ec;
  auto base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  auto folder = base / ("tarnell-" + std::to_string(::geteuid()));
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(os_failure("Нет папки времени выполнения", errno));
  // Also needed when mkdir reported EEXIST, since another user may have made the folder first.
  TARNELL_TRY(check_private_folder(folder));
  return folder;
}

Result<ShowEvent> create_show_event(const std::filesystem::path& path) {
  SocketAddress addr(path);
  if (!addr.valid()) return fail("Слишком длинное имя события лаунчера");
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(os_failure("Не удалось создать событие лаунчера", errno));
  // Makes the kernel attach the sender's credentials, without which consume() ignores a datagram;
  // set before bind, so that no signal can arrive earlier.
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
  // A name left by a run that ended without removing it is replaced; one that a running launcher
  // still listens on (a data folder that differs only in letter case) is left alone.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
    int probe = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Connecting a datagram socket sends nothing, so the probe does not signal a running launcher;
    // a name whose socket is gone refuses the connection.
    bool listening = probe >= 0 && ::connect(probe, addr.get(), addr.size()) == 0;
    if (probe >= 0) ::close(probe);
    if (listening) {
      ::close(fd);
      return fail(Error(std::string(kShowEventInUseText), std::string(kShowEventInUseCode)));
    }
    ::unlink(path.c_str());
  }
  if (::bind(fd, addr.get(), addr.size()) != 0) {
    int err = errno;
    ::close(fd);
    return fail(os_failure("Не удалось создать событие лаунчера", err));
  }
  ::chmod(path.c_str(), 0600);
  ShowEvent event;
  event.fd_ = fd;
  event.path_ = path;
  return event;
}

Status signal_show_event(const std::filesystem::path& path) {
  SocketAddress addr(path);
  if (!addr.valid()) return fail("Слишком длинное имя события лаунчера");
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(os_failure("Не удалось подать сигнал лаунчеру", errno));
  const char byte = 1;
  // Fails at once if nobody listens or the receiver's queue is full, instead of waiting. The
  // byte's value is never looked at.
  ssize_t n = ::sendto(fd, &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL, addr.get(), addr.size());
  int err = errno;
  ::close(fd);
  if (n != 1) return fail(os_failure("Не удалось подать сигнал лаунчеру", err));
  return {};
}

}  // namespace tarnell::platform
