#pragma once
// The synthetic media of the self-tests: a moving test picture as H.264 and silence as Opus,
// sent on a connected peer's tracks with status reports, in place of the game's media.

#include <stop_token>

#include "peer.hpp"

namespace zep {

// Runs until `stop` or the peer state's closed flag; errors are printed and close the peer.
void runTestMedia(Peer& peer, std::stop_token stop);

}  // namespace zep
