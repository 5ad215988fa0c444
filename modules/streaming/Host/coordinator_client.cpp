// Coordinator requests on libcurl: fixed headers, 5-second phase limits, no redirects, a body
// cap, and a status- or transport-based error that says whether the loop may retry.

#include "coordinator_client.hpp"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <curl/curl.h>

#include "errors.hpp"
#include "secret.hpp"
#include "unicode.hpp"

namespace zep {

// Retryable are 408, 429 and everything from 500 up: a 503 may be tried again, while a 401 or an
// unfollowed 302 may not.
CoordinatorError CoordinatorError::fromStatus(int status) {
  bool retryable = status == 408 || status == 429 || status >= 500;
  return CoordinatorError("Zep coordinator HTTP " + std::to_string(status), status, retryable);
}

// Status 0 marks an error that is not based on an HTTP status.
CoordinatorError CoordinatorError::transport(const std::string& message, bool retryable) {
  return CoordinatorError(message, 0, retryable);
}

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct TextDeleter {
  void operator()(char* p) const { curl_free(p); }
};
using CurlText = std::unique_ptr<char, TextDeleter>;

// Returns null when the URL lacks the part, which lets the constructor test for presence alone.
// The text is allocated by libcurl and must be freed with curl_free.
CurlText part(CURLU* url, CURLUPart which) {
  char* value = nullptr;
  if (curl_url_get(url, which, &value, 0) != CURLUE_OK) return nullptr;
  return CurlText(value);
}

// Transport failures the loop retries: time-outs, unresolved names, refused or broken
// connections. TLS and other failures are not retried.
bool retryable_transport(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE: return true;
    default: return false;
  }
}

// State of one request, shared with the libcurl callbacks through their user pointers. It lives on
// the stack of request, so it is valid only during that call.
struct Exchange {
  std::string body;
  bool too_large = false;
  bool head_done = false;
  // Progress watch: a send or receive phase that moves no byte for 5 seconds fails.
  bool stalled = false;
  // Starting at -1 makes the first callback count as movement, even with 0 bytes moved.
  curl_off_t last_down = -1, last_up = -1;
  std::chrono::steady_clock::time_point last_move = std::chrono::steady_clock::now();
};

// A byte in either direction restarts the clock, so a slow but moving transfer has no total limit,
// while a server that accepts the request and stays silent is cut off after 5 seconds.
int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* x = static_cast<Exchange*>(user);
  auto now = std::chrono::steady_clock::now();
  if (down != x->last_down || up != x->last_up) {
    x->last_down = down;
    x->last_up = up;
    x->last_move = now;
  } else if (now - x->last_move >= std::chrono::milliseconds(CoordinatorClient::kTimeoutMs)) {
    // libcurl reports this abort as a callback abort, which retryable_transport does not list. The
    // flag lets request treat it as a retryable time-out.
    x->stalled = true;
    return 1;  // aborts the transfer
  }
  return 0;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  std::size_t n = size * count;
  x->head_done = true;
  // Tested before appending, so the body never grows past the cap; a body of exactly kMaxResponse
  // bytes is still accepted.
  if (x->body.size() + n > CoordinatorClient::kMaxResponse) {
    x->too_large = true;
    return 0;  // aborts the transfer
  }
  x->body.append(data, n);
  return n;
}

std::size_t on_header(char*, std::size_t size, std::size_t count, void* user) {
  static_cast<Exchange*>(user)->head_done = true;
  return size * count;
}

}  // namespace

// Accepts only a bare origin and stores it in one normal form, to which request appends its paths.
// Anything else throws, so an existing client has a usable origin.
CoordinatorClient::CoordinatorClient(const std::string& service) {
  static std::once_flag global;
  // libcurl's global setup is done once per process, however many clients are created.
  std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (!valid_utf8(service)) throw std::runtime_error("Invalid UTF-8");
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) throw std::runtime_error("HTTP initialization failed");
  if (service.empty() || curl_url_set(url.get(), CURLUPART_URL, service.c_str(), 0) != CURLUE_OK) {
    throw std::runtime_error("Invalid service URL");
  }
  CurlText scheme = part(url.get(), CURLUPART_SCHEME);
  CurlText host = part(url.get(), CURLUPART_HOST);
  CurlText path = part(url.get(), CURLUPART_PATH);
  if (!scheme || !host) throw std::runtime_error("Invalid service URL");
  std::string s = scheme.get();
  std::string h = host.get();
  // Plain http only to the loopback addresses the launcher also accepts as a local service.
  bool scheme_ok = s == "https" || (s == "http" && (h == "127.0.0.1" || h == "[::1]"));
  // The raw text is searched too, so a URL that merely ends in a bare question mark or hash sign
  // is refused.
  bool extras = part(url.get(), CURLUPART_USER) || part(url.get(), CURLUPART_PASSWORD) ||
                part(url.get(), CURLUPART_QUERY) || part(url.get(), CURLUPART_FRAGMENT) ||
                service.find('#') != std::string::npos || service.find('?') != std::string::npos;
  std::string p = path ? path.get() : "";
  if (!scheme_ok || extras || !(p.empty() || p == "/")) throw std::runtime_error("Unsafe service URL");
  CurlText port = part(url.get(), CURLUPART_PORT);
  secure_ = s == "https";
  // The port is always written out: https without a port gets ":443", http ":80".
  origin_ = s + "://" + h + ":" + (port ? std::string(port.get()) : std::string(secure_ ? "443" : "80"));

  // Created only after the URL checks, because the destructor does not run when a constructor
  // throws, and the handle would not be freed.
  curl_ = curl_easy_init();
  if (curl_ == nullptr) throw std::runtime_error("HTTP initialization failed");
  // The system's public roots; SSL_CERT_FILE replaces them as in OpenSSL.
  if (const char* f = std::getenv("SSL_CERT_FILE"); f != nullptr && *f != '\0') ca_file_ = f;
}

