// The game's sound through the PulseAudio protocol (PipeWire's pulse server speaks it): its sink
// inputs found by "application.process.id", one record stream per sink input on its sink's
// monitor, the streams mixed as they are read. The server's sink-input events are watched for the
// whole capture, so a stream the game opens at any time is recorded from then on.

#include "audio_capture.hpp"

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <list>
#include <mutex>
#include <set>
#include <sstream>
#include <string>

#include <pulse/pulseaudio.h>

#include "platform/linux/pulse_connection.hpp"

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

}  // namespace

bool inProcessTree(std::uint32_t pid, std::uint32_t root) {
  // A chain longer than 64 parents is not followed further.
  for (int depth = 0; pid > 1 && depth < 64; ++depth) {
    if (pid == root) return true;
    pid = parentOf(pid);
  }
  return pid == root;
}

// Threads: the sound server's callbacks run on the mainloop's thread with the mainloop lock
// held; the reader takes the mainloop lock before `mutex`. `recordings` changes only under both,
// `attaching` only under the mainloop lock.
struct LoopbackCapture::Impl {
  struct Recording {
    Impl* owner = nullptr;
    pa_stream* stream = nullptr;
    std::vector<float> samples;  // guarded by mutex
    bool ended = false;          // guarded by mutex
  };
  // A game stream between its discovery and its record stream: its sink's monitor is asked for.
  struct Attach {
    Impl* owner = nullptr;
    std::uint32_t input = PA_INVALID_INDEX;
    std::uint32_t monitor = PA_INVALID_INDEX;
  };

  PulseConnection server;
  pa_threaded_mainloop* loop = nullptr;  // server's, once connected
  pa_context* context = nullptr;
  std::uint32_t gamePid = 0;
  std::uint32_t sampleRate = 48'000;
  std::uint32_t channels = 2;
  std::vector<std::unique_ptr<Recording>> recordings;
  std::list<Attach> attaching;
  std::set<std::uint32_t> seen;  // sink inputs already taken (the server never reuses an index)

  std::mutex mutex;
  std::condition_variable ready;
  bool broken = false;  // guarded by mutex

  static void onLost(void* data) {
    auto* self = static_cast<Impl*>(data);
    std::lock_guard lock(self->mutex);
    self->broken = true;
    self->ready.notify_all();
  }

