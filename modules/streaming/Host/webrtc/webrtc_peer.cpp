// The WebRTC peer on GStreamer's webrtcbin: the host's offer with the input and control data
// channels and the send-only H.264 and Opus tracks, trickled candidates both ways, the phone's
// ".local" candidates through the resolver, the phone's DTLS certificate held against its signed
// answer, a phone that fell silent taken as gone, and the teardown that joins every worker first.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#define GST_USE_UNSTABLE_API
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include "dtls_fingerprint.hpp"
#include "game_media.hpp"
#include "gst_support.hpp"
#include "ice_servers.hpp"
#include "local_name_resolver.hpp"
#include "peer.hpp"
#include "test_media.hpp"

namespace zep {

namespace {

// H.264 payload fragments of at most 1,220 bytes: an MTU of 1,220 plus the 12-byte RTP header.
constexpr int kVideoMtu = 1232;
// The largest data-channel message taken from the phone. webrtcbin has no setting for the local
// limit it announces, so larger messages are dropped here.
constexpr std::size_t kMaxMessageSize = 4096;
// Packets kept for retransmission on the video track.
constexpr guint kNackHistory = 512;
// A connected phone sends RTCP receiver reports for the video about once a second (Chromium's
// longest pause was 1.4 s, watching a window that did not change, without audio), besides its
// acknowledgements of the channels' messages. One from which nothing arrived for this long is
// gone (killed, or its network lost); the transport itself notices that only when SCTP gives up,
// minutes later, and libnice's keepalives need no answer.
constexpr auto kPhoneSilenceLimit = std::chrono::seconds(5);

constexpr const char* kPipeline =
    "webrtcbin name=webrtc bundle-policy=max-bundle "
    "appsrc name=video is-live=true format=time do-timestamp=false max-bytes=8000000 "
    "caps=video/x-h264,stream-format=byte-stream,alignment=au "
    "! rtph264pay name=vpay pt=96 ssrc=1001 mtu=1232 config-interval=-1 aggregate-mode=zero-latency "
    // The payloader derives profile-level-id from the encoder's parameter sets; the offer names
    // the Constrained Baseline 3.1 that the phone decodes, which the stream stays within.
    "! capssetter join=true replace=false caps=application/x-rtp,profile-level-id=(string)42e01f "
    "! application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=96,"
    "packetization-mode=(string)1,profile-level-id=(string)42e01f,level-asymmetry-allowed=(string)1,"
    "ssrc=(uint)1001,a-mid=(string)video "
    "! webrtc.sink_0 "
    "appsrc name=audio is-live=true format=time do-timestamp=false max-bytes=1000000 "
    "caps=audio/x-opus,rate=48000,channels=2,channel-mapping-family=0 "
    "! rtpopuspay name=apay pt=111 ssrc=1002 "
    "! application/x-rtp,media=audio,encoding-name=OPUS,clock-rate=48000,payload=111,"
    "minptime=(string)10,maxaveragebitrate=(string)96000,stereo=(string)1,sprop-stereo=(string)1,"
    "useinbandfec=(string)1,ssrc=(uint)1002,a-mid=(string)audio "
    "! webrtc.sink_1";

using State = Peer::State;

std::int64_t steadyNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// What the transport's callbacks share: the peer state, the media ids by m-line, the
// fingerprints of the phone's answer and the time of the last packet from the phone.
struct Hooks {
  std::shared_ptr<State> state;
  std::mutex mutex;
  std::vector<std::string> mids;
  std::vector<DtlsFingerprint> fingerprints;  // guarded by mutex
  std::atomic<std::int64_t> lastReceived{0};  // steady-clock nanoseconds
  std::atomic<bool> silenceReported{false};
  std::string mid(guint mline) {
    std::lock_guard lock(mutex);
    return mline < mids.size() ? mids[mline] : std::to_string(mline);
  }
};

class DataChannel final : public TextChannel {
 public:
  explicit DataChannel(GstWebRTCDataChannel* channel) : channel_(channel) {}
  bool sendText(const std::string& text) override {
    GstWebRTCDataChannelState ready = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
    g_object_get(channel_, "ready-state", &ready, nullptr);
    if (ready != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) return false;
    g_signal_emit_by_name(channel_, "send-string", text.c_str());
    return true;
  }

