#pragma once
// The stream host's self-test modes over the WebRTC transport: two local peer connections
// exchanging a data channel message, and a peer driven by JSON lines on the standard streams.

#include <iosfwd>

namespace zep {

// "PASS encrypted WebRTC data channel", or throws "WebRTC handshake timed out".
int runTestTransport(std::ostream& out);

// Applies the "answer" and "ice" lines of `in` to a test peer and prints its signals, events
// and a status line after each input line; returns 0 when the input ends or the peer closes.
int runTestMediaMode(std::istream& in, std::ostream& out);

// The coordinator loop without a game: the configuration line from `config_fd`, sessions of
// paired phones given the test media, events as JSON lines on `out`; 0 once the stop event is set.
int runTestHostHttp(int config_fd, std::ostream& out);

}  // namespace zep
