// Approving, rejecting and revoking phones, with the order of requests and credential writes
// that keeps a key only for a phone the coordinator accepted.

#include "streaming/stream_decisions.hpp"
#include "streaming/stream_errors.hpp"

namespace tarnell::streaming {

Task<Status> decide_stream_device(StreamContext& context, const CancellationToken& cancel_ref, std::string device,
                                  Decision decision) {
  CancellationToken cancel = cancel_ref;
  if (!context.credential) co_return fail(std::string(kConnectFirst));
  const char* list_name = decision == Decision::Revoke ? "devices" : "pendingdevices";
  const auto list = context.hostState.is_object() ? context.hostState.find(list_name) : context.hostState.end();
  if (!context.hostState.is_object() || list == context.hostState.end() || !list->is_array())
    co_return fail(std::string(kDeviceNotFound));
  const json::Value* element = nullptr;
  for (const auto& candidate : *list) {
    if (!candidate.is_object()) continue;
    const auto id = candidate.find("id");
    if (id != candidate.end() && id->is_string() && id->get_ref<const std::string&>() == device) {
      element = &candidate;
      break;
    }
  }
  // A waiting phone that is no longer listed: its request ended at the coordinator.
  if (element == nullptr)
    co_return fail(decision == Decision::Revoke ? Error(std::string(kDeviceNotFound))
                                                : stream_error(kDeviceNotFound, StreamFailure::RequestExpired));
  auto host = check_stream_id(context.credential->id);
  if (!host) co_return fail(std::move(host).error());
  auto checked_device = check_stream_id(device);
  if (!checked_device) co_return fail(std::move(checked_device).error());
  std::string path = "v1/hosts/" + *host + "/devices/" + *checked_device;
  if (decision != Decision::Revoke) path += "/decision";
  // Stored keys are filed under the id in lower case.
  const std::string key_id = *normalize_stream_id(device);

  Credential copy = *context.credential;
  if (decision == Decision::Approve) {
    if (!context.invitation) co_return fail(stream_error(kLinkExpired, StreamFailure::InvitationExpired));
    auto verified = verify_pairing_proof(*context.invitation, *element);
    if (!verified) co_return fail(std::string(kProofRefused));
    auto key = derive_device_key(*context.invitation, verified->binding);
    if (!key) co_return fail(stream_error(kBadPairingKey, StreamFailure::HostFailed));
    if (copy.deviceKeys.size() >= kMaxDeviceKeys && !copy.deviceKeys.contains(key_id)) {
      wipe_whole(*key);
      co_return fail(stream_error(kDeviceLimit, StreamFailure::DeviceLimit));
    }
    auto& slot = copy.deviceKeys[key_id];
    wipe_whole(slot);
    slot = std::move(*key);
  }
  if (decision == Decision::Revoke) {
    auto stored = copy.deviceKeys.find(key_id);
    if (stored != copy.deviceKeys.end()) {
      wipe_whole(stored->second);
      copy.deviceKeys.erase(stored);
      // The key leaves this PC before the coordinator is told, so a failed request still
      // leaves the phone without a key here.
      auto saved = save_stream_credential(context, copy);
      if (!saved) co_return fail(std::move(saved).error());
    }
  }

  std::optional<json::Value> body;
  Method method = Method::Delete;
  if (decision != Decision::Revoke) {
    body = json::Value{{"approve", decision == Decision::Approve}};
    method = Method::Post;
  }
  auto sent = co_await coordinator_request(context, cancel, method, path, std::move(body));
  if (!sent) co_return fail(std::move(sent).error());

  if (decision == Decision::Approve) {
    context.invitation.reset();
    context.invitationView = nullptr;
    auto saved = save_stream_credential(context, std::move(copy));
    if (!saved) co_return fail(std::move(saved).error());
  }
  co_return co_await refresh_stream_state(context, cancel);
}

}  // namespace tarnell::streaming