  static void onStreamState(pa_stream* stream, void* data) {
    auto* recording = static_cast<Recording*>(data);
    pa_stream_state_t state = pa_stream_get_state(stream);
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
      std::lock_guard lock(recording->owner->mutex);
      recording->ended = true;
      recording->owner->ready.notify_all();
    }
  }

  static void onRead(pa_stream* stream, std::size_t, void* data) {
    auto* recording = static_cast<Recording*>(data);
    Impl& self = *recording->owner;
    const void* bytes = nullptr;
    std::size_t size = 0;
    while (pa_stream_readable_size(stream) > 0 && pa_stream_peek(stream, &bytes, &size) == 0 && size > 0) {
      {
        std::lock_guard lock(self.mutex);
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
    self.ready.notify_all();
  }

  // A sink input listed or announced: a stream of the game's process tree is attached.
  static void onSinkInput(pa_context*, const pa_sink_input_info* info, int eol, void* data) {
    auto* self = static_cast<Impl*>(data);
    if (eol) {
      pa_threaded_mainloop_signal(self->loop, 0);
      return;
    }
    const char* pid = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
    if (!pid) return;
    char* end = nullptr;
    unsigned long value = std::strtoul(pid, &end, 10);
    if (end == pid || *end || value == 0 || value > UINT32_MAX) return;
    if (!inProcessTree(static_cast<std::uint32_t>(value), self->gamePid)) return;
    if (!self->seen.insert(info->index).second) return;
    self->attaching.push_back(Attach{self, info->index});
    pa_operation* op = pa_context_get_sink_info_by_index(self->context, info->sink, onSink, &self->attaching.back());
    if (op) {
      pa_operation_unref(op);
    } else {
      self->attaching.pop_back();
    }
  }

  static void onSink(pa_context*, const pa_sink_info* info, int eol, void* data) {
    auto* attach = static_cast<Attach*>(data);
    Impl* self = attach->owner;
    if (!eol) {
      attach->monitor = info->monitor_source;
      return;
    }
    if (attach->monitor != PA_INVALID_INDEX) self->record(attach->input, attach->monitor);
    self->attaching.remove_if([&](const Attach& a) { return &a == attach; });
  }

  static void onEvent(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index, void* data) {
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility != PA_SUBSCRIPTION_EVENT_SINK_INPUT || kind != PA_SUBSCRIPTION_EVENT_NEW) return;
    if (pa_operation* op = pa_context_get_sink_input_info(context, index, onSinkInput, data)) pa_operation_unref(op);
  }

  // Starts recording one sink input from its sink's monitor; the mainloop lock is held. A stream
  // that cannot be made is left out: the game's other streams go on.
  void record(std::uint32_t input, std::uint32_t monitor) {
    pa_sample_spec format{PA_SAMPLE_FLOAT32LE, sampleRate, static_cast<std::uint8_t>(channels)};
    pa_stream* stream = pa_stream_new(context, "Zep game audio", &format, nullptr);
    if (!stream) return;
    auto recording = std::make_unique<Recording>();
    recording->owner = this;
    recording->stream = stream;
    pa_stream_set_monitor_stream(stream, input);
    pa_stream_set_state_callback(stream, onStreamState, recording.get());
    pa_stream_set_read_callback(stream, onRead, recording.get());
    // Fragments of 10 ms keep the latency low; the reader takes whole 20 ms blocks.
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(10'000, &format));
    const std::string source = std::to_string(monitor);
    if (pa_stream_connect_record(stream, source.c_str(), &attr,
                                 static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY)) < 0) {
      release(*recording);
      return;
    }
    std::lock_guard lock(mutex);
    recordings.push_back(std::move(recording));
  }

  // The mainloop lock is held.
  static void release(Recording& recording) {
    pa_stream_set_state_callback(recording.stream, nullptr, nullptr);
    pa_stream_set_read_callback(recording.stream, nullptr, nullptr);
    pa_stream_disconnect(recording.stream);
    pa_stream_unref(recording.stream);
    recording.stream = nullptr;
  }

  // The mainloop lock is held by the callers of the helper below.
  bool waitOperation(pa_operation* operation) {
    if (!operation) return false;
    while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop);
    pa_operation_unref(operation);
    return true;
  }

  static void onSubscribed(pa_context*, int success, void* data) {
    auto* result = static_cast<std::pair<Impl*, int>*>(data);
    result->second = success;
    pa_threaded_mainloop_signal(result->first->loop, 0);
  }

  std::uint32_t connect() {
    server.lost = onLost;
    server.lostData = this;
    const bool ready = server.connect("Zep stream host");
    loop = server.loop;
    context = server.context;
    return ready ? 0 : kCaptureServerFailed;
  }

  // Subscribes to the sink-input events first, then lists the streams already there, so that
  // none falls between the two (one seen twice is taken once).
  std::uint32_t watch() {
    pa_threaded_mainloop_lock(loop);
    pa_context_set_subscribe_callback(context, onEvent, this);
    std::pair<Impl*, int> subscribed{this, -1};
    pa_operation* op = pa_context_subscribe(context, PA_SUBSCRIPTION_MASK_SINK_INPUT, onSubscribed, &subscribed);
    const bool asked = op != nullptr;
    if (op) {
      while (subscribed.second < 0 && pa_operation_get_state(op) == PA_OPERATION_RUNNING)
        pa_threaded_mainloop_wait(loop);
      pa_operation_unref(op);
    }
    const bool listed = asked && subscribed.second > 0 &&
                        waitOperation(pa_context_get_sink_input_info_list(context, onSinkInput, this));
    pa_threaded_mainloop_unlock(loop);
    return listed ? 0 : kCaptureServerFailed;
  }

  // Drops the record streams that ended with nothing left to read.
  void pruneEnded() {
    pa_threaded_mainloop_lock(loop);
    {
      std::lock_guard lock(mutex);
      std::erase_if(recordings, [](const std::unique_ptr<Recording>& r) {
        if (!r->ended || !r->samples.empty()) return false;
        release(*r);
        return true;
      });
    }
    pa_threaded_mainloop_unlock(loop);
  }

  void close() {
    if (loop && context) {
      pa_threaded_mainloop_lock(loop);
      for (auto& recording : recordings) release(*recording);
      pa_context_set_subscribe_callback(context, nullptr, nullptr);
      pa_threaded_mainloop_unlock(loop);
    }
    server.close();
    recordings.clear();
    attaching.clear();
    loop = nullptr;
    context = nullptr;
  }
};

LoopbackCapture::LoopbackCapture() = default;
LoopbackCapture::~LoopbackCapture() { close(); }

bool LoopbackCapture::isOpen() const { return impl_ != nullptr; }

std::uint32_t LoopbackCapture::open(std::uint32_t game_pid, std::uint32_t sample_rate, std::uint32_t channels) {
  if (game_pid == 0 || impl_ || (channels != 2 && channels != 6 && channels != 8)) return kCaptureInvalidArgument;
  auto impl = std::make_unique<Impl>();
  impl->gamePid = game_pid;
  impl->sampleRate = sample_rate;
  impl->channels = channels;
  std::uint32_t code = impl->connect();
  if (code == 0) code = impl->watch();
  if (code != 0) {
    impl->close();
    return code;
  }
  impl_ = std::move(impl);
  return 0;
}

LoopbackCapture::Read LoopbackCapture::read(std::vector<float>& pending, std::chrono::milliseconds wait) {
  if (!impl_) return Read::failed;
  Impl& impl = *impl_;
  impl.pruneEnded();
  std::unique_lock lock(impl.mutex);
  auto available = [&] {
    for (auto& r : impl.recordings) {
      if (r->samples.size() >= impl.channels) return true;
    }
    return false;
  };
  impl.ready.wait_for(lock, wait, [&] { return available() || impl.broken; });
  if (!available()) return impl.broken ? Read::failed : Read::none;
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

std::size_t LoopbackCapture::streamCount() const {
  if (!impl_) return 0;
  std::lock_guard lock(impl_->mutex);
  return static_cast<std::size_t>(
      std::count_if(impl_->recordings.begin(), impl_->recordings.end(), [](const auto& r) { return !r->ended; }));
}

void LoopbackCapture::close() {
  if (!impl_) return;
  impl_->close();
  impl_.reset();
}

}  // namespace zep
