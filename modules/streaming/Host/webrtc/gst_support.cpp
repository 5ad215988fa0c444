// GStreamer start-up and promise waiting shared by the peer and the transport self-test.

#include "gst_support.hpp"

#include <mutex>
#include <stdexcept>

namespace zep::gst {

void ensureInitialized() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

void waitPromise(GstPromise* promise, Reply& reply, const std::string& what) {
  reply.promise = promise;
  if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) throw std::runtime_error(what + ": no reply");
  reply.structure = gst_promise_get_reply(promise);
  GError* error = nullptr;
  if (reply.structure && gst_structure_has_field(reply.structure, "error")) {
    gst_structure_get(reply.structure, "error", G_TYPE_ERROR, &error, nullptr);
    std::string text = error && error->message ? error->message : "refused";
    if (error) g_error_free(error);
    throw std::runtime_error(what + ": " + text);
  }
}

}  // namespace zep::gst

#if defined(__SANITIZE_ADDRESS__)
// GLib's library constructor allocates once when the library is loaded and never frees it. The
// leak checker's fast unwinder stops inside GLib (built without frame pointers), so that
// allocation cannot be told apart from others made through GLib: sanitizer builds leave out of
// the leak report what GLib itself allocated (this hook is read at exit). The same holds for
// OpenSSL's allocations: the transport's DTLS element makes its certificate once per process and
// keeps it, and whether its last references are gone at exit depends on which of its threads
// ended first. Weak: a test program that opens a display brings its own list, which names GLib too.
extern "C" __attribute__((weak)) const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\nleak:libcrypto.so\n";
}
#endif