CoordinatorClient::~CoordinatorClient() {
  if (curl_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(curl_));
}

// Uses the client's single handle, which must not serve two threads at once. Transport failures
// and statuses outside 2xx throw CoordinatorError with a retry hint; bad arguments, failed setup
// and oversized bodies throw plain runtime errors.
nlohmann::json CoordinatorClient::request(const std::string& method, const std::string& path, const std::string& token,
                                          const std::optional<nlohmann::json>& body) {
  // Exactly 64 lowercase hex digits, so nothing such as a line break can enter the header built
  // from it.
  if (!is_lower_hex(token, 64)) throw std::runtime_error("Invalid host credential");
  CURL* e = static_cast<CURL*>(curl_);
  // Clears the options of the previous request, including its pointers to that call's Exchange,
  // but keeps open connections for reuse.
  curl_easy_reset(e);
  std::string url = origin_ + path;
  std::string payload = body ? body->dump() : std::string();  // compact; invalid UTF-8 throws
  std::string auth = "Authorization: Bearer " + token;
  curl_slist* headers = curl_slist_append(nullptr, auth.c_str());
  // curl_slist_append has copied the string, so this copy can be wiped at once.
  wipe(auth);
  headers = curl_slist_append(headers, "Content-Type: application/json");
  // An empty value removes the header, so libcurl does not hold back a larger body while waiting
  // for a 100 response.
  headers = curl_slist_append(headers, "Expect:");
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> header_list(headers, curl_slist_free_all);
  Exchange x;
  // The first failed option skips all later ones, and the single check below stops the request
  // before anything is sent.
  bool ok = headers != nullptr;
  ok = ok && curl_easy_setopt(e, CURLOPT_URL, url.c_str()) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_USERAGENT, "Zep Stream/0.2") == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers) == CURLE_OK;
  // Keeps libcurl from using signals for time-outs, which is needed in a program with several
  // threads.
  ok = ok && curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, kTimeoutMs) == CURLE_OK;
  // Send and receive: a phase that moves no byte for 5 seconds fails as a time-out.
  ok = ok && curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_XFERINFODATA, &x) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_WRITEDATA, &x) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_HEADERDATA, &x) == CURLE_OK;
  if (!ca_file_.empty()) ok = ok && curl_easy_setopt(e, CURLOPT_CAINFO, ca_file_.c_str()) == CURLE_OK;
  if (method == "POST") {
    ok = ok && curl_easy_setopt(e, CURLOPT_POST, 1L) == CURLE_OK;
    // The size must be set before COPYPOSTFIELDS, which copies that many bytes.
    ok = ok && curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size())) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, payload.c_str()) == CURLE_OK;
  } else if (method != "GET") {
    // Other methods are refused through the same check as a failed option.
    ok = false;
  }
  if (!ok) throw std::runtime_error("HTTP initialization failed");
  // Redirects are never followed (libcurl's default, kept explicit): a 3xx is an error status.
  if (curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L) != CURLE_OK) throw std::runtime_error("Redirect policy failed");

  CURLcode code = curl_easy_perform(e);
  // Looked at before the result code, where the abort by on_body would appear as an ordinary write
  // error.
  if (x.too_large) throw std::runtime_error("HTTP response too large");
  long status = 0;
  if (code != CURLE_OK) {
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    // A status other than 0 means the response had begun before the transfer failed.
    const char* message = status != 0 ? "HTTP read failed" : "Zep coordinator unavailable";
    throw CoordinatorError::transport(message, x.stalled || retryable_transport(code));
  }
  if (curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status == 0) {
    throw std::runtime_error("HTTP status unavailable");
  }
  if (status < 200 || status >= 300) throw CoordinatorError::fromStatus(static_cast<int>(status));
  // A success without a body, such as a 204, gives an empty object instead of a parse error.
  if (x.body.empty()) return nlohmann::json::object();
  // Malformed JSON throws, and comments in it count as malformed.
  return nlohmann::json::parse(x.body, nullptr, true, false);
}

}  // namespace zep