 private:
  GstWebRTCDataChannel* channel_;  // owned by the peer
};

void onIceCandidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
  auto& hooks = *static_cast<std::shared_ptr<Hooks>*>(data);
  if (!candidate || !*candidate) return;
  nlohmann::json ice{{"candidate", candidate}, {"sdpMid", hooks->mid(mline)}};
  hooks->state->pushSignal("ice", ice.dump());
}

// Every DTLS transport of the connection (one under max-bundle), each with a reference.
std::vector<GstWebRTCDTLSTransport*> dtlsTransports(GstElement* webrtc) {
  std::vector<GstWebRTCDTLSTransport*> out;
  auto add = [&out](GstWebRTCDTLSTransport* transport) {
    if (transport == nullptr) return;
    if (std::find(out.begin(), out.end(), transport) != out.end()) {
      gst_object_unref(transport);
    } else {
      out.push_back(transport);
    }
  };
  GstWebRTCSCTPTransport* sctp = nullptr;
  g_object_get(webrtc, "sctp-transport", &sctp, nullptr);
  if (sctp) {
    GstWebRTCDTLSTransport* transport = nullptr;
    g_object_get(sctp, "transport", &transport, nullptr);
    add(transport);
    gst_object_unref(sctp);
  }
  GArray* transceivers = nullptr;
  g_signal_emit_by_name(webrtc, "get-transceivers", &transceivers);
  if (transceivers) {
    for (guint i = 0; i < transceivers->len; ++i) {
      GstWebRTCRTPSender* sender = nullptr;
      g_object_get(g_array_index(transceivers, GstWebRTCRTPTransceiver*, i), "sender", &sender, nullptr);
      if (!sender) continue;
      GstWebRTCDTLSTransport* transport = nullptr;
      g_object_get(sender, "transport", &transport, nullptr);
      add(transport);
      gst_object_unref(sender);
    }
    g_array_unref(transceivers);
  }
  return out;
}

// The signed answer is what ties the transport to the paired phone: the certificate each DTLS
// transport was given must be one that the answer's fingerprints name.
bool phoneCertificateMatches(GstElement* webrtc, Hooks& hooks) {
  std::vector<DtlsFingerprint> expected;
  {
    std::lock_guard lock(hooks.mutex);
    expected = hooks.fingerprints;
  }
  std::vector<GstWebRTCDTLSTransport*> transports = dtlsTransports(webrtc);
  bool matches = !expected.empty() && !transports.empty();
  for (GstWebRTCDTLSTransport* transport : transports) {
    gchar* pem = nullptr;
    g_object_get(transport, "remote-certificate", &pem, nullptr);
    matches = matches && pem != nullptr && certificateMatches(pem, expected);
    g_free(pem);
    gst_object_unref(transport);
  }
  return matches;
}

void onConnectionState(GstElement* webrtc, GParamSpec*, gpointer data) {
  auto& hooks = *static_cast<std::shared_ptr<Hooks>*>(data);
  GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(webrtc, "connection-state", &state, nullptr);
  if (state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) {
    // Until connected is set no input or control message is taken and no media is sent, so a
    // transport with another certificate never carries anything of the session.
    if (hooks->state->closed()) return;
    if (!phoneCertificateMatches(webrtc, *hooks)) {
      std::fprintf(stderr, "Zep WebRTC: the phone's DTLS certificate does not match its signed answer\n");
      std::fflush(stderr);
      hooks->state->markClosed();
      return;
    }
    hooks->lastReceived.store(steadyNow());
    hooks->state->input.setConnected();
    hooks->state->pushSignal("connected", "");
  } else if (state == GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED ||
             state == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED || state == GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED) {
    hooks->state->markClosed();
  }
}

void onInputData(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
  auto& state = *static_cast<std::shared_ptr<State>*>(data);
  gsize size = 0;
  auto* p = static_cast<const std::uint8_t*>(bytes ? g_bytes_get_data(bytes, &size) : nullptr);
  if (size > kMaxMessageSize) return;
  state->input.onInputMessage(std::span<const std::uint8_t>(p, p ? size : 0), true);
}

void onInputText(GstWebRTCDataChannel*, gchar* text, gpointer data) {
  auto& state = *static_cast<std::shared_ptr<State>*>(data);
  std::string_view view = text ? text : "";
  if (view.size() > kMaxMessageSize) return;
  state->input.onInputMessage(std::span(reinterpret_cast<const std::uint8_t*>(view.data()), view.size()), false);
}

void onControlText(GstWebRTCDataChannel*, gchar* text, gpointer data) {
  auto& state = *static_cast<std::shared_ptr<State>*>(data);
  if (text && std::string_view(text).size() <= kMaxMessageSize) state->onControlMessage(text);
}

// A picture-loss indication reaches the payloader's source as an upstream key-unit request.
GstPadProbeReturn onUpstreamEvent(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto& state = *static_cast<std::shared_ptr<State>*>(data);
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  const GstStructure* s = event ? gst_event_get_structure(event) : nullptr;
  if (s && gst_structure_has_name(s, "GstForceKeyUnit")) state->keyframeRequested.store(true);
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn onReceived(GstPad*, GstPadProbeInfo*, gpointer data) {
  (*static_cast<std::shared_ptr<Hooks>*>(data))->lastReceived.store(steadyNow());
  return GST_PAD_PROBE_OK;
}

// The retransmission sender that webrtcbin makes for the video track keeps 512 packets; the ICE
// transport's source, which carries every packet from the phone, times the last one.
void onDeepElementAdded(GstBin*, GstBin*, GstElement* element, gpointer data) {
  GstElementFactory* factory = gst_element_get_factory(element);
  std::string_view name = factory ? GST_OBJECT_NAME(factory) : "";
  if (name == "rtprtxsend") {
    g_object_set(element, "max-size-packets", kNackHistory, nullptr);
  } else if (name == "nicesrc") {
    GstPad* source = gst_element_get_static_pad(element, "src");
    if (!source) return;
    auto& hooks = *static_cast<std::shared_ptr<Hooks>*>(data);
    gst_pad_add_probe(source, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      onReceived, new std::shared_ptr<Hooks>(hooks),
                      [](gpointer p) { delete static_cast<std::shared_ptr<Hooks>*>(p); });
    gst_object_unref(source);
  }
}

GstBusSyncReply onBusMessage(GstBus*, GstMessage* message, gpointer data) {
  auto& state = *static_cast<std::shared_ptr<State>*>(data);
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
    // The transport reports an error when the phone goes away; either way the session is over.
    if (!state->closed()) {
      GError* error = nullptr;
      gchar* debug = nullptr;
      gst_message_parse_error(message, &error, &debug);
      std::fprintf(stderr, "Zep WebRTC: %s (%s: %s)\n", error && error->message ? error->message : "transport error",
                   GST_MESSAGE_SRC_NAME(message), debug ? debug : "");
      if (error) g_error_free(error);
      g_free(debug);
    }
    state->markClosed();
  }
  return GST_BUS_DROP;
}

// The field setter in front of the video track answers caps queries with a superset of the
// filter, which GStreamer's base class reports as a warning on every negotiation; that one warning
// is dropped, every other message keeps the default handler.
void onBaseWarning(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
  if (message && std::string_view(message).find("capssetter") != std::string_view::npos &&
      std::string_view(message).find("not a real subset") != std::string_view::npos) {
    return;
  }
  g_log_default_handler(domain, level, message, nullptr);
}

template <typename T>
T* byName(GstElement* bin, const char* name) {
  GstElement* e = gst_bin_get_by_name(GST_BIN(bin), name);
  if (!e) throw std::runtime_error(std::string("Zep WebRTC pipeline lacks ") + name);
  return reinterpret_cast<T*>(e);
}

class WebRtcPeer final : public Peer {
 public:
  WebRtcPeer(const nlohmann::json& ice, std::shared_ptr<ClientBridge> bridge, PeerObservers observers)
      : state_(std::make_shared<State>(std::move(bridge))), hooks_(std::make_shared<Hooks>()) {
    IceServers servers = parseIceServers(ice);
    state_->input.setObserver(std::move(observers.onInput));
    state_->onControl = std::move(observers.onControl);
    hooks_->state = state_;
    gst::ensureInitialized();
    static std::once_flag quiet;
    std::call_once(quiet, [] { g_log_set_handler("GStreamer-Base", G_LOG_LEVEL_WARNING, onBaseWarning, nullptr); });

    GError* error = nullptr;
    pipeline_ = gst_parse_launch(kPipeline, &error);
    if (!pipeline_ || error) {
      std::string text = error && error->message ? error->message : "unknown";
      if (error) g_error_free(error);
      if (pipeline_) gst_object_unref(pipeline_);
      throw std::runtime_error("Zep WebRTC pipeline unavailable: " + text);
    }
    try {
      build(servers);
    } catch (...) {
      teardown();
      throw;
    }
  }

