// The sound-server connection: a context on a threaded mainloop, its state waited for under the
// mainloop lock, and its end.

#include "platform/linux/pulse_connection.hpp"

namespace zep {

namespace {

// Opens and ends a sound-server connection whose state changes arrive on the mainloop's own
// thread. Each change wakes the wait in connect(), and a failed or terminated context is also
// passed to the lost callback if one is set. A connect() that fails leaves its partial objects for
// close().
void onContextState(pa_context* context, void* data) {
  auto* self = static_cast<PulseConnection*>(data);
  pa_threaded_mainloop_signal(self->loop, 0);
  pa_context_state_t state = pa_context_get_state(context);
  if ((state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) && self->lost) self->lost(self->lostData);
}

}  // namespace

bool PulseConnection::connect(const char* name) {
  loop = pa_threaded_mainloop_new();
  if (!loop) return false;
  context = pa_context_new(pa_threaded_mainloop_get_api(loop), name);
  if (!context) return false;
  // Registers this object's address, so it must not move until close().
  pa_context_set_state_callback(context, onContextState, this);
  if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
  if (pa_threaded_mainloop_start(loop) < 0) return false;
  pa_threaded_mainloop_lock(loop);
  bool ready = false;
  for (;;) {
    pa_context_state_t state = pa_context_get_state(context);
    if (state == PA_CONTEXT_READY) {
      ready = true;
      break;
    }
    if (!PA_CONTEXT_IS_GOOD(state)) break;
    pa_threaded_mainloop_wait(loop);
  }
  pa_threaded_mainloop_unlock(loop);
  return ready;
}

void PulseConnection::close() {
  if (loop) {
    pa_threaded_mainloop_lock(loop);
    if (context) {
      // Cleared first, so that our own disconnect is not reported as a lost connection.
      pa_context_set_state_callback(context, nullptr, nullptr);
      pa_context_disconnect(context);
      pa_context_unref(context);
    }
    pa_threaded_mainloop_unlock(loop);
    // Stopping joins the mainloop's thread, which may need the lock, so the lock is released
    // before.
    pa_threaded_mainloop_stop(loop);
    pa_threaded_mainloop_free(loop);
  } else if (context) {
    pa_context_unref(context);
  }
  context = nullptr;
  loop = nullptr;
}

}  // namespace zep
