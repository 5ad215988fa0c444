#pragma once
// Small helpers over GStreamer for the peer and the transport self-test: one-time start-up,
// waiting on a promise, and signal handlers that keep a shared object alive.

#include <memory>
#include <string>

#include <gst/gst.h>

namespace zep::gst {

// gst_init once per process.
void ensureInitialized();

// Emits `signal` on `element` with a new promise as last argument (after `arg`, when given),
// waits for the reply and returns it (owned by the promise, kept in `holder`). Throws with the
// reply's error text when there is one.
struct Reply {
  GstPromise* promise = nullptr;
  const GstStructure* structure = nullptr;
  Reply() = default;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply() {
    if (promise) gst_promise_unref(promise);
  }
};
void waitPromise(GstPromise* promise, Reply& reply, const std::string& what);

// Connects `callback` with a heap copy of `data` as user data, freed with the handler.
template <typename T>
gulong connectShared(gpointer instance, const char* signal, GCallback callback, const std::shared_ptr<T>& data) {
  auto* copy = new std::shared_ptr<T>(data);
  return g_signal_connect_data(
      instance, signal, callback, copy, [](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<T>*>(p); },
      GConnectFlags(0));
}

}  // namespace zep::gst
