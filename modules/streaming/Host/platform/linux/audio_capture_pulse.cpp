// The game's sound through the PulseAudio protocol (PipeWire's pulse server speaks it): its sink
// inputs found by "application.process.id", one record stream per sink input on its sink's
// monitor, the streams mixed as they are read.

#include "audio_capture.hpp"

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <pulse/pulseaudio.h>

namespace zep {

namespace {

// The parent of `pid` from /proc/<pid>/stat (field 4, after the parenthesised name), 0 if none.
std::uint32_t parentOf(std::uint32_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 1));
  char state = 0;
  std::uint32_t parent = 0;
  rest >> state >> parent;
  return rest ? parent : 0;
}

struct Found {
  std::uint32_t index;
  std::uint32_t sink;
};

}  // namespace

bool inProcessTree(std::uint32_t pid, std::uint32_t root) {
  // A chain longer than 64 parents is not followed further.
  for (int depth = 0; pid > 1 && depth < 64; ++depth) {
    if (pid == root) return true;
    pid = parentOf(pid);
  }
  return pid == root;
}

struct LoopbackCapture::Impl {
  struct Recording {
    pa_stream* stream = nullptr;
    std::vector<float> samples;  // guarded by mutex
    bool ended = false;          // guarded by mutex
  };

  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  std::uint32_t channels = 2;
  std::vector<std::unique_ptr<Recording>> recordings;

  std::mutex mutex;
  std::condition_variable ready;
  bool broken = false;  // guarded by mutex

  static void onContextState(pa_context*, void* self) {
    pa_threaded_mainloop_signal(static_cast<Impl*>(self)->loop, 0);
  }

  static void onStreamState(pa_stream* stream, void* data) {
    auto* self = static_cast<Impl*>(data);
    pa_threaded_mainloop_signal(self->loop, 0);
    pa_stream_state_t state = pa_stream_get_state(stream);
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
      std::lock_guard lock(self->mutex);
      for (auto& recording : self->recordings) {
        if (recording->stream == stream) recording->ended = true;
      }
      self->ready.notify_all();
    }
  }

  static void onRead(pa_stream* stream, std::size_t, void* data) {
    auto* self = static_cast<Impl*>(data);
    Recording* recording = nullptr;
    for (auto& r : self->recordings) {
      if (r->stream == stream) recording = r.get();
    }
    const void* bytes = nullptr;
    std::size_t size = 0;
    while (pa_stream_readable_size(stream) > 0 && pa_stream_peek(stream, &bytes, &size) == 0 && size > 0) {
      if (recording) {
        std::lock_guard lock(self->mutex);
        std::size_t count = size / sizeof(float);
        if (bytes) {
          const float* floats = static_cast<const float*>(bytes);
          recording->samples.insert(recording->samples.end(), floats, floats + count);
        } else {
          recording->samples.insert(recording->samples.end(), count, 0.0f);  // a hole: silence
        }
      }
      pa_stream_drop(stream);
    }
    self->ready.notify_all();
  }

  static void onSinkInput(pa_context*, const pa_sink_input_info* info, int eol, void* data) {
    auto* request = static_cast<std::pair<Impl*, std::pair<std::uint32_t, std::vector<Found>*>>*>(data);
    if (eol) {
      pa_threaded_mainloop_signal(request->first->loop, 0);
      return;
    }
    const char* pid = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
    if (!pid) return;
    char* end = nullptr;
    unsigned long value = std::strtoul(pid, &end, 10);
    if (end == pid || *end || value == 0 || value > UINT32_MAX) return;
    if (inProcessTree(static_cast<std::uint32_t>(value), request->second.first)) {
      request->second.second->push_back(Found{info->index, info->sink});
    }
  }

  static void onSink(pa_context*, const pa_sink_info* info, int eol, void* data) {
    auto* request = static_cast<std::pair<Impl*, std::uint32_t*>*>(data);
    if (eol) {
      pa_threaded_mainloop_signal(request->first->loop, 0);
      return;
    }
    *request->second = info->monitor_source;
  }

  // The mainloop lock is held by the callers of the helpers below.
  bool waitOperation(pa_operation* operation) {
    if (!operation) return false;
    while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop);
    pa_operation_unref(operation);
    return true;
  }

  std::uint32_t connect() {
    loop = pa_threaded_mainloop_new();
    if (!loop) return kCaptureServerFailed;
    context = pa_context_new(pa_threaded_mainloop_get_api(loop), "Zep stream host");
    if (!context) return kCaptureServerFailed;
    pa_context_set_state_callback(context, onContextState, this);
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return kCaptureServerFailed;
    if (pa_threaded_mainloop_start(loop) < 0) return kCaptureServerFailed;
    pa_threaded_mainloop_lock(loop);
    for (;;) {
      pa_context_state_t state = pa_context_get_state(context);
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state)) {
        pa_threaded_mainloop_unlock(loop);
        return kCaptureServerFailed;
      }
      pa_threaded_mainloop_wait(loop);
    }
    pa_threaded_mainloop_unlock(loop);
    return 0;
  }

  std::vector<Found> findStreams(std::uint32_t game_pid) {
    std::vector<Found> found;
    std::pair<Impl*, std::pair<std::uint32_t, std::vector<Found>*>> request{this, {game_pid, &found}};
    pa_threaded_mainloop_lock(loop);
    waitOperation(pa_context_get_sink_input_info_list(context, onSinkInput, &request));
    pa_threaded_mainloop_unlock(loop);
    return found;
  }

  std::uint32_t record(const Found& input, std::uint32_t sample_rate) {
    pa_threaded_mainloop_lock(loop);
    std::uint32_t monitor = PA_INVALID_INDEX;
    std::pair<Impl*, std::uint32_t*> sinkRequest{this, &monitor};
    waitOperation(pa_context_get_sink_info_by_index(context, input.sink, onSink, &sinkRequest));
    pa_sample_spec format{PA_SAMPLE_FLOAT32LE, sample_rate, static_cast<std::uint8_t>(channels)};
    pa_stream* stream = monitor == PA_INVALID_INDEX ? nullptr : pa_stream_new(context, "Zep game audio", &format, nullptr);
    if (!stream) {
      pa_threaded_mainloop_unlock(loop);
      return kCaptureServerFailed;
    }
    {
      std::lock_guard lock(mutex);
      recordings.push_back(std::make_unique<Recording>());
      recordings.back()->stream = stream;
    }
    pa_stream_set_monitor_stream(stream, input.index);
    pa_stream_set_state_callback(stream, onStreamState, this);
    pa_stream_set_read_callback(stream, onRead, this);
    // Fragments of 10 ms keep the latency low; the reader takes whole 20 ms blocks.
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(10'000, &format));
    const std::string source = std::to_string(monitor);
    if (pa_stream_connect_record(stream, source.c_str(), &attr,
                                 static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY)) < 0) {
      pa_threaded_mainloop_unlock(loop);
      return kCaptureServerFailed;
    }
    for (;;) {
      pa_stream_state_t state = pa_stream_get_state(stream);
      if (state == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(state)) {
        pa_threaded_mainloop_unlock(loop);
        return kCaptureServerFailed;
      }
      pa_threaded_mainloop_wait(loop);
    }
    pa_threaded_mainloop_unlock(loop);
    return 0;
  }

  void close() {
    if (loop) {
      pa_threaded_mainloop_lock(loop);
      for (auto& recording : recordings) {
        pa_stream_set_state_callback(recording->stream, nullptr, nullptr);
        pa_stream_set_read_callback(recording->stream, nullptr, nullptr);
        pa_stream_disconnect(recording->stream);
        pa_stream_unref(recording->stream);
      }
      if (context) {
        pa_context_set_state_callback(context, nullptr, nullptr);
        pa_context_disconnect(context);
        pa_context_unref(context);
      }
      pa_threaded_mainloop_unlock(loop);
      pa_threaded_mainloop_stop(loop);
      pa_threaded_mainloop_free(loop);
    } else if (context) {
      pa_context_unref(context);
    }
    recordings.clear();
    loop = nullptr;
    context = nullptr;
  }
};

