#pragma once
// What kind of failure a streaming error is, carried as the error's code from where the error
// is made, so that the stream page can name it without reading the error's text.

#include <optional>
#include <string_view>

#include "support/error.hpp"

namespace tarnell::streaming {

enum class StreamFailure {
  Configuration,      // the stream settings of this launcher cannot be used
  Identity,           // this PC's registration: the permit, the credential, its stored file
  DeviceLimit,        // no further phone may be paired
  InvitationExpired,  // the pairing code is gone
  RequestExpired,     // the phone's request is no longer waiting
  HostFailed,         // the stream host could not be started or stopped
};

// An error with its fixed text and the code of its kind.
Error stream_error(std::string_view text, StreamFailure kind);
// The kind an error was made with; none for any other error.
std::optional<StreamFailure> stream_failure_of(const Error& error);
// The page's name of a kind: "configuration", "identity", "device_limit", "invitation_expired",
// "request_expired", "host_failed".
std::string_view stream_failure_name(StreamFailure kind);

}  // namespace tarnell::streaming

namespace tarnell::streaming {
// The error with the code of `kind` when it carries no code of its own (a code that other rules
// read, such as a service code, is kept).
Error with_stream_failure(Error error, StreamFailure kind);
}  // namespace tarnell::streaming
