/*
 * Encrypts and decrypts byte strings with AES-256-GCM under a key that is kept in a file of the
 * current user. protect_bytes makes that key on first use; unprotect_bytes only reads it, since a
 * new key could not open an existing blob. load_key joins the two halves, read_key with its checks
 * on the file and create_key with its move into place. A blob is one version byte, the nonce, the
 * ciphertext (as long as the plain text) and the tag, and both directions must feed the cipher the
 * version byte, then the entropy, then the body.
 */
#include "platform/protected_storage.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "platform/files.hpp"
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
  // OPENSSL_cleanse and not memset, because a compiler may drop a plain write to memory that is
  // about to go away.
  ~KeyHolder() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

Error storage_error(std::string text) { return Error(std::move(text)); }

// Only absolute paths are accepted: a relative XDG_DATA_HOME is passed over for HOME, and a
// relative or empty HOME for the account database. HOME=/home/u gives /home/u/.local/share.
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
    // pw_dir points into the local buffer, so the text is copied before the block ends.
    home_text = found->pw_dir;
  }
  return std::filesystem::path(home_text) / ".local" / "share";
}

Status ensure_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  // A folder that already exists is used as it is, with its permissions unchanged.
  if (std::filesystem::is_directory(folder, ec)) return {};
  // Created for the user alone, parents included.
  std::filesystem::path current;
  // Goes down from the root one part at a time, so only the parts created here get the owner-only
  // mode. If another process makes the same folder in between, create_directory reports no error.
  for (const auto& part : folder) {
    current /= part;
    if (std::filesystem::is_directory(current, ec)) continue;
    std::filesystem::create_directory(current, ec);
    if (ec) return fail_os(ec.value(), "Не удалось создать папку ключа");
    std::filesystem::permissions(current, std::filesystem::perms::owner_all, ec);
  }
  return {};
}

Error damaged_key() { return storage_error("Ключ хранилища повреждён или доступен другим"); }

// Reads the key file; a missing file is the not-found error.
Status read_key(const std::filesystem::path& path, Key& out) {
  FileHandle file = TARNELL_TRY(open_path(path, OpenOptions::reading()));
  // Asks about the open handle and not the path, so the checks and the read below concern the same
  // file.
  FileInfo info = TARNELL_TRY(stat_handle(file));
  // The key must be a plain file of the user alone, readable by nobody else.
  if (info.type != FileType::regular || info.links != 1 || info.owner != ::geteuid() || (info.mode & 077) != 0 ||
      info.size != out.size())
    return fail(damaged_key());
  std::size_t done = 0;
  // A read may return fewer bytes than asked for. 0 before the key is full means the file became
  // shorter after its size was checked.
  while (done < out.size()) {
    std::size_t n =
        TARNELL_TRY(read_some(file, std::span<char>(reinterpret_cast<char*>(out.data()) + done, out.size() - done)));
    if (n == 0) return fail(damaged_key());
    done += n;
  }
  return {};
}

// Creates the key file once: a fresh key is written to a private temporary sibling and moved
// into place without replacing, so two processes that race agree on one key.
Status create_key(const std::filesystem::path& path) {
  const std::filesystem::path folder_path = path.parent_path();
  TARNELL_TRY(ensure_folder(folder_path));
  // The temporary file, the rename and the removals all go through this one folder handle.
  FileHandle folder = TARNELL_TRY(open_path(folder_path, OpenOptions::folder()));
  const std::string key_name = path.filename().string();
  const std::string temp_name = key_name + "." + random_hex_token() + ".tmp";
  KeyHolder fresh;
  random_bytes(fresh.bytes);
  {
    FileHandle temp = TARNELL_TRY(open_at(folder, temp_name, OpenOptions::new_file()));
    Status written =
        write_all(temp, std::string_view(reinterpret_cast<const char*>(fresh.bytes.data()), fresh.bytes.size()));
    // Synced before the rename, so the final name does not appear for a key whose bytes have not
    // been written out.
    if (written) written = sync(temp);
    if (!written) {
      (void)remove_at(folder, temp_name);
      return written;
    }
  }
  // If the name is already taken this fails with EEXIST, which is treated as success below: the
  // other key stays and the fresh one is dropped.
  Status moved = rename_at(folder, temp_name, folder, key_name, RenameMode::no_replace);
  if (!moved) {
    (void)remove_at(folder, temp_name);
    // Another process made the key first: use that one.
    if (moved.error().os_error != EEXIST) return moved;
  }
  (void)sync(folder);
  return {};
}

Status load_key(bool create, Key& out) {
  auto path = TARNELL_TRY(protected_storage_key_path());
  auto loaded = read_key(path, out);
  // Only a missing file leads to a new key. A damaged one is reported and left alone, because
  // replacing it would make every blob sealed under the old key unreadable.
  if (loaded || !create || !loaded.error().is_not_found()) return loaded;
  TARNELL_TRY(create_key(path));
  // Reads the file back instead of using the key just generated, since another process may have
  // put its own in place first.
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
  // OpenSSL takes lengths as int. The 64 spare bytes cover the 29 that a blob adds, so whatever is
  // sealed here stays under the size limit in unprotect_bytes.
  if (plain.size() > static_cast<std::size_t>(INT32_MAX) - 64 || entropy.size() > static_cast<std::size_t>(INT32_MAX))
    return fail(crypto_error());
  KeyHolder key;
  TARNELL_TRY(load_key(true, key.bytes));

  // For 5 plain bytes the blob has 34: the version at 0, the nonce at 1 to 12, the ciphertext at
  // 13 to 17 and the tag at 18 to 33.
  std::string blob(1 + kNonceBytes + plain.size() + kTagBytes, '\0');
  auto* out = reinterpret_cast<unsigned char*>(blob.data());
  out[0] = kProtectedBlobVersion;
  // Fresh for every call, because GCM loses its protection when a nonce repeats under the same
  // key.
  random_bytes({out + 1, kNonceBytes});

  Cipher ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The order matters: the cipher is chosen first, then the nonce length, and only then are the
  // key and nonce loaded.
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
  if (!plain.empty() && EVP_EncryptUpdate(ctx.get(), body, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                                          static_cast<int>(plain.size())) != 1)
    return fail(crypto_error());
  // GCM writes no bytes in the final step, but the tag can be fetched only after it. Empty plain
  // text still gets a tag, over the version byte and the entropy.
  if (EVP_EncryptFinal_ex(ctx.get(), body + plain.size(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, body + plain.size()) != 1)
    return fail(crypto_error());
  return blob;
}

Result<std::string> unprotect_bytes(std::string_view blob, std::span<const std::uint8_t> entropy) {
  // The smallest blob is 29 bytes, with an empty body. This test also keeps the subtraction for
  // body_size from wrapping below zero.
  if (blob.size() < 1 + kNonceBytes + kTagBytes || static_cast<std::uint8_t>(blob[0]) != kProtectedBlobVersion ||
      blob.size() > static_cast<std::size_t>(INT32_MAX) || entropy.size() > static_cast<std::size_t>(INT32_MAX))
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
  // The expected tag must be set before the final step, which compares it.
  if (ok) ok = EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) == 1;
  // The tag check happens here: any changed byte, entropy or key ends in a refusal.
  if (ok) ok = EVP_DecryptFinal_ex(ctx.get(), out + body_size, &len) == 1;
  if (!ok) {
    // The buffer may already hold decrypted bytes that failed the tag check, so they are wiped and
    // not returned.
    wipe_secret(plain);
    return fail("Защищённые данные не открываются этим ключом");
  }
  return plain;
}

}  // namespace tarnell::platform
