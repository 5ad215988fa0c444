// The phone's end of the stream capture benchmark's wire run: a webrtcbin in this process that
// answers the stream host's peer over loopback and notes when the last RTP packet of each video
// frame (the one with the marker bit) arrives from the network, before decryption: SRTP leaves
// the RTP header in the clear.
#pragma once

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnell::bench {

// Runs a GStreamer pipeline holding one webrtcbin that takes part in an SDP and ICE exchange
// driven by the caller. The caller passes the offer to answer(), sends its result back, and trades
// candidates through add_candidate() and take_candidates(). While answering, a pad probe is placed
// where packets enter from the network; it records an arrival time for each frame-ending packet,
// read back with arrivals(). Callbacks run on GStreamer's threads, so both result lists are shared
// with the caller under one mutex.
class WireReceiver {
 public:
  using Clock = std::chrono::steady_clock;
  struct Arrival {
    std::uint32_t rtp_time = 0;
    Clock::time_point at;
  };

  WireReceiver() {
    gst_init(nullptr, nullptr);
    pipeline_ = gst_pipeline_new("bench-phone");
    webrtc_ = gst_element_factory_make("webrtcbin", "phone");
    if (pipeline_ == nullptr || webrtc_ == nullptr) throw std::runtime_error("no webrtcbin");
    // Bundling puts all media on one transport. Zero latency keeps the jitter buffer from holding
    // packets back.
    g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "latency", 0, nullptr);
    gst_bin_add(GST_BIN(pipeline_), webrtc_);
    g_signal_connect(webrtc_, "on-ice-candidate", G_CALLBACK(+[](GstElement*, guint, gchar* candidate, gpointer self) {
                       auto* receiver = static_cast<WireReceiver*>(self);
                       std::lock_guard lock(receiver->mutex_);
                       // Stored as a std::string copy, because the text belongs to the signal
                       // emission.
                       receiver->candidates_.push_back(candidate);
                     }),
                     this);
    g_signal_connect(webrtc_, "pad-added", G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer self) {
                       // Received media comes out of source pads; a sink pad has nothing to drain.
                       if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
                       auto* receiver = static_cast<WireReceiver*>(self);
                       GstElement* sink = gst_element_factory_make("fakesink", nullptr);
                       // Without sync the sink drops data at once instead of waiting for the
                       // clock; without async it joins the running pipeline without waiting for a
                       // first buffer.
                       g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
                       gst_bin_add(GST_BIN(receiver->pipeline_), sink);
                       gst_element_sync_state_with_parent(sink);
                       GstPad* sink_pad = gst_element_get_static_pad(sink, "sink");
                       gst_pad_link(pad, sink_pad);
                       gst_object_unref(sink_pad);
                     }),
                     this);
    // Started here because webrtcbin handles negotiation requests only after leaving the NULL
    // state; answer() depends on it.
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
  }

  ~WireReceiver() {
    // Stopping first ends the streaming threads, whose callbacks hold a raw pointer to this
    // object.
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
  }

  WireReceiver(const WireReceiver&) = delete;
  WireReceiver& operator=(const WireReceiver&) = delete;

  // The host's offer; returns the answer's SDP text.
  std::string answer(const std::string& offer_text) {
    GstSDPMessage* sdp = nullptr;
    gst_sdp_message_new_from_text(offer_text.c_str(), &sdp);
    // The description takes ownership of the parsed SDP, so freeing the offer frees both.
    GstWebRTCSessionDescription* offer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
    wait(webrtc_, "set-remote-description", offer);
    gst_webrtc_session_description_free(offer);
    // Done before the answer leaves, so the probe is in place before the host can send any media.
    watch_network();
    GstPromise* created = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "create-answer", nullptr, created);
    if (gst_promise_wait(created) != GST_PROMISE_RESULT_REPLIED) throw std::runtime_error("no answer made");
    GstWebRTCSessionDescription* answer = nullptr;
    // This yields a copy, which outlives the promise and is freed separately below.
    gst_structure_get(gst_promise_get_reply(created), "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
    gst_promise_unref(created);
    if (answer == nullptr) throw std::runtime_error("no answer made");
    wait(webrtc_, "set-local-description", answer);
    gchar* text = gst_sdp_message_as_text(answer->sdp);
    std::string result = text;
    g_free(text);
    gst_webrtc_session_description_free(answer);
    return result;
  }

  void add_candidate(const std::string& candidate) {
    // Index 0 is the first media line, whose transport the bundled media share.
    g_signal_emit_by_name(webrtc_, "add-ice-candidate", 0u, candidate.c_str());
  }

  // The receiver's own candidates since the last call.
  std::vector<std::string> take_candidates() {
    std::lock_guard lock(mutex_);
    return std::exchange(candidates_, {});
  }

  std::vector<Arrival> arrivals() {
    // Returns a copy and clears nothing, so later calls include earlier arrivals.
    std::lock_guard lock(mutex_);
    return arrivals_;
  }

 private:
  // Blocks until webrtcbin settles the promise, making each negotiation step finish before the
  // next begins.
  static void wait(GstElement* webrtc, const char* action, GstWebRTCSessionDescription* description) {
    GstPromise* promise = gst_promise_new();
    g_signal_emit_by_name(webrtc, action, description, promise);
    gst_promise_wait(promise);
    gst_promise_unref(promise);
  }

  // A probe on the network source of the transport, which exists once the offer is set.
  void watch_network() {
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(webrtc_));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
      auto* element = GST_ELEMENT(g_value_get_object(&item));
      GstElementFactory* factory = gst_element_get_factory(element);
      // Matched by factory name, since element instance names vary; the search is recursive
      // because the source sits in nested bins.
      if (factory != nullptr && std::string(GST_OBJECT_NAME(factory)) == "nicesrc") {
        GstPad* pad = gst_element_get_static_pad(element, "src");
        gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), on_packets,
                          this, nullptr);
        gst_object_unref(pad);
      }
      // Drops the reference to this element so the value can take the next one.
      g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
  }

  static gboolean note_packet(GstBuffer** buffer, guint, gpointer self) {
    static_cast<WireReceiver*>(self)->note(*buffer);
    return TRUE;
  }

  static GstPadProbeReturn on_packets(GstPad*, GstPadProbeInfo* info, gpointer self) {
    // A probe call carries either one buffer or a list; asking for the other is an error.
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
      if (GstBuffer* buffer = gst_pad_probe_info_get_buffer(info)) static_cast<WireReceiver*>(self)->note(buffer);
    } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
      if (GstBufferList* list = gst_pad_probe_info_get_buffer_list(info))
        gst_buffer_list_foreach(list, note_packet, self);
    }
    // Packets pass on unchanged, so decryption and the rest of the pipeline work as usual.
    return GST_PAD_PROBE_OK;
  }

  // RTP version 2, payload type 96 (the video), marker bit set: a frame's last packet.
  void note(GstBuffer* buffer) {
    // Taken before parsing and locking, so waiting for the mutex does not shift the measured time.
    const Clock::time_point now = Clock::now();
    std::uint8_t header[8];
    if (gst_buffer_extract(buffer, 0, header, sizeof header) != sizeof header) return;
    // For example, bytes 0x80 0xE0 give version 2, type 96 and a set marker, so they pass; 0x80
    // 0x60 has no marker and is skipped.
    if ((header[0] >> 6) != 2 || (header[1] & 0x7f) != 96 || (header[1] & 0x80) == 0) return;
    // The timestamp is big-endian in bytes 4 to 7: 00 01 5F 90 becomes 90000.
    const std::uint32_t rtp_time = (std::uint32_t(header[4]) << 24) | (std::uint32_t(header[5]) << 16) |
                                   (std::uint32_t(header[6]) << 8) | header[7];
    std::lock_guard lock(mutex_);
    arrivals_.push_back({rtp_time, now});
  }

  GstElement* pipeline_ = nullptr;
  // Borrowed: the pipeline owns it after gst_bin_add, so the destructor releases only the
  // pipeline.
  GstElement* webrtc_ = nullptr;
  std::mutex mutex_;
  std::vector<std::string> candidates_;
  std::vector<Arrival> arrivals_;
};

}  // namespace tarnell::bench
