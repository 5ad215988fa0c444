// Local playback through the PulseAudio protocol: one playback stream on the default sink,
// started corked and uncorked by the first block; a block that does not fit into the free part
// of the 100 ms buffer is dropped rather than waited for.

#include "local_playback.hpp"

#include <stdexcept>

#include <pulse/pulseaudio.h>

#include "platform/linux/pulse_connection.hpp"

namespace zep {

namespace {

// Plays blocks of 48 kHz stereo float samples on the default sink. open() builds a connection and
// a stream aside and installs them only once both are ready, so a set impl_ means that opening
// succeeded. play() and pause() hold the mainloop lock because the library's own thread works on
// the same stream, and they share the flag that tells whether it is uncorked. After play() throws,
// impl_ stays set, so open() makes no new stream until close() is called.
constexpr pa_sample_spec kFormat{PA_SAMPLE_FLOAT32LE, 48'000, 2};
constexpr pa_usec_t kBufferMicros = 100'000;

}  // namespace

struct LocalPlayback::Impl {
  PulseConnection server;
  pa_threaded_mainloop* loop = nullptr;  // server's, once connected
  pa_stream* stream = nullptr;
  bool started = false;

  static void onStreamState(pa_stream*, void* self) { pa_threaded_mainloop_signal(static_cast<Impl*>(self)->loop, 0); }

  // The stream connected and ready; the mainloop lock is held.
  bool connectStream(pa_context* context) {
    pa_sample_spec format = kFormat;
    stream = pa_stream_new(context, "Zep local playback", &format, nullptr);
    if (!stream) return false;
    pa_stream_set_state_callback(stream, onStreamState, this);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    // 100 ms is 4,800 frames of 8 bytes (two 4-byte floats), so 38,400 bytes; the fields set to -1
    // are left to the server.
    attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(kBufferMicros, &format));
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    if (pa_stream_connect_playback(stream, nullptr, &attr,
                                   static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY),
                                   nullptr, nullptr) < 0)
      return false;
    // The wait gives up the lock while it sleeps, which lets onStreamState run and signal; the
    // state is looked at again after each wake.
    for (;;) {
      pa_stream_state_t state = pa_stream_get_state(stream);
      if (state == PA_STREAM_READY) return true;
      if (!PA_STREAM_IS_GOOD(state)) return false;
      pa_threaded_mainloop_wait(loop);
    }
  }

  void close() {
    if (loop && stream) {
      pa_threaded_mainloop_lock(loop);
      // The callback goes first so that it cannot reach this object during the teardown, and the
      // stream goes before the server, whose close() frees the mainloop.
      pa_stream_set_state_callback(stream, nullptr, nullptr);
      pa_stream_disconnect(stream);
      pa_stream_unref(stream);
      pa_threaded_mainloop_unlock(loop);
    }
    server.close();
    stream = nullptr;
    loop = nullptr;
  }
};

LocalPlayback::LocalPlayback() = default;
LocalPlayback::~LocalPlayback() { close(); }

bool LocalPlayback::open() {
  if (impl_) return true;
  auto impl = std::make_unique<Impl>();
  bool ok = impl->server.connect("Zep stream host playback");
  // Must be set before connectStream(), which waits on it and whose callback signals it.
  impl->loop = impl->server.loop;
  if (ok) {
    pa_threaded_mainloop_lock(impl->loop);
    ok = impl->connectStream(impl->server.context);
    pa_threaded_mainloop_unlock(impl->loop);
  }
  if (!ok) {
    impl->close();
    return false;
  }
  impl_ = std::move(impl);
  return true;
}

void LocalPlayback::play(std::span<const float> block) {
  if (!impl_) return;
  Impl& impl = *impl_;
  const std::size_t bytes = block.size_bytes();
  pa_threaded_mainloop_lock(impl.loop);
  const bool ready = pa_stream_get_state(impl.stream) == PA_STREAM_READY;
  const std::size_t writable = ready ? pa_stream_writable_size(impl.stream) : static_cast<std::size_t>(-1);
  bool failed = !ready || writable == static_cast<std::size_t>(-1);
  // A block is queued whole or dropped whole, and a drop is not a failure.
  if (!failed && writable >= bytes) {
    // With no free callback the library copies the samples, so the caller may reuse the block on
    // return.
    failed = pa_stream_write(impl.stream, block.data(), bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0;
    if (!failed && !impl.started) {
      if (pa_operation* op = pa_stream_cork(impl.stream, 0, nullptr, nullptr)) pa_operation_unref(op);
      impl.started = true;
    }
  }
  pa_threaded_mainloop_unlock(impl.loop);
  if (failed) throw std::runtime_error("local playback failed");
}

void LocalPlayback::pause() {
  if (!impl_ || !impl_->started) return;
  Impl& impl = *impl_;
  pa_threaded_mainloop_lock(impl.loop);
  if (pa_operation* op = pa_stream_cork(impl.stream, 1, nullptr, nullptr)) pa_operation_unref(op);
  // Drops what is still queued, so that old sound is not heard when the next accepted block
  // uncorks the stream.
  if (pa_operation* op = pa_stream_flush(impl.stream, nullptr, nullptr)) pa_operation_unref(op);
  impl.started = false;
  pa_threaded_mainloop_unlock(impl.loop);
}

void LocalPlayback::close() {
  if (!impl_) return;
  impl_->close();
  impl_.reset();
}

}  // namespace zep