 private:
  void build(const IceServers& servers) {
    webrtc_ = byName<GstElement>(pipeline_, "webrtc");
    videoSrc_ = byName<GstAppSrc>(pipeline_, "video");
    audioSrc_ = byName<GstAppSrc>(pipeline_, "audio");

    if (!servers.stun.empty()) g_object_set(webrtc_, "stun-server", servers.stun.c_str(), nullptr);
    for (const std::string& turn : servers.turn) {
      gboolean added = FALSE;
      g_signal_emit_by_name(webrtc_, "add-turn-server", turn.c_str(), &added);
      if (!added) throw std::invalid_argument("Zep ICE server URL refused");
    }

    GstBus* bus = gst_element_get_bus(pipeline_);
    gst_bus_set_sync_handler(bus, onBusMessage, new std::shared_ptr<State>(state_),
                             [](gpointer p) { delete static_cast<std::shared_ptr<State>*>(p); });
    gst_object_unref(bus);
    handlers_.push_back(gst::connectShared(webrtc_, "on-ice-candidate", G_CALLBACK(onIceCandidate), hooks_));
    handlers_.push_back(gst::connectShared(webrtc_, "notify::connection-state", G_CALLBACK(onConnectionState), hooks_));
    deepElementHandler_ = gst::connectShared(pipeline_, "deep-element-added", G_CALLBACK(onDeepElementAdded), hooks_);
    configureTrack("sink_0", "zep-video-stream", true);
    configureTrack("sink_1", "zep-audio-stream", false);

    GstElement* payloader = byName<GstElement>(pipeline_, "vpay");
    GstPad* source = gst_element_get_static_pad(payloader, "src");
    gst_pad_add_probe(source, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, onUpstreamEvent, new std::shared_ptr<State>(state_),
                      [](gpointer p) { delete static_cast<std::shared_ptr<State>*>(p); });
    gst_object_unref(source);
    gst_object_unref(payloader);

    if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      throw std::runtime_error("Zep WebRTC pipeline did not start");
    }
    addChannel("zep-input-v1", false);
    addChannel("zep-control-v1", true);
    offer();
  }

