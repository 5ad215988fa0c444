// The transport and media self-tests: two webrtcbin peer connections in one process, and a test
// peer whose signals, input records and control messages are JSON lines on the standard streams.

#include "self_tests.hpp"

#include <chrono>
#include <future>
#include <istream>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include "gst_support.hpp"
#include "json_lines.hpp"
#include "peer.hpp"

namespace zep {

namespace {

// Two self-tests of the WebRTC transport run here without a phone. In the first, handshake() hands
// the candidates and descriptions of two webrtcbin elements straight across and waits for a fixed
// text to arrive, and close() takes everything down whether that worked or not. The callbacks can
// run on GStreamer's threads and reach the shared Pair through a plain pointer, so it must outlive
// their handlers. The second test feeds input lines to a Peer and prints what it gives back.
constexpr const char* kTestLabel = "zep-test";
constexpr const char* kTestText = "Zep roundtrip";

// The pipeline owns both elements once they are added to it. Each entry of channels holds one
// reference, and mutex guards that list because the incoming-channel callback appends from another
// thread.
struct Pair {
  GstElement* pipeline = nullptr;
  GstElement* first = nullptr;
  GstElement* second = nullptr;
  std::promise<void> received;
  std::once_flag once;
  std::mutex mutex;
  std::vector<GstWebRTCDataChannel*> channels;
};

void sendCandidate(GstElement* to, guint mline, gchar* candidate) {
  g_signal_emit_by_name(to, "add-ice-candidate", mline, candidate);
}

void onFirstCandidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
  sendCandidate(static_cast<Pair*>(data)->second, mline, candidate);
}

void onSecondCandidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
  sendCandidate(static_cast<Pair*>(data)->first, mline, candidate);
}

void onTestText(GstWebRTCDataChannel*, gchar* text, gpointer data) {
  auto* pair = static_cast<Pair*>(data);
  // A second set_value() would throw inside a C callback; call_once lets a repeated text pass.
  if (text && std::string_view(text) == kTestText) std::call_once(pair->once, [pair] { pair->received.set_value(); });
}

void onIncomingChannel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
  auto* pair = static_cast<Pair*>(data);
  {
    std::lock_guard lock(pair->mutex);
    // The signal only lends the channel. The extra reference keeps it alive until close() has
    // removed its handler.
    pair->channels.push_back(GST_WEBRTC_DATA_CHANNEL(g_object_ref(channel)));
  }
  g_signal_connect(channel, "on-message-string", G_CALLBACK(onTestText), pair);
}

void onOpen(GstWebRTCDataChannel* channel, gpointer) { g_signal_emit_by_name(channel, "send-string", kTestText); }

// Asks for an offer or answer and blocks until the promise is answered. The reply structure
// belongs to the promise, which is released on return, so the description is taken out as a copy
// that the caller must free.
GstWebRTCSessionDescription* describe(GstElement* webrtc, const char* action, const char* field) {
  gst::Reply reply;
  GstPromise* promise = gst_promise_new();
  g_signal_emit_by_name(webrtc, action, nullptr, promise);
  gst::waitPromise(promise, reply, "WebRTC handshake");
  GstWebRTCSessionDescription* description = nullptr;
  gst_structure_get(reply.structure, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &description, nullptr);
  if (!description) throw std::runtime_error("WebRTC handshake timed out");
  return description;
}

// Blocks until the description has been applied, so the next step of the exchange can rely on it;
// a refusal throws. The description remains the caller's, which is why one offer can serve both
// sides.
void apply(GstElement* webrtc, const char* action, GstWebRTCSessionDescription* description) {
  gst::Reply reply;
  GstPromise* promise = gst_promise_new();
  g_signal_emit_by_name(webrtc, action, description, promise);
  gst::waitPromise(promise, reply, "WebRTC handshake");
}

