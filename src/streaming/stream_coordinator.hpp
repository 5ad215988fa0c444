#pragma once
// The launcher's client of the stream coordinator: the per-run stream context, the one request
// primitive with its limits, the host registration, the pairing invitation and the refresh of
// the host state that the stream page shows.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/net.hpp"
#include "streaming/stream_credential.hpp"
#include "streaming/stream_pairing_proof.hpp"
#include "support/async.hpp"
#include "support/error.hpp"
#include "support/json.hpp"
#include "support/url.hpp"

namespace tarnell::streaming {

inline constexpr std::string_view kBadServiceAddress = "Неверный адрес Zep Stream";
inline constexpr std::string_view kReplyTooLarge = "Слишком большой ответ Zep Stream";
inline constexpr std::string_view kBadCode = "Неверный код Zep Stream";
inline constexpr std::string_view kBadToken = "Некорректная сессия Zep Stream";
inline constexpr std::string_view kBadDeviceList = "Некорректный список устройств Zep Stream";
inline constexpr std::string_view kNotConfigured = "Не настроен Zep Stream";
inline constexpr std::string_view kPermitRequired = "Требуется допуск к регистрации Stream";
inline constexpr std::uint64_t kCoordinatorReplyCap = 131'072;
inline constexpr std::chrono::seconds kCoordinatorTimeLimit{10};
inline constexpr std::chrono::seconds kInvitationLifetime{120};
inline constexpr std::size_t kMaxListedDevices = 8;

// The streaming state of one launcher run; the session controller keeps it behind its lock.
struct StreamContext {
  Url service;  // the coordinator, path "/"
  std::filesystem::path dataFolder;
  core::ApiClient client;
  std::optional<Credential> credential;
  CredentialFile credentialFile;  // name and protection entropy of the credential file
  std::optional<PairingInvitation> invitation;
  json::Value hostState;       // {"pendingdevices": [...], "devices": [...]}
  json::Value runtime;         // the runtime answer, unread
  json::Value invitationView;  // the pairing answer with expiresAt and key, or null
};

json::Value initial_host_state();
json::Value initial_runtime();

// A coordinator answer outside 200..299: "Zep Stream HTTP <status>" (not the bare "HTTP 401"
// that the page reads as an expired sign-in).
struct CoordinatorStatus {
  std::uint16_t status = 0;
  std::string text() const { return "Zep Stream HTTP " + std::to_string(status); }
  std::string debug() const { return "CoordinatorStatus(" + std::to_string(status) + ")"; }
  Error to_error() const;
  static std::optional<CoordinatorStatus> from_error(const Error& e);
};

// The coordinator address rules: the https rule, no query, path "/", plain http only to
// 127.0.0.1 or [::1].
Result<Url> check_stream_service(std::string_view stream_url);

// Builds the context from the configured address and the data folder; loads the credential.
Result<StreamContext> load_stream_context(std::string_view stream_url, const std::filesystem::path& data_folder);

// Forgets the pairing of a context whose credential the coordinator refused: its credential
// file deleted and the context reset to not registered.
void reset_stream_context(StreamContext& context);

enum class Method { Get, Post, Delete };

// One coordinator request: the path resolved against the service, 10 seconds for the whole
// exchange, the host credential as bearer while there is one, the body as compact JSON, at
// most 131,072 bytes of answer; a 2xx answer must be one JSON document.
Task<Result<json::Value>> coordinator_request(const StreamContext& context, const CancellationToken& cancel,
                                              Method method, std::string path, std::optional<json::Value> body);

// Registers the PC (only while there is no credential) with the permit; saves the credential.
Task<Status> register_stream_host(StreamContext& context, const CancellationToken& cancel, std::string_view permit);

// Asks for a pairing code and makes the pairing key; replaces the invitation and its view.
Task<Status> create_pairing_invitation(StreamContext& context, const CancellationToken& cancel);

// Reads the host state and runtime and annotates the pending and paired devices.
Task<Status> refresh_stream_state(StreamContext& context, const CancellationToken& cancel);

// Writes the credential file with `credential`, then makes it the context's credential; on a
// failure the context keeps its old one.
Status save_stream_credential(StreamContext& context, Credential credential);

// The host name sent at registration: the machine's name (platform::machine_name) when there is
// one in valid UTF-8, else "Tarnell".
std::string stream_host_name();

}  // namespace tarnell::streaming
