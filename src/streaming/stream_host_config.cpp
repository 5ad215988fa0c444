// Writing the stream host's configuration line.

#include "streaming/stream_host_config.hpp"
#include "streaming/stream_errors.hpp"

#include "support/hex.hpp"
#include "support/json_writer.hpp"
#include "support/unicode.hpp"

namespace tarnell::streaming {

// Builds the one JSON line that starts the stream host and sends it down the host's standard
// input. Checks run before any text is built, so a missing credential, a bad token or a bad path
// costs nothing to undo. The members are appended to a plain string, which then moves into a
// HostConfigLine that wipes itself. Sending closes the pipe, so each pipe carries one
// configuration.
Result<HostConfigLine> write_host_config(const StreamContext& context, std::uint32_t pid, std::string_view executable,
                                         std::string_view stream_token, std::string_view wine_program) {
  if (!context.credential) return fail(stream_error(kNotConfigured, StreamFailure::HostFailed));
  if (pid == 0) return fail(std::string(kGameNotRunning));
  const Credential& credential = *context.credential;
  if (credential.deviceKeys.empty()) return fail(stream_error(kPairAgain, StreamFailure::HostFailed));
  if (!is_lower_hex(stream_token, 64)) return fail(stream_error(kBadStreamToken, StreamFailure::HostFailed));
  if (!is_valid_utf8(executable) || !is_valid_utf8(wine_program))
    return fail(stream_error(kBadPathText, StreamFailure::HostFailed));
  // The stream host takes ids only in lower case; a record from an older file may still hold
  // another spelling.
  auto host_id = TARNELL_TRY(normalize_stream_id(credential.id));

  std::string line;
  // Room is reserved because a growing string would leave unwiped copies of the token and keys in
  // freed memory. Paths count double since escaping turns one backslash into two; a 64-character
  // key with quotes, colon and comma takes 68 of the 110 bytes per device.
  line.reserve(512 + 110 * credential.deviceKeys.size() + (executable.size() + wine_program.size()) * 2);
  line += "{\"service\":";
  json::append_string(line, context.service.href());
  line += ",\"hostId\":";
  json::append_string(line, host_id);
  line += ",\"token\":";
  json::append_string(line, credential.token);
  line += ",\"pid\":";
  line += std::to_string(pid);
  line += ",\"executable\":";
  json::append_string(line, executable);
  if (!wine_program.empty()) {
    line += ",\"wineProgram\":";
    json::append_string(line, wine_program);
  }
  line += ",\"streamToken\":";
  json::append_string(line, stream_token);
  line += ",\"pairedDeviceKeys\":{";
  bool first = true;
  for (const auto& [device, key] : credential.deviceKeys) {
    auto device_id = normalize_stream_id(device);
    if (!device_id) {
      // The line is still a plain string that already holds both tokens, so this early return must
      // wipe it by hand.
      wipe_whole(line);
      return fail(stream_error(kBadDeviceKeys, StreamFailure::HostFailed));
    }
    if (!first) line += ',';
    first = false;
    json::append_string(line, *device_id);
    line += ':';
    json::append_string(line, key);
  }
  line += "}}";
  HostConfigLine result(std::move(line));
  // The size excludes the line feed added on sending: 16,384 bytes pass, 16,385 are refused, and
  // the destructor wipes either way.
  if (result.text().size() > kHostConfigLimit)
    return fail(stream_error(kHostConfigTooLarge, StreamFailure::HostFailed));
  return result;
}

Status send_host_config(platform::PipeEnd& host_stdin, const HostConfigLine& line) {
  if (!host_stdin.is_open()) return fail(stream_error(kNoConfigChannel, StreamFailure::HostFailed));
  std::string bytes;
  bytes.reserve(line.text().size() + 1);
  bytes.append(line.text()).append(1, '\n');
  auto written = host_stdin.write_all(bytes);
  // Wiped and closed before the result is returned, so a failed write also leaves no copy and no
  // open pipe.
  wipe_whole(bytes);
  host_stdin.close();
  return written;
}

Result<std::string> require_game_stream_token(std::optional<std::string> token) {
  if (!token) return fail(stream_error(kRestartGame, StreamFailure::HostFailed));
  return std::move(*token);
}

}  // namespace tarnell::streaming
