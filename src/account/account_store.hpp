#pragma once
// The master-account session store: the signed-in session kept between runs, one protected file
// per account site address in the data folder, and the protected-storage and digest helpers that
// other subsystems use for their own secrets.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "support/error.hpp"
#include "support/sha256.hpp"

namespace tarnell::account {

// The text of every protected-storage failure.
inline constexpr std::string_view kProtectedStorageError =
    "Не удалось открыть защищённое хранилище";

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

}  // namespace tarnell::account
