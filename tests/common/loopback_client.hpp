#pragma once
// A bare TCP client of a listener on 127.0.0.1, for tests that play a browser or a hostile peer
// byte by byte.

#include <cstdint>
#include <optional>
#include <string>

namespace tarnell::test {

// Connects to 127.0.0.1:port, sends `bytes` (then, when `end_sending`, shuts its sending side),
// and reads until the peer closes. Returns what was read, or none when the connection was
// refused or failed before anything was sent.
std::optional<std::string> loopback_exchange(std::uint16_t port, const std::string& bytes, bool end_sending = false);

// True when nothing listens on 127.0.0.1:port.
bool loopback_refused(std::uint16_t port);

}  // namespace tarnell::test
