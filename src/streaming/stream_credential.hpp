#pragma once
// The host credential of streaming: the host id and bearer token the coordinator gave this PC
// and the key of every approved phone, kept in one protected file bound to the coordinator address.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"
#include "support/json.hpp"
#include "support/sha256.hpp"

namespace tarnell::streaming {

inline constexpr std::string_view kBadStreamId = "Неверный идентификатор Zep Stream";
inline constexpr std::string_view kBadStoredToken = "Неверная сессия Zep Stream";
inline constexpr std::string_view kBadDeviceKeys = "Неверные ключи устройств Zep Stream";
inline constexpr std::string_view kProtectedStorageError = "Не удалось открыть защищённое хранилище";
inline constexpr std::size_t kMaxDeviceKeys = 8;
inline constexpr std::uint64_t kCredentialFileCap = 65'536;

// Overwrites the whole allocated buffer of a secret text, then empties it.
void wipe_whole(std::string& secret);

// Device id (32 hex, kept in lower case) to device key (64 lowercase hex).
using DeviceKeys = std::map<std::string, std::string>;

// The registration of this PC. The token and every device key are wiped whenever a copy of the
// record is released; the host id is not secret.
struct Credential {
  std::string id;
  std::string token;
  DeviceKeys deviceKeys;

  Credential() = default;
  Credential(const Credential&) = default;
  Credential(Credential&&) noexcept = default;
  Credential& operator=(const Credential& other);
  Credential& operator=(Credential&& other) noexcept;
  ~Credential() { wipe(); }
  void wipe();
};

// The id itself when it is exactly 32 characters 0-9, a-f, A-F; else kBadStreamId.
Result<std::string> check_stream_id(std::string_view id);
// The id checked and in lower case: the spelling that is stored, put into paths and handed to
// the stream host.
Result<std::string> normalize_stream_id(std::string_view id);
// True when every entry has a valid id and a key of 64 lowercase hex characters.
bool check_device_keys(const DeviceKeys& keys);

// The JSON shape of a credential (object in any order or array id, token, deviceKeys); the
// content is not judged here.
Result<Credential> read_stream_credential(std::string_view text);
// The compact object id, token, deviceKeys.
std::string write_stream_credential(const Credential& credential);

// Where the credential of one coordinator address lives.
struct CredentialFile {
  std::string name;       // "zep-stream-" + 16 lowercase hex of the digest + ".bin"
  Sha256Digest digest{};  // SHA-256 of the label line and the address: the protection entropy
};
CredentialFile stream_credential_file(std::string_view service);

struct LoadedCredential {
  CredentialFile file;
  std::optional<Credential> credential;  // none when there is no file
};

// Reads the credential file of `service` in the data folder. A missing file is no credential;
// a file that cannot be read, opened or that holds a bad record is an error that names the file.
Result<LoadedCredential> load_stream_credential(const std::filesystem::path& data_folder, std::string_view service);

// Protects the record and writes it through a temporary sibling; the old file stays on failure.
Status write_stream_credential_file(const std::filesystem::path& data_folder, const CredentialFile& file,
                                    const Credential& credential);

// Deletes the credential file; failures are ignored.
void remove_stream_credential_file(const std::filesystem::path& data_folder, const CredentialFile& file);

}  // namespace tarnell::streaming

template <>
struct tarnell::json::Record<tarnell::streaming::Credential> {
  static constexpr std::string_view name = "Credential";
  static constexpr bool strict = false;
  static constexpr auto members = std::tuple{json::required("id", &tarnell::streaming::Credential::id),
                                             json::required("token", &tarnell::streaming::Credential::token),
                                             json::member("deviceKeys", &tarnell::streaming::Credential::deviceKeys)};
};
