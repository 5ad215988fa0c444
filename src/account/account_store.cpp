/*
 * Keeps the signed-in session in a protected file per site address and in a locked slot in memory.
 * The address's digest serves twice: its start names the file and the whole of it is the entropy
 * for sealing. The store, restore, end and clear functions take the slot's lock first and hold it
 * through the file work, so file and slot change as one step; a get() meanwhile waits for the
 * disk.
 */
#include "account/account_store.hpp"

#include <system_error>

#include "core/net.hpp"
#include "core/paths.hpp"
#include "platform/protected_storage.hpp"
#include "support/hex.hpp"
#include "support/secret.hpp"

namespace tarnell::account {

Sha256Digest sha256_bytes(std::string_view bytes) { return sha256(bytes); }

Result<std::string> crypt_protected_data(std::string_view bytes, std::span<const std::uint8_t, 32> entropy,
                                         ProtectMode mode) {
  auto result = mode == ProtectMode::Protect ? platform::protect_bytes(bytes, entropy)
                                             : platform::unprotect_bytes(bytes, entropy);
  if (!result) return fail(Error::wrap(std::string(kProtectedStorageError), std::move(result).error()));
  return result;
}

// Eight bytes give 16 hex characters: a digest starting 01 ab gives "session-01ab…".
std::string master_session_file_name(const Sha256Digest& site_digest) {
  return "session-" + to_hex(std::span<const std::uint8_t>(site_digest.data(), 8)) + ".bin";
}

namespace {

constexpr std::uint64_t kSessionFileCap = 65'536;

// Looks at the entry itself without following a symbolic link, so a dangling link counts as
// existing. An error while looking counts as absent.
bool entry_exists(const std::filesystem::path& path) {
  std::error_code ec;
  auto st = std::filesystem::symlink_status(path, ec);
  return !ec && st.type() != std::filesystem::file_type::not_found;
}

}  // namespace

Result<MasterSessionFile> master_session_file(const std::filesystem::path& data_folder, std::string_view site_address) {
  TARNELL_TRY(core::require_account_site_url(site_address));
  MasterSessionFile file;
  // The text is hashed as given, without normalizing: the same address with a trailing slash leads
  // to another file and another entropy.
  file.digest = sha256_bytes(site_address);
  file.folder = TARNELL_TRY(core::require_absolute_folder(data_folder));
  file.name = master_session_file_name(file.digest);
  return file;
}

Status save_master_session(const std::filesystem::path& data_folder, std::string_view site_address,
                           std::string_view session) {
  auto file = TARNELL_TRY(master_session_file(data_folder, site_address));
  // Checked before sealing, so a malformed session never replaces a good file.
  if (!is_lower_hex(session, 64)) return fail("Неверная сессия");
  auto blob = TARNELL_TRY(crypt_protected_data(session, file.digest, ProtectMode::Protect));
  return core::write_file_atomically(file.folder, file.name, blob);
}

Result<std::optional<std::string>> load_master_session(const std::filesystem::path& data_folder,
                                                       std::string_view site_address) {
  auto file = TARNELL_TRY(master_session_file(data_folder, site_address));
  const auto path = TARNELL_TRY(core::safe_join(file.folder, file.name));
  // A missing file is the normal signed-out case and gives an empty optional, not an error.
  if (!entry_exists(path)) return std::optional<std::string>();
  auto blob = TARNELL_TRY(core::read_file_limited(path, kSessionFileCap));
  // The entropy must equal the one used when saving, so a file sealed for one address does not
  // open under another.
  auto plain = TARNELL_TRY(crypt_protected_data(blob, file.digest, ProtectMode::Unprotect));
  // Unsealed text must have the form that saving demands; anything else is wiped before the error
  // is returned.
  if (!is_lower_hex(plain, 64)) {
    wipe_secret(plain);
    return fail("Неверная сохранённая сессия");
  }
  return std::optional<std::string>(std::move(plain));
}

Status remove_if_exists(const std::filesystem::path& base, std::string_view name) {
  const auto path = TARNELL_TRY(core::safe_join(base, name));
  if (!entry_exists(path)) return {};
  std::error_code ec;
  // remove() gives false without an error code when the file vanished after the check above; that
  // counts as success.
  if (!std::filesystem::remove(path, ec) && ec) return fail_os(ec.value());
  return {};
}

std::optional<std::string> MasterSessionSlot::get() const {
  std::lock_guard lock(mutex_);
  return token_;
}

// The old token is wiped before the assignment, which could otherwise release its buffer with the
// characters still in it.
void MasterSessionSlot::set(std::string token) {
  std::lock_guard lock(mutex_);
  wipe_locked();
  token_ = std::move(token);
}

void MasterSessionSlot::clear() {
  std::lock_guard lock(mutex_);
  wipe_locked();
}

// The caller must already hold mutex_. It is not recursive, so code holding it uses this function
// and not clear() or set().
void MasterSessionSlot::wipe_locked() {
  if (token_) wipe_secret(*token_);
  token_.reset();
}

namespace {

void remove_session_file(const std::filesystem::path& data_folder, std::string_view site_address) {
  auto file = master_session_file(data_folder, site_address);
  if (file) (void)remove_if_exists(file->folder, file->name);
}

}  // namespace

Status store_master_session(MasterSessionSlot& slot, const std::filesystem::path& data_folder,
                            std::string_view site_address, std::string_view session) {
  std::lock_guard lock(slot.mutex_);
  // Saving comes first: on failure the macro returns here, before the slot is touched.
  TARNELL_TRY(save_master_session(data_folder, site_address, session));
  slot.wipe_locked();
  slot.token_ = std::string(session);
  return {};
}

Result<bool> restore_master_session(MasterSessionSlot& slot, const std::filesystem::path& data_folder,
                                    std::string_view site_address) {
  std::lock_guard lock(slot.mutex_);
  auto loaded = TARNELL_TRY(load_master_session(data_folder, site_address));
  // Without a stored file the slot keeps what it held; it is not emptied.
  if (!loaded) return false;
  slot.wipe_locked();
  slot.token_ = std::move(*loaded);
  return true;
}

bool end_master_session(MasterSessionSlot& slot, const std::filesystem::path& data_folder,
                        std::string_view site_address, std::string_view ended) {
  std::lock_guard lock(slot.mutex_);
  // The comparison must precede the removal. The file name depends on the site alone, so when
  // session B has replaced A, a late end of A would otherwise delete B's file.
  if (!slot.token_ || !constant_time_equal(*slot.token_, ended)) return false;
  remove_session_file(data_folder, site_address);
  slot.wipe_locked();
  return true;
}

// Unlike end_master_session, compares nothing, so it also removes a stored file when the slot is
// empty.
void clear_master_session(MasterSessionSlot& slot, const std::filesystem::path& data_folder,
                          std::string_view site_address) {
  std::lock_guard lock(slot.mutex_);
  remove_session_file(data_folder, site_address);
  slot.wipe_locked();
}

}  // namespace tarnell::account
