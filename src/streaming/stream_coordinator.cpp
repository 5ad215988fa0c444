// The stream context, the coordinator request primitive, registration, pairing invitations
// and the refresh of the host state.

#include "streaming/stream_coordinator.hpp"
#include "streaming/stream_errors.hpp"

#include "core/paths.hpp"
#include "platform/system_info.hpp"
#include "support/random.hpp"
#include "support/hex.hpp"
#include "support/rfc3339.hpp"
#include "support/secret.hpp"
#include "support/unicode.hpp"

namespace tarnell::streaming {
namespace {

constexpr std::string_view kStatusCode = "zepStreamHttp";

bool is_digits(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// A list of the host-state answer: an array of at most 8 objects.
bool is_device_list(const json::Value& answer, std::string_view name) {
  const auto it = answer.find(name);
  // A missing list is refused like a malformed one; an empty array passes.
  if (it == answer.end() || !it->is_array() || it->size() > kMaxListedDevices) return false;
  for (const auto& element : *it)
    if (!element.is_object()) return false;
  return true;
}

// Ids of listed devices in lower case, as the launcher keeps them: the page sends them back
// in decisions and the stored device keys are filed under them.
void lower_listed_ids(json::Value& list) {
  for (auto& element : list) {
    auto id = element.find("id");
    if (id == element.end() || !id->is_string()) continue;
    auto lowered = normalize_stream_id(id->get_ref<const std::string&>());
    // An id that cannot be normalized stays as it came, and the element is kept.
    if (lowered) *id = std::move(*lowered);
  }
}

// Wipes every string of a JSON value (a body or answer that carried a secret).
void wipe_json_strings(json::Value& value) {
  // Strings are overwritten in place through a reference, and arrays and objects are walked
  // recursively. Call it before the value is moved away or destroyed.
  if (value.is_string()) {
    wipe_whole(value.get_ref<std::string&>());
  } else if (value.is_structured()) {
    for (auto& element : value) wipe_json_strings(element);
  }
}

}  // namespace

json::Value initial_host_state() {
  // Both lists exist from the start, so readers find empty arrays instead of missing fields.
  return json::Value{{"pendingdevices", json::Value::array()}, {"devices", json::Value::array()}};
}

json::Value initial_runtime() { return json::Value{{"online", false}, {"name", ""}, {"session", nullptr}}; }

// Packs an HTTP status into a general error under kStatusCode; from_error uses that code to get
// the number back, for example 401.
Error CoordinatorStatus::to_error() const {
  Error e(text(), std::string(kStatusCode));
  e.http_status = status;
  return e;
}

std::optional<CoordinatorStatus> CoordinatorStatus::from_error(const Error& e) {
  // An error without this code, such as a failed connection or an unreadable reply, carries no
  // coordinator status, so it cannot be mistaken for a 401.
  if (!e.has_code(kStatusCode)) return std::nullopt;
  return CoordinatorStatus{static_cast<std::uint16_t>(e.http_status)};
}

Result<Url> check_stream_service(std::string_view stream_url) {
  auto url = TARNELL_TRY(core::require_https_url(stream_url));
  if (url.query() || url.path() != "/") return fail(stream_error(kBadServiceAddress, StreamFailure::Configuration));
  // The same local addresses as the stream host: 127.0.0.1 and [::1], not a name.
  if (url.scheme() != "https" && url.host() != "127.0.0.1" && url.host() != "[::1]")
    return fail(stream_error(kBadServiceAddress, StreamFailure::Configuration));
  return url;
}

Result<StreamContext> load_stream_context(std::string_view stream_url, const std::filesystem::path& data_folder) {
  StreamContext context;
  // The address is checked first because the credential is looked up by its parsed form. Any
  // failing step returns its error, and no half-filled context gets out.
  context.service = TARNELL_TRY(check_stream_service(stream_url));
  context.dataFolder = data_folder;
  auto loaded = TARNELL_TRY(load_stream_credential(data_folder, context.service.href()));
  context.credentialFile = std::move(loaded.file);
  context.credential = std::move(loaded.credential);
  context.client = TARNELL_TRY(core::build_http_client());
  context.hostState = initial_host_state();
  context.runtime = initial_runtime();
  context.invitationView = nullptr;
  return context;
}

// Forgets the registration and everything that depended on it, but keeps the service, the client
// and the file locations, so the same context can register again.
void reset_stream_context(StreamContext& context) {
  remove_stream_credential_file(context.dataFolder, context.credentialFile);
  context.credential.reset();
  context.invitation.reset();
  context.hostState = initial_host_state();
  context.runtime = initial_runtime();
  context.invitationView = nullptr;
}

Task<Result<json::Value>> coordinator_request(const StreamContext& context, const CancellationToken& cancel_ref,
                                              Method method, std::string path, std::optional<json::Value> body) {
  // Everything the request needs is copied before the first suspension.
  CancellationToken cancel = cancel_ref;
  core::ApiClient client = context.client;
  auto target = context.service.resolve(path);
  if (!target) co_return fail(std::move(target).error());
  std::string bearer;
  // Set up before the token is copied in, so every way out of the coroutine wipes the copy.
  ScopedWipe wipe_bearer{bearer};
  // Without a credential the request carries no bearer, as in registration, where the permit in
  // the body takes its place.
  if (context.credential) bearer = context.credential->token;
  core::RequestOptions options;
  options.time_limit = kCoordinatorTimeLimit;
  if (method == Method::Delete) options.method = "DELETE";
  if (body) {
    // The body is serialized before the next line wipes its strings; the serialized copy is wiped
    // after the request.
    options.body = core::RequestOptions::Body{"application/json", body->dump()};
    wipe_json_strings(*body);  // the registration body holds the permit
  } else if (method == Method::Post) {
    options.method = "POST";
  }
  std::optional<std::string_view> bearer_view;
  // The view points into `bearer`, which must stay unchanged until the request has finished.
  if (!bearer.empty()) bearer_view = bearer;
  const std::string url = target->href();

  // Shared because the sink is moved into the request while this coroutine still reads the buffer
  // afterwards.
  auto received = std::make_shared<std::string>();
  core::BodySink sink;
  sink.on_head = [](std::uint16_t, std::optional<std::uint64_t> length) -> tarnell::Status {
    // Refuses an oversized reply by its declared length before any of it is stored. A reply of
    // exactly the cap passes.
    if (length && *length > kCoordinatorReplyCap) return fail(std::string(kReplyTooLarge));
    return {};
  };
  sink.on_chunk = [received](std::string_view chunk) -> tarnell::Status {
    // The running total is checked as well, since the length may be absent.
    if (received->size() + chunk.size() > kCoordinatorReplyCap) return fail(std::string(kReplyTooLarge));
    received->append(chunk);
    return {};
  };
  auto status =
      co_await core::stream_api_request(client, url, std::nullopt, bearer_view, cancel, std::move(sink), options);
  // Comes before the status checks so that a failed request wipes its body too.
  if (options.body) wipe_whole(options.body->bytes);
  if (!status) co_return fail(std::move(status).error());
  // A reply outside 200 to 299 becomes a coordinator status error and its body is dropped; only
  // the others are parsed.
  if (*status < 200 || *status > 299) co_return fail(CoordinatorStatus{*status}.to_error());
  co_return core::parse_json_reply(*received);
}

Status save_stream_credential(StreamContext& context, Credential credential) {
  // The file is written first: if that fails, the context keeps the credential it had, and memory
  // does not get ahead of the disk.
  TARNELL_TRY(write_stream_credential_file(context.dataFolder, context.credentialFile, credential));
  context.credential = std::move(credential);
  return {};
}

std::string stream_host_name() {
  std::string name = platform::machine_name();
  // The name is sent inside JSON, which must be UTF-8, so an empty or malformed machine name is
  // replaced by a fixed one.
  if (name.empty() || !is_valid_utf8(name)) return "Tarnell";
  return name;
}

Task<Status> register_stream_host(StreamContext& context, const CancellationToken& cancel,
                                  std::string_view permit_view) {
  // A host that already has a credential succeeds without a request, and its permit is not even
  // looked at.
  if (context.credential) co_return tarnell::Status{};
  if (permit_view.empty()) co_return fail(stream_error(kPermitRequired, StreamFailure::Identity));
  json::Value body{{"name", stream_host_name()}, {"permit", std::string(permit_view)}};
  auto answer = co_await coordinator_request(context, cancel, Method::Post, "v1/hosts", std::move(body));
  if (!answer) co_return fail(std::move(answer).error());
  // The credential reader takes text, so the secret exists twice for a moment. Both copies are
  // wiped before the result is checked, which covers a failed read as well.
  std::string text = answer->dump();
  wipe_json_strings(*answer);
  auto credential = read_stream_credential(text);
  wipe_whole(text);
  if (!credential) co_return fail(std::move(credential).error());
  auto id = normalize_stream_id(credential->id);
  if (!id) co_return fail(std::move(id).error());
  credential->id = std::move(*id);
  // From here on each part of the answer must pass its check before anything is stored; a refused
  // answer leaves the context unregistered.
  if (!is_lower_hex(credential->token, 64)) co_return fail(stream_error(kBadToken, StreamFailure::Identity));
  if (credential->deviceKeys.size() > kMaxDeviceKeys || !check_device_keys(credential->deviceKeys))
    co_return fail(stream_error(kBadDeviceKeys, StreamFailure::Identity));
  // The map is rebuilt because its keys cannot be changed in place. Lower-case ids are needed for
  // the lookup in refresh_stream_state, which compares them with lowered listed ids.
  DeviceKeys keys = std::move(credential->deviceKeys);
  credential->deviceKeys.clear();
  for (auto& [device, key] : keys) credential->deviceKeys[*normalize_stream_id(device)] = std::move(key);
  co_return save_stream_credential(context, std::move(*credential));
}

// Asks the coordinator for a pairing code and adds a key made here. The result is kept twice:
// `invitation` for checking proofs and `invitationView` for display.
Task<Status> create_pairing_invitation(StreamContext& context, const CancellationToken& cancel) {
  if (!context.credential) co_return fail(std::string(kNotConfigured));
  // The id becomes part of the request path, so it is checked before use.
  auto host = check_stream_id(context.credential->id);
  if (!host) co_return fail(std::move(host).error());
  json::Value body{{"authenticated", true}};
  auto answer =
      co_await coordinator_request(context, cancel, Method::Post, "v1/hosts/" + *host + "/pairings", std::move(body));
  if (!answer) co_return fail(std::move(answer).error());
  if (!answer->is_object()) co_return fail(std::string(kBadCode));
  const auto code = answer->find("code");
  // Exactly nine ASCII digits, kept as text so that leading zeros survive: "012345678" passes,
  // "12345678" does not.
  if (code == answer->end() || !code->is_string() || !is_digits(code->get_ref<const std::string&>(), 9))
    co_return fail(std::string(kBadCode));
  (*answer)["expiresAt"] = format_rfc3339(utc_now().plus_seconds(120));
  PairingInvitation invitation;
  // The deadline uses the steady clock, which changes to the system time do not move; the view's
  // "expiresAt" is wall-clock time for the reader.
  invitation.deadline = std::chrono::steady_clock::now() + kInvitationLifetime;
  invitation.code = code->get<std::string>();
  // The key is made after the request has returned, so this exchange does not carry it to the
  // coordinator.
  invitation.key = random_hex_secret();
  (*answer)["key"] = invitation.key;
  // Replaces an earlier invitation, so later proofs are checked against the new code and key only.
  context.invitation = std::move(invitation);
  context.invitationView = std::move(*answer);
  co_return tarnell::Status{};
}

// Fetches the host's lists and runtime, marks each device as verified or not from local knowledge,
// then drops an expired invitation. An early error return skips the expiry checks, which then wait
// for the next successful refresh.
Task<Status> refresh_stream_state(StreamContext& context, const CancellationToken& cancel) {
  if (context.credential) {
    auto host = check_stream_id(context.credential->id);
    if (!host) co_return fail(std::move(host).error());
    const std::string base = "v1/hosts/" + *host;
    auto answer = co_await coordinator_request(context, cancel, Method::Get, base, std::nullopt);
    if (!answer) {
      const auto status = CoordinatorStatus::from_error(answer.error());
      // A 401 means the coordinator does not accept the stored token, so the registration is
      // dropped and register_stream_host can run again. Other failures keep it. The caller gets
      // the error either way.
      if (status && status->status == 401) reset_stream_context(context);
      co_return fail(std::move(answer).error());
    }
    // Checked as a whole before it is stored, so a malformed answer leaves the previous state in
    // place.
    if (!answer->is_object() || !is_device_list(*answer, "pendingdevices") || !is_device_list(*answer, "devices"))
      co_return fail(std::string(kBadDeviceList));
    lower_listed_ids((*answer)["pendingdevices"]);
    lower_listed_ids((*answer)["devices"]);
    context.hostState = std::move(*answer);
    auto runtime = co_await coordinator_request(context, cancel, Method::Get, base + "/runtime", std::nullopt);
    // A failed runtime request is not an error of the refresh: the last known runtime stays, and a
    // 401 here resets nothing.
    if (runtime) context.runtime = std::move(*runtime);

    auto& pending = context.hostState["pendingdevices"];
    for (auto& element : pending) {
      std::optional<VerifiedPairing> verified;
      // Without an invitation held here no pending device can be verified. Both branches write
      // both fields, so values that came with the answer do not survive.
      if (context.invitation) verified = verify_pairing_proof(*context.invitation, element);
      if (verified) {
        element["confirmation"] = verified->confirmation;
        element["verified"] = true;
      } else {
        element["confirmation"] = nullptr;
        element["verified"] = false;
      }
    }
    // Once a device is pending the code is no longer shown, but the invitation stays, because
    // later refreshes need its key to check the proof again.
    if (!pending.empty()) context.invitationView = nullptr;
    for (auto& element : context.hostState["devices"]) {
      const auto id = element.find("id");
      // A device counts as verified only when this launcher holds a key under its id; being listed
      // by the coordinator is not enough.
      const bool known = id != element.end() && id->is_string() &&
                         context.credential->deviceKeys.contains(id->get_ref<const std::string&>());
      element["verified"] = known;
    }
  } else {
    // With no registration there is nothing to ask, so the runtime goes back to offline.
    context.runtime = initial_runtime();
  }
  if (context.invitationView.is_object()) {
    const auto expires = context.invitationView.find("expiresAt");
    if (expires != context.invitationView.end() && expires->is_string()) {
      auto at = parse_rfc3339(expires->get_ref<const std::string&>());
      // Hides the view only. Text that does not parse as a time leaves it to the deadline check
      // below.
      if (at && utc_now() >= *at) context.invitationView = nullptr;
    }
  }
  // The steady deadline ends the invitation itself, key included, so a proof that arrives later is
  // not accepted.
  if (context.invitation && std::chrono::steady_clock::now() >= context.invitation->deadline) {
    context.invitation.reset();
    context.invitationView = nullptr;
  }
  co_return tarnell::Status{};
}

}  // namespace tarnell::streaming
