// The kinds of streaming failures and their codes.

#include "streaming/stream_errors.hpp"

#include <array>
#include <string>

namespace tarnell::streaming {
// Codes carry this prefix so that no service code can be taken for a streaming kind.
constexpr std::string_view kPrefix = "stream:";

namespace {

constexpr std::array<std::pair<StreamFailure, std::string_view>, 6> kNames = {{
    {StreamFailure::Configuration, "configuration"},
    {StreamFailure::Identity, "identity"},
    {StreamFailure::DeviceLimit, "device_limit"},
    {StreamFailure::InvitationExpired, "invitation_expired"},
    {StreamFailure::RequestExpired, "request_expired"},
    {StreamFailure::HostFailed, "host_failed"},
}};

}  // namespace

std::string_view stream_failure_name(StreamFailure kind) {
  for (const auto& [k, name] : kNames)
    if (k == kind) return name;
  return "network";
}

Error stream_error(std::string_view text, StreamFailure kind) {
  return Error(std::string(text), std::string(kPrefix) + std::string(stream_failure_name(kind)));
}

std::optional<StreamFailure> stream_failure_of(const Error& error) {
  if (!error.code || !error.code->starts_with(kPrefix)) return std::nullopt;
  const std::string_view name = std::string_view(*error.code).substr(kPrefix.size());
  for (const auto& [k, n] : kNames)
    if (n == name) return k;
  return std::nullopt;
}

}  // namespace tarnell::streaming

namespace tarnell::streaming {
Error with_stream_failure(Error error, StreamFailure kind) {
  if (!error.code) error.code = std::string(kPrefix) + std::string(stream_failure_name(kind));
  return error;
}
}  // namespace tarnell::streaming
