// The host credential record, its checks and its protected file.

#include "streaming/stream_credential.hpp"
#include "streaming/stream_errors.hpp"

#include <span>
#include <system_error>

#include "core/paths.hpp"
#include "platform/protected_storage.hpp"
#include "support/ascii.hpp"
#include "support/hex.hpp"
#include "support/json_writer.hpp"
#include "support/secret.hpp"

namespace tarnell::streaming {
namespace {

// The first line of the digest of a credential file: 13 ASCII characters and a line feed.
constexpr std::string_view kDigestLabel = "zep-stream-v1\n";
// The label ends in a line feed, which keeps it apart from the address appended after it. Changing
// the label changes both the file name and the entropy, so credential files already written would
// no longer be found.
static_assert(kDigestLabel.size() == 14);

bool is_hex_char(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

void wipe_whole(std::string& secret) {
  // Growing to the full capacity does not reallocate, so the overwrite also reaches bytes a longer
  // earlier value left behind the current end.
  secret.resize(secret.capacity());
  wipe_memory(secret.data(), secret.size());
  secret.clear();
}

// The id stays, and so do the map's keys until the final clear, because only the token and the
// device keys are secret. The destructor and both assignments come through here.
void Credential::wipe() {
  wipe_whole(token);
  for (auto& [device, key] : deviceKeys) wipe_whole(key);
  deviceKeys.clear();
}

Credential& Credential::operator=(const Credential& other) {
  // Without this check a self-assignment would wipe the very record it is about to copy.
  if (this == &other) return *this;
  wipe();
  id = other.id;
  token = other.token;
  deviceKeys = other.deviceKeys;
  return *this;
}

Credential& Credential::operator=(Credential&& other) noexcept {
  if (this == &other) return *this;
  // The old secrets are overwritten first, since assigning to the strings and the map may free
  // their buffers with the text still inside.
  wipe();
  id = std::move(other.id);
  token = std::move(other.token);
  deviceKeys = std::move(other.deviceKeys);
  return *this;
}

// Either letter case passes and comes back unchanged, so two spellings of one id still differ
// until normalize_stream_id is applied.
Result<std::string> check_stream_id(std::string_view id) {
  if (id.size() != 32) return fail(std::string(kBadStreamId));
  for (char c : id)
    if (!is_hex_char(c)) return fail(std::string(kBadStreamId));
  return std::string(id);
}

Result<std::string> normalize_stream_id(std::string_view id) { return ascii_lower(TARNELL_TRY(check_stream_id(id))); }

// Ids may be in either case here, but keys must already be lowercase. An empty map passes, and the
// number of entries is left to the caller.
bool check_device_keys(const DeviceKeys& keys) {
  for (const auto& [device, key] : keys)
    if (!check_stream_id(device) || !is_lower_hex(key, 64)) return false;
  return true;
}

Result<Credential> read_stream_credential(std::string_view text) { return json::parse<Credential>(text); }

std::string write_stream_credential(const Credential& credential) { return json::to_text(credential); }

CredentialFile stream_credential_file(std::string_view service) {
  std::string line(kDigestLabel);
  line += service;
  CredentialFile file;
  // The address is hashed exactly as spelled, so another spelling of it leads to another file and
  // other entropy.
  file.digest = sha256(line);
  const std::string prefix = "zep-stream-";
  const std::string suffix = ".bin";
  // Only the first 8 of the 32 digest bytes go into the name, as 16 hex digits, giving 11 + 16 + 4
  // = 31 characters. The whole digest serves as entropy.
  file.name = prefix + to_hex(std::span<const std::uint8_t>(file.digest.data(), 8)) + suffix;
  return file;
}

namespace {

// The checks of a stored record: ids in lower case from here on.
Status check_loaded(Credential& credential) {
  credential.id = TARNELL_TRY(normalize_stream_id(credential.id));
  if (!is_lower_hex(credential.token, 64)) return fail(stream_error(kBadStoredToken, StreamFailure::Identity));
  if (credential.deviceKeys.size() > kMaxDeviceKeys || !check_device_keys(credential.deviceKeys))
    return fail(stream_error(kBadDeviceKeys, StreamFailure::Identity));
  // The map is rebuilt because its keys cannot be changed in place. Ids that differ only in case
  // fall into one slot and the later one in byte order wins: a key under "AB..." is replaced by
  // the one under "ab...".
  DeviceKeys lowered;
  for (auto& [device, key] : credential.deviceKeys) {
    auto id = TARNELL_TRY(normalize_stream_id(device));
    auto& slot = lowered[id];
    wipe_whole(slot);
    slot = std::move(key);
  }
  // The map assignment below releases the old strings without overwriting them, so whatever the
  // moves left behind is wiped first.
  for (auto& [device, key] : credential.deviceKeys) wipe_whole(key);
  credential.deviceKeys = std::move(lowered);
  return {};
}

Result<std::optional<Credential>> load_file(const std::filesystem::path& path, const CredentialFile& file) {
  std::error_code ec;
  // The link itself is examined, so a link whose target is gone does not count as a missing file
  // and goes on to the read.
  const auto st = std::filesystem::symlink_status(path, ec);
  if (ec || st.type() == std::filesystem::file_type::not_found) return std::optional<Credential>();
  auto blob = TARNELL_TRY(core::read_file_limited(path, kCredentialFileCap));
  auto opened = platform::unprotect_bytes(blob, file.digest);
  // Wiped before the result is looked at, so the success and failure paths are both covered; the
  // plain text below follows the same order.
  wipe_secret(blob);
  if (!opened) return fail(Error::wrap(std::string(kProtectedStorageError), std::move(opened).error()));
  std::string plain = std::move(*opened);
  auto credential = read_stream_credential(plain);
  wipe_whole(plain);
  if (!credential) return fail(std::move(credential).error());
  TARNELL_TRY(check_loaded(*credential));
  return std::optional<Credential>(std::move(*credential));
}

}  // namespace

Result<LoadedCredential> load_stream_credential(const std::filesystem::path& data_folder, std::string_view service) {
  LoadedCredential loaded;
  // The name and digest are filled in even when no credential exists, so a first registration
  // knows where to save.
  loaded.file = stream_credential_file(service);
  const auto path = TARNELL_TRY(core::safe_join(data_folder, loaded.file.name));
  auto credential = load_file(path, loaded.file);
  // The player or a supporter must be able to find the file that stops streaming.
  if (!credential) return fail(core::with_file_path(std::move(credential).error(), path));
  loaded.credential = std::move(*credential);
  return loaded;
}

Status write_stream_credential_file(const std::filesystem::path& data_folder, const CredentialFile& file,
                                    const Credential& credential) {
  std::string plain = write_stream_credential(credential);
  auto blob = platform::protect_bytes(plain, file.digest);
  // The serialized token and keys are no longer needed once protection has been tried, whether or
  // not it succeeded.
  wipe_whole(plain);
  if (!blob) return fail(Error::wrap(std::string(kProtectedStorageError), std::move(blob).error()));
  return core::write_file_atomically(data_folder, file.name, *blob);
}

void remove_stream_credential_file(const std::filesystem::path& data_folder, const CredentialFile& file) {
  auto path = core::safe_join(data_folder, file.name);
  if (!path) return;
  // With an error code the removal reports failure here instead of throwing, and a file that is
  // already gone is no failure.
  std::error_code ec;
  std::filesystem::remove(*path, ec);
}

}  // namespace tarnell::streaming