 public:
  ~WebRtcPeer() override { teardown(); }

  bool connected() const override { return state_->connected(); }
  bool closed() const override {
    closeIfSilent();
    return state_->closed();
  }
  std::shared_ptr<State> state() const override { return state_; }
  bool videoOpen() const override { return connected() && !closed(); }
  bool audioOpen() const override { return connected() && !closed(); }

  std::vector<nlohmann::json> takeOutgoingSignals() override {
    for (auto& [candidate, mid] : resolver_.takeResolved()) {
      if (closed()) break;
      addCandidateNow(candidate, mid);
    }
    std::lock_guard lock(state_->signalMutex);
    std::vector<nlohmann::json> out(std::make_move_iterator(state_->outgoing.begin()),
                                    std::make_move_iterator(state_->outgoing.end()));
    state_->outgoing.clear();
    return out;
  }

  void applyRemoteSignal(const nlohmann::json& signal) override {
    const std::string& kind = signal.at("kind").get_ref<const std::string&>();
    const std::string& data = signal.at("data").get_ref<const std::string&>();
    if (kind == "answer") {
      setAnswer(data);
    } else if (kind == "ice") {
      nlohmann::json ice = nlohmann::json::parse(data);
      if (!ice.is_object()) throw std::invalid_argument("Zep ICE signal is not an object");
      const std::string& candidate = ice.at("candidate").get_ref<const std::string&>();
      std::string mid = "0";
      if (auto it = ice.find("sdpMid"); it != ice.end() && !it->is_null()) mid = it->get<std::string>();
      addRemoteCandidate(candidate, mid);
    }
  }

