// A scripted peer for the stream host's tests, built into a test copy of the program in place of
// the WebRTC peer: it offers at once, connects on the phone's answer, and takes commands from
// the phone's "ice" data ("input:<hex>", "text:<hex>", "close", "fatal").

#include <mutex>
#include <string>
#include <vector>

#include "errors.hpp"
#include "peer.hpp"

namespace zep {

namespace {

std::vector<std::uint8_t> from_hex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

class ScriptedPeer final : public Peer {
 public:
  ScriptedPeer(const nlohmann::json& ice, std::shared_ptr<ClientBridge> bridge) : input_(std::move(bridge)) {
    out_.push_back({{"kind", "offer"}, {"data", "scripted-offer ice=" + ice.dump()}});
    out_.push_back({{"kind", "ice"}, {"data", "candidate:1 1 udp 2130706431 127.0.0.1 9 typ host"}});
  }
  ~ScriptedPeer() override {
    input_.close();
    if (input_.bridge()) input_.bridge()->release();
  }
  bool connected() const override { return input_.connected(); }
  bool closed() const override { return closed_; }
  std::vector<nlohmann::json> takeOutgoingSignals() override {
    std::lock_guard lock(mutex_);
    return std::exchange(out_, {});
  }
  void applyRemoteSignal(const nlohmann::json& signal) override {
    std::string kind = signal.at("kind").get<std::string>();
    std::string data = signal.at("data").get<std::string>();
    if (kind == "answer") {
      input_.setConnected();
      std::lock_guard lock(mutex_);
      out_.push_back({{"kind", "connected"}, {"data", ""}});
      return;
    }
    if (data.starts_with("input:")) {
      auto bytes = from_hex(data.substr(6));
      input_.onInputMessage(bytes, true);
    } else if (data.starts_with("text:")) {
      auto bytes = from_hex(data.substr(5));
      input_.onInputMessage(bytes, false);
    } else if (data == "close") {
      closed_ = true;
    } else if (data == "fatal") {
      throw PlatformError("scripted platform failure");
    }
  }
  void startStreaming(std::uint32_t) override {}
  void observeInput(std::function<void(const CoreStream::Request&)> observer) {
    input_.setObserver(std::move(observer));
  }

 private:
  InputChannel input_;
  std::mutex mutex_;
  std::vector<nlohmann::json> out_;
  bool closed_ = false;
};

}  // namespace

std::unique_ptr<Peer> createPeer(const nlohmann::json& ice_servers, std::shared_ptr<ClientBridge> bridge) {
  return std::make_unique<ScriptedPeer>(ice_servers, std::move(bridge));
}

std::unique_ptr<Peer> createPeer(const nlohmann::json& ice_servers, std::shared_ptr<ClientBridge> bridge,
                                 PeerObservers observers) {
  auto peer = std::make_unique<ScriptedPeer>(ice_servers, std::move(bridge));
  peer->observeInput(std::move(observers.onInput));
  return peer;
}

}  // namespace zep
