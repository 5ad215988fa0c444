#pragma once
// Protected storage: secrets kept on disk are sealed with a key that belongs to the current
// user, so a copied file is useless to another user or on another machine.
//
// Linux form: AES-256-GCM with a random 32-byte key held in a 0600 file of the user
// ($XDG_DATA_HOME/Tarnell/protected-storage.key, ~/.local/share when unset), created on first
// use. The caller's entropy is bound to the blob as associated data, so a blob opens only with
// the entropy it was sealed with. Blob layout: version byte (1), 12-byte nonce, ciphertext,
// 16-byte tag.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "support/error.hpp"
#include "support/secret.hpp"

namespace tarnell::platform {

inline constexpr std::uint8_t kProtectedBlobVersion = 1;
inline constexpr std::size_t kProtectedKeyBytes = 32;

// The key file of the current user (the folder is not created here).
Result<std::filesystem::path> protected_storage_key_path();

// Seals `plain` for the current user; the key file is created when it does not exist yet.
Result<std::string> protect_bytes(std::string_view plain, std::span<const std::uint8_t> entropy);

// Opens a blob made by protect_bytes with the same user key and entropy. A missing key file,
// a changed byte, another entropy or another key all fail; nothing is created.
Result<std::string> unprotect_bytes(std::string_view blob, std::span<const std::uint8_t> entropy);

// Overwrites a buffer that held a secret.

}  // namespace tarnell::platform