bool handshake(Pair& pair) {
  pair.pipeline = gst_pipeline_new("zep-test-transport");
  pair.first = gst_element_factory_make("webrtcbin", "first");
  pair.second = gst_element_factory_make("webrtcbin", "second");
  if (!pair.pipeline || !pair.first || !pair.second) return false;
  gst_bin_add_many(GST_BIN(pair.pipeline), pair.first, pair.second, nullptr);
  GstBus* bus = gst_element_get_bus(pair.pipeline);
  // Nobody reads this bus; a flushing bus drops messages instead of queuing them.
  gst_bus_set_flushing(bus, TRUE);
  gst_object_unref(bus);
  // Connected before the pipeline starts, so that no candidate or channel is missed.
  g_signal_connect(pair.first, "on-ice-candidate", G_CALLBACK(onFirstCandidate), &pair);
  g_signal_connect(pair.second, "on-ice-candidate", G_CALLBACK(onSecondCandidate), &pair);
  g_signal_connect(pair.second, "on-data-channel", G_CALLBACK(onIncomingChannel), &pair);
  if (gst_element_set_state(pair.pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) return false;

  GstWebRTCDataChannel* channel = nullptr;
  // The channel has to exist before the offer is made, otherwise the offer would have no data
  // section to negotiate.
  g_signal_emit_by_name(pair.first, "create-data-channel", kTestLabel, nullptr, &channel);
  if (!channel) return false;
  {
    std::lock_guard lock(pair.mutex);
    // No extra reference here, unlike for the incoming channel: the create action already returns
    // one to the caller.
    pair.channels.push_back(channel);
  }
  g_signal_connect(channel, "on-open", G_CALLBACK(onOpen), nullptr);

  GstWebRTCSessionDescription* offer = describe(pair.first, "create-offer", "offer");
  apply(pair.first, "set-local-description", offer);
  apply(pair.second, "set-remote-description", offer);
  gst_webrtc_session_description_free(offer);
  // The answer can be made only after the second peer has the offer as its remote description.
  GstWebRTCSessionDescription* answer = describe(pair.second, "create-answer", "answer");
  apply(pair.second, "set-local-description", answer);
  apply(pair.first, "set-remote-description", answer);
  gst_webrtc_session_description_free(answer);
  // The text can arrive only after connection, encryption and channel set-up have all worked, so
  // this single wait covers them. It lasts ten seconds at most.
  return pair.received.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
}

void close(Pair& pair) {
  std::vector<GstWebRTCDataChannel*> channels;
  {
    // The list is swapped out so that the mutex is not held during the calls below, while
    // onIncomingChannel may want it.
    std::lock_guard lock(pair.mutex);
    channels.swap(pair.channels);
  }
  for (GstWebRTCDataChannel* channel : channels) {
    g_signal_handlers_disconnect_matched(channel, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, &pair);
    // onOpen was connected with null user data, so the match on &pair misses it and it is found by
    // its function.
    g_signal_handlers_disconnect_matched(channel, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                         reinterpret_cast<gpointer>(onOpen), nullptr);
    gst_webrtc_data_channel_close(channel);
  }
  for (GstElement* webrtc : {pair.first, pair.second}) {
    // Either element may be null when handshake() gave up early.
    if (webrtc) g_signal_handlers_disconnect_matched(webrtc, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, &pair);
  }
  if (pair.pipeline) {
    // The pipeline must be stopped before its last reference goes; the channels are released after
    // that.
    gst_element_set_state(pair.pipeline, GST_STATE_NULL);
    gst_object_unref(pair.pipeline);
  }
  for (GstWebRTCDataChannel* channel : channels) g_object_unref(channel);
}

}  // namespace

int runTestTransport(std::ostream& out) {
  gst::ensureInitialized();
  Pair pair;
  bool passed = false;
  try {
    passed = handshake(pair);
  } catch (...) {
    // Must come before the throw: pair is on the stack and handlers still point to it. Whatever
    // the failure was, the caller sees the same text.
    close(pair);
    throw std::runtime_error("WebRTC handshake timed out");
  }
  close(pair);
  if (!passed) throw std::runtime_error("WebRTC handshake timed out");
  out << "PASS encrypted WebRTC data channel" << std::endl;
  return 0;
}

int runTestMediaMode(std::istream& in, std::ostream& out) {
  auto printer = std::make_shared<JsonLinePrinter>(out);
  std::unique_ptr<Peer> peer = createPeer(nlohmann::json::array(), nullptr, printingObservers(printer));
  std::shared_ptr<Peer::State> state = peer->state();
  // closed() is asked first, so a closed peer ends the loop without waiting for another line.
  for (std::string text; !peer->closed() && std::getline(in, text);) {
    nlohmann::json line = nlohmann::json::parse(text);
    if (!line.is_object()) throw std::invalid_argument("Zep test line is not a JSON object");
    auto kind = line.find("kind");
    if (kind != line.end() && kind->is_string() && (*kind == "answer" || *kind == "ice")) peer->applyRemoteSignal(line);
    // Reached on every line while connected, so startTestMedia() has to bear repeated calls.
    if (peer->connected()) peer->startTestMedia();
    // Signals are printed only in response to input. A line such as {} applies nothing but still
    // fetches the pending signals and a status, so it works as a poll.
    for (const nlohmann::json& signal : peer->takeOutgoingSignals()) printer->line(signal);
    printer->line({{"closed", peer->closed()},
                   {"connected", peer->connected()},
                   {"controls", state ? state->controls.load() : 0u},
                   {"inputs", state ? state->input.inputs() : 0u},
                   {"kind", "status"}});
  }
  peer.reset();
  return 0;
}

}  // namespace zep