  void startStreaming(std::uint32_t game_pid) override {
    if (mediaStarted_.load()) return;
    startMediaClock();
    gameMedia_.start(*this, game_pid);
  }

  void startTestMedia() override {
    if (gameMedia_.started() || mediaStarted_.exchange(true)) return;
    startMediaClock();
    media_ = std::jthread([this](std::stop_token stop) { runTestMedia(*this, stop); });
  }

  bool sendVideo(std::span<const std::uint8_t> unit, std::uint32_t timestamp) override {
    return videoOpen() && push(videoSrc_, unit, gst_util_uint64_scale(timestamp, GST_SECOND, 90'000));
  }
  bool sendAudio(std::span<const std::uint8_t> packet, std::uint32_t timestamp) override {
    return audioOpen() &&
           push(audioSrc_, packet, gst_util_uint64_scale(timestamp, GST_SECOND, 48'000), 20 * GST_MSECOND);
  }

 private:
  void configureTrack(const char* pad_name, const char* msid, bool video) {
    GstPad* pad = gst_element_get_static_pad(webrtc_, pad_name);
    if (!pad) throw std::runtime_error("Zep WebRTC track unavailable");
    g_object_set(pad, "msid", msid, nullptr);
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_object_get(pad, "transceiver", &transceiver, nullptr);
    gst_object_unref(pad);
    if (!transceiver) throw std::runtime_error("Zep WebRTC track unavailable");
    g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "do-nack", video, nullptr);

    gst_object_unref(transceiver);
  }

  void addChannel(const char* label, bool control) {
    GstStructure* options = gst_structure_new("application/data-channel", "ordered", G_TYPE_BOOLEAN, TRUE, "negotiated",
                                              G_TYPE_BOOLEAN, FALSE, nullptr);
    GstWebRTCDataChannel* channel = nullptr;
    g_signal_emit_by_name(webrtc_, "create-data-channel", label, options, &channel);
    gst_structure_free(options);
    if (!channel) throw std::runtime_error(std::string("Zep WebRTC data channel unavailable: ") + label);
    channels_.push_back(channel);
    if (control) {
      gst::connectShared(channel, "on-message-string", G_CALLBACK(onControlText), state_);
      std::lock_guard lock(state_->signalMutex);
      state_->controlChannel = std::make_shared<DataChannel>(channel);
    } else {
      gst::connectShared(channel, "on-message-data", G_CALLBACK(onInputData), state_);
      gst::connectShared(channel, "on-message-string", G_CALLBACK(onInputText), state_);
    }
  }

  void offer() {
    gst::Reply created;
    GstPromise* promise = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "create-offer", nullptr, promise);
    gst::waitPromise(promise, created, "Zep WebRTC offer");
    GstWebRTCSessionDescription* description = nullptr;
    gst_structure_get(created.structure, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &description, nullptr);
    if (!description) throw std::runtime_error("Zep WebRTC offer: none made");
    {
      std::lock_guard lock(hooks_->mutex);
      for (guint i = 0; i < gst_sdp_message_medias_len(description->sdp); ++i) {
        const char* mid = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(description->sdp, i), "mid");
        hooks_->mids.push_back(mid ? mid : std::to_string(i));
      }
    }
    gchar* text = gst_sdp_message_as_text(description->sdp);
    state_->pushSignal("offer", text);
    g_free(text);
    applyDescription("set-local-description", description, "Zep WebRTC local description");
  }

  // Emits `action` with the description (taken over) and waits until webrtcbin applied it.
  void applyDescription(const char* action, GstWebRTCSessionDescription* description, const std::string& what) {
    std::unique_ptr<GstWebRTCSessionDescription, void (*)(GstWebRTCSessionDescription*)> owned(
        description, gst_webrtc_session_description_free);
    gst::Reply reply;
    GstPromise* promise = gst_promise_new();
    g_signal_emit_by_name(webrtc_, action, description, promise);
    gst::waitPromise(promise, reply, what);
  }

  // A connected phone from which nothing arrived within the limit is taken as disconnected.
  void closeIfSilent() const {
    if (!state_->connected() || state_->closed()) return;
    auto silent = std::chrono::nanoseconds(steadyNow() - hooks_->lastReceived.load());
    if (silent < kPhoneSilenceLimit) return;
    if (!hooks_->silenceReported.exchange(true)) {
      std::fprintf(stderr, "Zep WebRTC: nothing arrived from the phone for %lld ms\n",
                   static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(silent).count()));
      std::fflush(stderr);
    }
    state_->markClosed();
  }

