#pragma once
// The master-account session store: the signed-in session kept between runs, one protected file
// per account site address in the data folder, and the protected-storage and digest helpers that
// other subsystems use for their own secrets.

#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "support/error.hpp"
#include "support/sha256.hpp"

namespace tarnell::account {

// The text of every protected-storage failure.
inline constexpr std::string_view kProtectedStorageError = "Не удалось открыть защищённое хранилище";

enum class ProtectMode { Unprotect = 0, Protect = 1 };

// SHA-256 of a byte string.
Sha256Digest sha256_bytes(std::string_view bytes);

// Protects (seals for the current user) or unprotects bytes, with the 32-byte entropy bound to
// the result. Any failure is the one fixed text above; the underlying error is its cause.
Result<std::string> crypt_protected_data(std::string_view bytes, std::span<const std::uint8_t, 32> entropy,
                                         ProtectMode mode);

// Where the session of one account site lives.
struct MasterSessionFile {
  std::filesystem::path folder;  // the data folder
  std::string name;              // "session-" + 16 hex of the site digest + ".bin"
  Sha256Digest digest{};         // SHA-256 of the site address text exactly as configured
};

// "session-" + the first 16 lowercase hex characters of the digest + ".bin".
std::string master_session_file_name(const Sha256Digest& site_digest);

// The session file of one account site: the address must pass the account-site rule and the
// folder must be absolute without "..".
Result<MasterSessionFile> master_session_file(const std::filesystem::path& data_folder, std::string_view site_address);

// Stores the session (64 lowercase hex) protected for the current user.
Status save_master_session(const std::filesystem::path& data_folder, std::string_view site_address,
                           std::string_view session);

// The stored session, or none when there is no file.
Result<std::optional<std::string>> load_master_session(const std::filesystem::path& data_folder,
                                                       std::string_view site_address);

// Deletes base/name when it exists.
Status remove_if_exists(const std::filesystem::path& base, std::string_view name);

// The signed-in session in memory, behind its own lock; a replaced or cleared token is wiped.
// The operations below change the slot and the session file together under that lock, so a
// sign-in and the end of an older session cannot interleave.
class MasterSessionSlot {
 public:
  MasterSessionSlot() = default;
  ~MasterSessionSlot() { clear(); }
  MasterSessionSlot(const MasterSessionSlot&) = delete;
  MasterSessionSlot& operator=(const MasterSessionSlot&) = delete;

  // A copy of the session, none when nobody is signed in.
  std::optional<std::string> get() const;
  void set(std::string token);
  void clear();

 private:
  friend Status store_master_session(MasterSessionSlot&, const std::filesystem::path&, std::string_view,
                                     std::string_view);
  friend Result<bool> restore_master_session(MasterSessionSlot&, const std::filesystem::path&, std::string_view);
  friend bool end_master_session(MasterSessionSlot&, const std::filesystem::path&, std::string_view, std::string_view);
  friend void clear_master_session(MasterSessionSlot&, const std::filesystem::path&, std::string_view);
  void wipe_locked();

  mutable std::mutex mutex_;
  std::optional<std::string> token_;
};

// Sign-in: saves the session to the site's file, then puts it into the slot. When the save
// fails the slot keeps what it held and the error is returned.
Status store_master_session(MasterSessionSlot& slot, const std::filesystem::path& data_folder,
                            std::string_view site_address, std::string_view session);

// Start: loads the site's stored session into the slot. True when one was loaded; false when
// there is none; a damaged file is the load's error and leaves the slot and the file as they were.
Result<bool> restore_master_session(MasterSessionSlot& slot, const std::filesystem::path& data_folder,
                                    std::string_view site_address);

// The end of `ended`, the session whose call the site answered with 401: only when the slot
// still holds exactly that session (compared in constant time) is the slot emptied and the
// site's file removed, and the result is true. A late 401 of a session that a newer sign-in has
// already replaced, or of one already ended, changes nothing and gives false. A failure to
// remove the file is ignored: the session is forgotten in memory either way.
bool end_master_session(MasterSessionSlot& slot, const std::filesystem::path& data_folder,
                        std::string_view site_address, std::string_view ended);

// Sign-out: removes the site's file and empties the slot, whatever they held. Failures to name
// or remove the file are ignored.
void clear_master_session(MasterSessionSlot& slot, const std::filesystem::path& data_folder,
                          std::string_view site_address);

}  // namespace tarnell::account
