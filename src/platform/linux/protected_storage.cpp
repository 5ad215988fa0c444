#include "platform/protected_storage.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "support/random.hpp"

namespace tarnell::platform {
namespace {

constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
constexpr std::string_view kKeyFolder = "Tarnell";
constexpr std::string_view kKeyFile = "protected-storage.key";

using Key = std::array<std::uint8_t, kProtectedKeyBytes>;

// Wipes the key when it goes out of scope.
struct KeyHolder {
  Key bytes{};
  ~KeyHolder() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

Error storage_error(std::string text) { return Error(std::move(text)); }

Result<std::filesystem::path> data_home() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/')
    return std::filesystem::path(xdg);
  const char* home = std::getenv("HOME");
  std::string home_text = home != nullptr ? home : "";
  if (home_text.empty() || home_text[0] != '/') {
    // Fall back to the account database when the environment names no home.
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::array<char, 4096> buffer{};
    if (getpwuid_r(geteuid(), &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr || found->pw_dir[0] != '/')
      return fail("Не найдена домашняя папка пользователя");
    home_text = found->pw_dir;
  }
  return std::filesystem::path(home_text) / ".local" / "share";
}

Status ensure_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  if (std::filesystem::is_directory(folder, ec)) return {};
  // Created for the user alone, parents included.
  std::filesystem::path current;
  for (const auto& part : folder) {
    current /= part;
    if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST)
      return fail_os(errno, "Не удалось создать папку ключа");
  }
  if (!std::filesystem::is_directory(folder, ec)) return fail_os(ENOTDIR, "Не удалось создать папку ключа");
  return {};
}

// Reads the key file; a missing file is the not-found error.
Status read_key(const std::filesystem::path& path, Key& out) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return fail_os(errno, "Не удалось открыть ключ хранилища");
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail_os(errno, "Не удалось открыть ключ хранилища");
  // The key must be a plain file of the user alone, readable by nobody else.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0 || st.st_size != static_cast<off_t>(out.size()))
    return fail(storage_error("Ключ хранилища повреждён или доступен другим"));
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::read(fd.get(), out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_os(errno, "Не удалось прочитать ключ хранилища");
    if (n == 0) return fail(storage_error("Ключ хранилища повреждён или доступен другим"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Status write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_os(errno, "Не удалось записать ключ хранилища");
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// Creates the key file once: a fresh key is written to a private temporary sibling and moved
// into place without replacing, so two processes that race agree on one key.
Status create_key(const std::filesystem::path& path) {
  TARNELL_TRY(ensure_folder(path.parent_path()));
  std::filesystem::path temp = path;
  temp += "." + random_hex_token() + ".tmp";
  KeyHolder fresh;
  random_bytes(fresh.bytes);
  {
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return fail_os(errno, "Не удалось создать ключ хранилища");
    auto written = write_all(fd.get(), fresh.bytes.data(), fresh.bytes.size());
    if (written && ::fsync(fd.get()) != 0) written = fail_os(errno, "Не удалось записать ключ хранилища");
    if (!written) {
      ::unlink(temp.c_str());
      return written;
    }
  }
  int rc = ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
  int err = errno;
  if (rc != 0 && err == EINVAL) {
    // A file system without no-replace renames: a hard link refuses an existing name too.
    rc = ::link(temp.c_str(), path.c_str());
    err = errno;
    ::unlink(temp.c_str());
  } else if (rc != 0) {
    ::unlink(temp.c_str());
  }
  if (rc != 0 && err != EEXIST) return fail_os(err, "Не удалось создать ключ хранилища");
  Fd dir(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return {};
}

Status load_key(bool create, Key& out) {
  auto path = TARNELL_TRY(protected_storage_key_path());
  auto loaded = read_key(path, out);
  if (loaded || !create || !loaded.error().is_not_found()) return loaded;
  TARNELL_TRY(create_key(path));
  return read_key(path, out);
}

struct CipherDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter>;

Error crypto_error() { return Error("Ошибка шифрования защищённого хранилища"); }

}  // namespace

Result<std::filesystem::path> protected_storage_key_path() {
  auto home = TARNELL_TRY(data_home());
  return home / kKeyFolder / kKeyFile;
}

Result<std::string> protect_bytes(std::string_view plain, std::span<const std::uint8_t> entropy) {
  if (plain.size() > static_cast<std::size_t>(INT32_MAX) - 64 ||
      entropy.size() > static_cast<std::size_t>(INT32_MAX))
    return fail(crypto_error());
  KeyHolder key;
  TARNELL_TRY(load_key(true, key.bytes));

  std::string blob(1 + kNonceBytes + plain.size() + kTagBytes, '\0');
  auto* out = reinterpret_cast<unsigned char*>(blob.data());
  out[0] = kProtectedBlobVersion;
  random_bytes({out + 1, kNonceBytes});

  Cipher ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), out + 1) != 1)
    return fail(crypto_error());
  // The version byte and the caller's entropy are authenticated with the ciphertext.
  if (EVP_EncryptUpdate(ctx.get(), nullptr, &len, out, 1) != 1) return fail(crypto_error());
  if (!entropy.empty() &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, entropy.data(), static_cast<int>(entropy.size())) != 1)
    return fail(crypto_error());
  unsigned char* body = out + 1 + kNonceBytes;
  if (!plain.empty() &&
      EVP_EncryptUpdate(ctx.get(), body, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1)
    return fail(crypto_error());
  if (EVP_EncryptFinal_ex(ctx.get(), body + plain.size(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, body + plain.size()) != 1)
    return fail(crypto_error());
  return blob;
}

Result<std::string> unprotect_bytes(std::string_view blob, std::span<const std::uint8_t> entropy) {
  if (blob.size() < 1 + kNonceBytes + kTagBytes ||
      static_cast<std::uint8_t>(blob[0]) != kProtectedBlobVersion ||
      blob.size() > static_cast<std::size_t>(INT32_MAX) ||
      entropy.size() > static_cast<std::size_t>(INT32_MAX))
    return fail("Неверный формат защищённых данных");
  KeyHolder key;
  TARNELL_TRY(load_key(false, key.bytes));

  const auto* in = reinterpret_cast<const unsigned char*>(blob.data());
  const std::size_t body_size = blob.size() - 1 - kNonceBytes - kTagBytes;
  std::array<unsigned char, kTagBytes> tag{};
  std::copy_n(in + 1 + kNonceBytes + body_size, kTagBytes, tag.begin());

  std::string plain(body_size, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  Cipher ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), in + 1) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, in, 1) == 1;
  if (ok && !entropy.empty())
    ok = EVP_DecryptUpdate(ctx.get(), nullptr, &len, entropy.data(), static_cast<int>(entropy.size())) == 1;
  if (ok && body_size > 0)
    ok = EVP_DecryptUpdate(ctx.get(), out, &len, in + 1 + kNonceBytes, static_cast<int>(body_size)) == 1;
  if (ok) ok = EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) == 1;
  // The tag check happens here: any changed byte, entropy or key ends in a refusal.
  if (ok) ok = EVP_DecryptFinal_ex(ctx.get(), out + body_size, &len) == 1;
  if (!ok) {
    wipe_secret(plain);
    return fail("Защищённые данные не открываются этим ключом");
  }
  return plain;
}

void wipe_secret(std::string& secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

}  // namespace tarnell::platform
