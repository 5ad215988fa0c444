// The peer of builds without the WebRTC library: every accepted session fails to start, which
// the coordinator loop reports and answers by ending the session.

#include <stdexcept>

#include "peer.hpp"

namespace zep {

std::unique_ptr<Peer> createPeer(const nlohmann::json&, std::shared_ptr<ClientBridge>) {
  throw std::runtime_error("Zep WebRTC peer unavailable in this build");
}

}  // namespace zep