  void setAnswer(const std::string& sdp_text) {
    std::vector<DtlsFingerprint> fingerprints = answerFingerprints(sdp_text);
    if (fingerprints.empty()) throw std::invalid_argument("Zep WebRTC answer names no DTLS fingerprint");
    {
      std::lock_guard lock(hooks_->mutex);
      hooks_->fingerprints = std::move(fingerprints);
    }
    GstSDPMessage* sdp = nullptr;
    gst_sdp_message_new(&sdp);
    if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(sdp_text.data()), sdp_text.size(), sdp) !=
            GST_SDP_OK ||
        gst_sdp_message_medias_len(sdp) == 0) {
      gst_sdp_message_free(sdp);
      throw std::invalid_argument("Zep WebRTC answer is not a session description");
    }
    applyDescription("set-remote-description", gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, sdp),
                     "Zep WebRTC answer refused");
  }

  void addRemoteCandidate(const std::string& candidate, const std::string& mid) {
    CandidateRoute route = routeCandidate(candidate);
    if (route.kind == CandidateRoute::Kind::Direct) {
      addCandidateNow(candidate, mid);
    } else if (route.kind == CandidateRoute::Kind::Resolve) {
      resolver_.offer(std::move(route.tokens), mid);
    }
  }

  // webrtcbin takes a candidate by m-line index; with one bundled transport an unknown media id
  // goes to the first m-line.
  void addCandidateNow(const std::string& candidate, const std::string& mid) {
    if (candidate.empty()) return;
    guint mline = 0;
    {
      std::lock_guard lock(hooks_->mutex);
      for (guint i = 0; i < hooks_->mids.size(); ++i) {
        if (hooks_->mids[i] == mid) mline = i;
      }
    }
    std::string line = candidate.starts_with("a=") ? candidate.substr(2) : candidate;
    g_signal_emit_by_name(webrtc_, "add-ice-candidate", mline, line.c_str());
  }

  // The pipeline's running time when the media threads start: their timestamps count from their
  // own start, so each buffer's time is its capture's on the pipeline clock, already past when
  // the buffer is pushed. (Anchored at the first buffer instead, every buffer's time lay ahead of
  // the clock by the first picture's capture and encoder set-up, and the transport held each
  // packet back until then: 20 to 35 ms of delay on every frame.) Both tracks share the anchor.
  void startMediaClock() override {
    std::lock_guard lock(mediaMutex_);
    if (GST_CLOCK_TIME_IS_VALID(base_)) return;
    GstClock* clock = gst_element_get_clock(pipeline_);
    GstClockTime now = clock ? gst_clock_get_time(clock) : 0;
    if (clock) gst_object_unref(clock);
    GstClockTime start = gst_element_get_base_time(pipeline_);
    base_ = now > start ? now - start : 0;
  }

  bool push(GstAppSrc* source, std::span<const std::uint8_t> bytes, GstClockTime offset,
            GstClockTime duration = GST_CLOCK_TIME_NONE) {
    if (bytes.empty()) return false;
    startMediaClock();
    GstBuffer* buffer = gst_buffer_new_memdup(bytes.data(), bytes.size());
    GST_BUFFER_PTS(buffer) = base_ + offset;
    GST_BUFFER_DTS(buffer) = base_ + offset;
    GST_BUFFER_DURATION(buffer) = duration;
    return gst_app_src_push_buffer(source, buffer) == GST_FLOW_OK;
  }

  void teardown() {
    state_->input.close();
    media_.request_stop();
    resolver_.requestStop();
    resolver_.join();
    if (media_.joinable()) media_.join();
    gameMedia_.stop();
    {
      std::lock_guard lock(state_->signalMutex);
      state_->controlChannel.reset();
    }
    for (GstWebRTCDataChannel* channel : channels_) {
      g_signal_handlers_disconnect_matched(channel, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                           reinterpret_cast<gpointer>(onControlText), nullptr);
      g_signal_handlers_disconnect_matched(channel, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                           reinterpret_cast<gpointer>(onInputData), nullptr);
      g_signal_handlers_disconnect_matched(channel, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                           reinterpret_cast<gpointer>(onInputText), nullptr);
      gst_webrtc_data_channel_close(channel);
    }
    for (gulong handler : handlers_) g_signal_handler_disconnect(webrtc_, handler);
    if (deepElementHandler_) g_signal_handler_disconnect(pipeline_, deepElementHandler_);
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    for (GstWebRTCDataChannel* channel : channels_) g_object_unref(channel);
    if (const auto& bridge = state_->input.bridge()) bridge->release();
    for (gpointer object : {static_cast<gpointer>(videoSrc_), static_cast<gpointer>(audioSrc_),
                            static_cast<gpointer>(webrtc_), static_cast<gpointer>(pipeline_)}) {
      if (object) gst_object_unref(object);
    }
  }

  std::shared_ptr<State> state_;
  std::shared_ptr<Hooks> hooks_;
  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
  GstAppSrc* videoSrc_ = nullptr;
  GstAppSrc* audioSrc_ = nullptr;
  std::vector<GstWebRTCDataChannel*> channels_;
  std::vector<gulong> handlers_;
  gulong deepElementHandler_ = 0;
  LocalNameResolver resolver_;
  std::mutex mediaMutex_;
  GstClockTime base_ = GST_CLOCK_TIME_NONE;
  std::atomic<bool> mediaStarted_{false};
  std::jthread media_;
  GameMedia gameMedia_;
};

}  // namespace

std::unique_ptr<Peer> createPeer(const nlohmann::json& ice_servers, std::shared_ptr<ClientBridge> bridge,
                                 PeerObservers observers) {
  return std::make_unique<WebRtcPeer>(ice_servers, std::move(bridge), std::move(observers));
}

std::unique_ptr<Peer> createPeer(const nlohmann::json& ice_servers, std::shared_ptr<ClientBridge> bridge) {
  return createPeer(ice_servers, std::move(bridge), PeerObservers{});
}

}  // namespace zep