LoopbackCapture::LoopbackCapture() = default;
LoopbackCapture::~LoopbackCapture() { close(); }

bool LoopbackCapture::isOpen() const { return impl_ != nullptr; }

std::uint32_t LoopbackCapture::open(std::uint32_t game_pid, std::uint32_t sample_rate, std::uint32_t channels,
                                    std::chrono::milliseconds wait, std::stop_token stop) {
  if (game_pid == 0 || impl_ || (channels != 2 && channels != 6 && channels != 8)) return kCaptureInvalidArgument;
  auto impl = std::make_unique<Impl>();
  impl->channels = channels;
  if (std::uint32_t code = impl->connect()) {
    impl->close();
    return code;
  }
  // The game may open its playback a moment after the session starts: look again every 100 ms.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::vector<Found> found = impl->findStreams(game_pid);
  while (found.empty() && std::chrono::steady_clock::now() < deadline && !stop.stop_requested()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    found = impl->findStreams(game_pid);
  }
  if (found.empty()) {
    impl->close();
    return kCaptureTimedOut;
  }
  for (const Found& input : found) {
    if (std::uint32_t code = impl->record(input, sample_rate)) {
      impl->close();
      return code;
    }
  }
  impl_ = std::move(impl);
  return 0;
}

LoopbackCapture::Read LoopbackCapture::read(std::vector<float>& pending, std::chrono::milliseconds wait) {
  if (!impl_) return Read::failed;
  Impl& impl = *impl_;
  std::unique_lock lock(impl.mutex);
  auto available = [&] {
    for (auto& r : impl.recordings) {
      if (!r->samples.empty()) return true;
    }
    return false;
  };
  auto allEnded = [&] {
    for (auto& r : impl.recordings) {
      if (!r->ended) return false;
    }
    return true;
  };
  impl.ready.wait_for(lock, wait, [&] { return available() || allEnded(); });
  if (!available()) return allEnded() ? Read::failed : Read::none;
  // Mix: the longest buffer sets the length, every stream adds what it has of it.
  std::size_t length = 0;
  for (auto& r : impl.recordings) length = std::max(length, r->samples.size() / impl.channels * impl.channels);
  const std::size_t start = pending.size();
  pending.resize(start + length, 0.0f);
  for (auto& r : impl.recordings) {
    std::size_t take = std::min(length, r->samples.size() / impl.channels * impl.channels);
    for (std::size_t i = 0; i < take; ++i) pending[start + i] += r->samples[i];
    r->samples.erase(r->samples.begin(), r->samples.begin() + static_cast<std::ptrdiff_t>(take));
  }
  return Read::data;
}

void LoopbackCapture::close() {
  if (!impl_) return;
  impl_->close();
  impl_.reset();
}

}  // namespace zep
