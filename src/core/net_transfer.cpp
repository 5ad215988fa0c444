// The transfer engine: libcurl's multi interface driven by the async runtime, one loop per
// client, and one request carried hop by hop under the service's rules (net_rules.hpp).

#include "core/net.hpp"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "core/net_rules.hpp"
#include "support/ascii.hpp"
#include "support/secret.hpp"

namespace tarnell::core {

namespace {

// What may stand around a header line's name and value: blanks in front, and behind them also the
// line's CR LF.
constexpr std::string_view kFieldFront = " \t";
constexpr std::string_view kFieldBack = " \t\r\n";

// A redirect's own body is never handed on: up to this many bytes are read and dropped, so the
// connection can carry the next request; a longer one ends the reading at once.
constexpr std::uint64_t kRedirectBodyDrain = 64 * 1024;

// A certificate that does not verify, or a TLS handshake that the two sides cannot complete: the
// peer is not the server it claims to be or does not speak TLS as asked, which trying again or
// elsewhere does not mend.
bool is_tls_failure(CURLcode rc) {
  switch (rc) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED: return true;
    default: return false;
  }
}

// The connection itself broke during the handshake: the socket failed (reset, unreachable), or
// the server closed it, which the TLS library reports as SSL_ERROR_SYSCALL without a system
// error, or as an unexpected end. A network fault like any other, not a refused handshake.
bool connection_broke_in_handshake(CURLcode rc, std::string_view text, CURL* easy) {
  if (rc != CURLE_SSL_CONNECT_ERROR) return false;
  long os_error = 0;
  if (easy != nullptr && curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_error) == CURLE_OK && os_error != 0)
    return true;
  return text.find("SSL_ERROR_SYSCALL") != std::string_view::npos ||
         text.find("unexpected eof") != std::string_view::npos;
}

Error transport_error(CURLcode rc, const char* errbuf, CURL* easy) {
  std::string text = (errbuf != nullptr && errbuf[0] != '\0') ? std::string(errbuf) : curl_easy_strerror(rc);
  std::string_view code = kTransportCode;
  if (rc == CURLE_OPERATION_TIMEDOUT)
    code = kTimeoutCode;
  else if (is_tls_failure(rc) && !connection_broke_in_handshake(rc, text, easy))
    code = kTlsCode;
  return Error(std::move(text), std::string(code));
}

Error timeout_error() { return Error("Время ожидания ответа истекло", std::string(kTimeoutCode)); }

}  // namespace

// ---- the transfer loop of one client ----

struct Transfer;

class HttpEngine : public std::enable_shared_from_this<HttpEngine> {
 public:
  using Strand = asio::strand<asio::any_io_executor>;

  ~HttpEngine();

  // The loop runs on the single-thread loop of the first runtime that uses the client (or a
  // strand of the caller's executor off a runtime).
  Strand bind(const asio::any_io_executor& ex);
  void start(const std::shared_ptr<Transfer>& t);
  void abort(const std::shared_ptr<Transfer>& t, Error why);
  // Watches the transfer's time limit when one is due (see Transfer::watch_due).
  void arm_watch(const std::shared_ptr<Transfer>& t);
  // Holds the receiving until `until`, then goes on (a speed limit of the sink).
  void hold(const std::shared_ptr<Transfer>& t, std::chrono::steady_clock::time_point until);
  void collect_finished();

  CURLM* multi = nullptr;
  std::string ca_file, ca_dir;

 private:
  struct Socket {
    explicit Socket(Strand& s, curl_socket_t fd) : descriptor(s, fd) {}
    asio::posix::stream_descriptor descriptor;
    int want = 0;
    bool reading = false, writing = false, gone = false;
  };

  static int on_socket(CURL* easy, curl_socket_t s, int what, void* userp, void* socketp);
  static int on_timer(CURLM* multi, long timeout_ms, void* userp);
  void arm(const std::shared_ptr<Socket>& sk, curl_socket_t s);
  void arm_timer();
  void action(curl_socket_t s, int events);
  void finish(const std::shared_ptr<Transfer>& t);

  friend Result<ApiClient> tarnell::core::build_http_client();

  std::mutex bind_mutex_;
  std::optional<Strand> strand_;
  std::optional<asio::steady_timer> timer_;
  std::optional<std::chrono::steady_clock::time_point> timer_due_;
  bool timer_waiting_ = false;
  std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets_;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
};

struct Transfer : std::enable_shared_from_this<Transfer> {
  Transfer(std::shared_ptr<HttpEngine> e, const asio::any_io_executor& ex, const HttpEngine::Strand& strand)
      : engine(std::move(e)), watch(strand), hold(strand), done(ex, 1) {}
  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    for (curl_slist* h = headers; h != nullptr; h = h->next)
      if (h->data != nullptr) OPENSSL_cleanse(h->data, std::char_traits<char>::length(h->data));
    curl_slist_free_all(headers);
    wipe_secret(post_body);
  }

  std::shared_ptr<HttpEngine> engine;
  std::shared_ptr<BodySink> sink;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string post_body;
  char errbuf[CURL_ERROR_SIZE] = {};

  // The reply head as it arrives.
  long status = 0;
  std::optional<std::uint64_t> content_length;
  std::optional<std::string> location;
  bool chunked = false;
  bool head_done = false;
  bool redirect = false;
  std::uint64_t redirect_bytes = 0;
  bool redirect_cut = false;                                // reading of a long redirect body was stopped on purpose
  std::vector<std::pair<std::string, std::string>> fields;  // of this reply, when the sink wants them

  // The head and read time limits, on the client's strand: `watch_due` is when the transfer
  // fails unless it has moved on (none: nothing is watched now, as while it is held). The timer
  // is not re-aimed at every piece; when it fires early it waits again for the later instant.
  asio::steady_timer watch;
  std::optional<std::chrono::steady_clock::time_point> watch_due;
  bool watch_waiting = false;
  std::chrono::milliseconds read_limit{0};
  // The sink's hold of the receiving.
  asio::steady_timer hold;
  bool held = false;

  // Outcome; written on the client's strand, read after `done` has fired.
  std::optional<Error> failure;
  CURLcode result = CURLE_OK;
  bool added = false;
  bool finished = false;
  SignalChannel done;
};

HttpEngine::~HttpEngine() {
  for (auto& [fd, sk] : sockets_) {
    sk->gone = true;
    sk->descriptor.release();
  }
  sockets_.clear();
  if (timer_) timer_->cancel();
  if (multi != nullptr) curl_multi_cleanup(multi);
}

HttpEngine::Strand HttpEngine::bind(const asio::any_io_executor& ex) {
  std::lock_guard lock(bind_mutex_);
  if (!strand_) {
    Runtime* rt = Runtime::current();
    strand_.emplace(asio::make_strand(rt != nullptr ? rt->loop_executor() : ex));
    timer_.emplace(*strand_);
  }
  return *strand_;
}

void HttpEngine::start(const std::shared_ptr<Transfer>& t) {
  if (t->finished) return;  // cancelled before it began
  active_[t->easy] = t;
  t->added = true;
  CURLMcode rc = curl_multi_add_handle(multi, t->easy);
  if (rc != CURLM_OK) {
    active_.erase(t->easy);
    t->added = false;
    t->failure = Error(curl_multi_strerror(rc), "transport");
    finish(t);
    return;
  }
  arm_watch(t);
}

void HttpEngine::arm_watch(const std::shared_ptr<Transfer>& t) {
  if (t->finished || !t->watch_due || t->watch_waiting) return;
  t->watch_waiting = true;
  t->watch.expires_at(*t->watch_due);
  t->watch.async_wait([t](asio::error_code ec) {
    t->watch_waiting = false;
    if (ec || t->finished || !t->watch_due) return;
    if (*t->watch_due > std::chrono::steady_clock::now()) {
      t->engine->arm_watch(t);
      return;
    }
    t->engine->abort(t, timeout_error());
  });
}

void HttpEngine::hold(const std::shared_ptr<Transfer>& t, std::chrono::steady_clock::time_point until) {
  // Pausing from inside a write callback is allowed; data that arrives meanwhile stays in curl.
  curl_easy_pause(t->easy, CURLPAUSE_RECV);
  t->held = true;
  t->watch_due.reset();
  t->hold.expires_at(until);
  t->hold.async_wait([t](asio::error_code ec) {
    if (ec || t->finished || !t->held) return;
    t->held = false;
    if (t->read_limit.count() > 0) t->watch_due = std::chrono::steady_clock::now() + t->read_limit;
    // Going on may hand over what curl kept at once, and that piece may hold the transfer again.
    curl_easy_pause(t->easy, CURLPAUSE_CONT);
    t->engine->arm_watch(t);
    t->engine->collect_finished();
  });
}

void HttpEngine::abort(const std::shared_ptr<Transfer>& t, Error why) {
  if (t->finished) return;
  if (t->added) {
    active_.erase(t->easy);
    curl_multi_remove_handle(multi, t->easy);
    t->added = false;
  }
  t->failure = std::move(why);
  finish(t);
}

void HttpEngine::finish(const std::shared_ptr<Transfer>& t) {
  t->finished = true;
  t->watch.cancel();
  t->hold.cancel();
  t->done.try_send(asio::error_code{}, true);
}

int HttpEngine::on_socket(CURL*, curl_socket_t s, int what, void* userp, void*) {
  auto* self = static_cast<HttpEngine*>(userp);
  if (what == CURL_POLL_REMOVE) {
    auto it = self->sockets_.find(s);
    if (it != self->sockets_.end()) {
      it->second->gone = true;
      it->second->descriptor.release();  // curl closes the socket itself
      self->sockets_.erase(it);
    }
    return 0;
  }
  auto& sk = self->sockets_[s];
  if (!sk) sk = std::make_shared<Socket>(*self->strand_, s);
  sk->want = what;
  self->arm(sk, s);
  return 0;
}

void HttpEngine::arm(const std::shared_ptr<Socket>& sk, curl_socket_t s) {
  std::weak_ptr<HttpEngine> weak = weak_from_this();
  if ((sk->want & CURL_POLL_IN) && !sk->reading) {
    sk->reading = true;
    sk->descriptor.async_wait(asio::posix::descriptor_base::wait_read, [weak, sk, s](asio::error_code ec) {
      sk->reading = false;
      if (ec || sk->gone) return;
      auto self = weak.lock();
      if (!self) return;
      self->action(s, CURL_CSELECT_IN);
      if (!sk->gone) self->arm(sk, s);
    });
  }
  if ((sk->want & CURL_POLL_OUT) && !sk->writing) {
    sk->writing = true;
    sk->descriptor.async_wait(asio::posix::descriptor_base::wait_write, [weak, sk, s](asio::error_code ec) {
      sk->writing = false;
      if (ec || sk->gone) return;
      auto self = weak.lock();
      if (!self) return;
      self->action(s, CURL_CSELECT_OUT);
      if (!sk->gone) self->arm(sk, s);
    });
  }
}

int HttpEngine::on_timer(CURLM*, long timeout_ms, void* userp) {
  auto* self = static_cast<HttpEngine*>(userp);
  if (!self->timer_) return 0;
  if (timeout_ms < 0) {
    self->timer_due_.reset();
    return 0;  // a pending wait that fires finds nothing due and ends
  }
  const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  self->timer_due_ = due;
  // curl moves its deadline on almost every call; a wait that is already due sooner is kept
  // and re-aimed when it fires, instead of being cancelled and started again each time.
  if (self->timer_waiting_ && self->timer_->expiry() <= due) return 0;
  self->timer_->expires_at(due);
  self->arm_timer();
  return 0;
}

void HttpEngine::arm_timer() {
  timer_waiting_ = true;
  std::weak_ptr<HttpEngine> weak = weak_from_this();
  timer_->async_wait([weak](asio::error_code ec) {
    auto self = weak.lock();
    if (!self) return;
    if (ec) {
      // Cancelled by a re-aim: the newer wait owns the timer now.
      return;
    }
    self->timer_waiting_ = false;
    if (!self->timer_due_) return;
    if (*self->timer_due_ > std::chrono::steady_clock::now()) {
      self->timer_->expires_at(*self->timer_due_);
      self->arm_timer();
      return;
    }
    self->timer_due_.reset();
    self->action(CURL_SOCKET_TIMEOUT, 0);
  });
}

void HttpEngine::action(curl_socket_t s, int events) {
  int running = 0;
  curl_multi_socket_action(multi, s, events, &running);
  collect_finished();
}

void HttpEngine::collect_finished() {
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
    if (m->msg != CURLMSG_DONE) continue;
    CURL* easy = m->easy_handle;
    CURLcode rc = m->data.result;
    auto it = active_.find(easy);
    if (it == active_.end()) continue;
    auto t = it->second;
    active_.erase(it);
    curl_multi_remove_handle(multi, easy);
    t->added = false;
    t->result = rc;
    finish(t);
  }
}

namespace {

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const std::size_t len = size * count;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    auto sp = line.find(' ');
    long code = 0;
    if (sp != std::string_view::npos)
      for (std::size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
        code = code * 10 + (line[i] - '0');
    t->status = code;
    t->content_length.reset();
    t->location.reset();
    t->chunked = false;
    t->head_done = false;
    t->redirect = false;
    t->redirect_bytes = 0;
    t->fields.clear();
    return len;
  }
  if (ascii_trim(line, kFieldFront, kFieldBack).empty()) {
    if (t->status >= 100 && t->status < 200) return len;  // an interim reply
    t->head_done = true;
    if (is_redirect_status(t->status) && t->location) {
      t->redirect = true;
      if (!t->chunked && t->content_length && *t->content_length > kRedirectBodyDrain) {
        t->redirect_cut = true;
        return 0;
      }
      return len;
    }
    if (t->sink->on_header)
      for (const auto& [name, value] : t->fields) t->sink->on_header(name, value);
    t->fields.clear();
    if (t->read_limit.count() > 0) {
      t->watch_due = std::chrono::steady_clock::now() + t->read_limit;
      t->engine->arm_watch(t->shared_from_this());
    } else {
      t->watch_due.reset();
    }
    if (t->sink->on_head) {
      auto st = t->sink->on_head(static_cast<std::uint16_t>(t->status), t->chunked ? std::nullopt : t->content_length);
      if (!st) {
        t->failure = std::move(st).error();
        return 0;
      }
    }
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string_view name = ascii_trim(line.substr(0, colon), kFieldFront, kFieldBack);
  std::string_view value = ascii_trim(line.substr(colon + 1), kFieldFront, kFieldBack);
  if (t->sink->on_header) t->fields.emplace_back(name, value);
  if (ascii_iequals(name, "content-length")) {
    std::uint64_t n = 0;
    bool ok = !value.empty();
    for (char c : value) {
      if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10) {
        ok = false;
        break;
      }
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (ok) t->content_length = n;
  } else if (ascii_iequals(name, "location")) {
    t->location = std::string(value);
  } else if (ascii_iequals(name, "transfer-encoding")) {
    t->chunked = true;
  }
  return len;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const std::size_t len = size * count;
  if (len == 0) return len;
  if (t->redirect) {
    t->redirect_bytes += len;
    if (t->redirect_bytes <= kRedirectBodyDrain) return len;
    t->redirect_cut = true;
    return 0;
  }
  if (t->sink->on_chunk) {
    auto st = t->sink->on_chunk(std::string_view(data, len));
    if (!st) {
      t->failure = std::move(st).error();
      return 0;
    }
  }
  const bool timed = t->read_limit.count() > 0;
  if (timed || t->sink->hold_until) {
    const auto now = std::chrono::steady_clock::now();
    if (timed) t->watch_due = now + t->read_limit;
    if (t->sink->hold_until) {
      const auto until = t->sink->hold_until(len);
      if (until > now) t->engine->hold(t->shared_from_this(), until);
    }
  }
  return len;
}

// Ends a transfer that its task no longer waits for (the task was itself cancelled).
struct AbortOnExit {
  AbortOnExit(std::shared_ptr<Transfer> transfer, HttpEngine::Strand s)
      : t(std::move(transfer)), strand(std::move(s)) {}
  AbortOnExit(const AbortOnExit&) = delete;
  AbortOnExit& operator=(const AbortOnExit&) = delete;
  ~AbortOnExit() {
    if (t) asio::post(strand, [t = std::move(t)] { t->engine->abort(t, cancelled_error()); });
  }
  std::shared_ptr<Transfer> t;
  HttpEngine::Strand strand;
};

bool append_header(curl_slist*& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list, line.c_str());
  if (next == nullptr) return false;
  list = next;
  return true;
}

}  // namespace

// ---- building the client ----

Result<ApiClient> build_http_client() {
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK) return fail(Error(curl_easy_strerror(global), "transport"));
  auto engine = std::make_shared<HttpEngine>();
  engine->multi = curl_multi_init();
  if (engine->multi == nullptr) return fail(Error("Не удалось создать HTTP-клиент", "transport"));
  curl_multi_setopt(engine->multi, CURLMOPT_SOCKETFUNCTION, &HttpEngine::on_socket);
  curl_multi_setopt(engine->multi, CURLMOPT_SOCKETDATA, engine.get());
  curl_multi_setopt(engine->multi, CURLMOPT_TIMERFUNCTION, &HttpEngine::on_timer);
  curl_multi_setopt(engine->multi, CURLMOPT_TIMERDATA, engine.get());
  // The system's public roots; SSL_CERT_FILE and SSL_CERT_DIR replace them as in OpenSSL.
  if (const char* f = std::getenv("SSL_CERT_FILE"); f != nullptr && *f != '\0') engine->ca_file = f;
  if (const char* d = std::getenv("SSL_CERT_DIR"); d != nullptr && *d != '\0') engine->ca_dir = d;
  return ApiClient{std::nullopt, std::move(engine), nullptr};
}

// ---- one request, hop by hop ----

namespace {

// What every hop of one request shares.
struct Exchange {
  std::shared_ptr<HttpEngine> engine;
  asio::any_io_executor executor;
  HttpEngine::Strand strand;
  std::shared_ptr<BodySink> sink;
  CancellationToken cancel;
  std::optional<std::string> correlation;
  std::optional<std::chrono::steady_clock::time_point> deadline, head_deadline;
  std::chrono::milliseconds read_limit{0};
};

// How one hop ended: the reply's status and, for a redirect to follow, where it points.
struct HopReply {
  long status = 0;
  std::optional<std::string> location;
};

// One transfer to `current`, within what is left of the request's time limits.
Task<Result<HopReply>> run_hop(Exchange& x, const PreparedRequest& request, const Url& current) {
  using Clock = std::chrono::steady_clock;
  if (x.cancel.is_cancelled()) co_return fail(cancelled_error());
  const auto now = Clock::now();
  if ((x.deadline && *x.deadline <= now) || (x.head_deadline && *x.head_deadline <= now))
    co_return fail(timeout_error());
  auto left = [now](Clock::time_point until) {
    return std::max<long>(
        1, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count()));
  };
  const long total_ms = x.deadline ? left(*x.deadline) : 0;  // 0: curl's own "no limit"
  long connect_ms = total_ms;
  if (x.head_deadline)
    connect_ms = connect_ms > 0 ? std::min(connect_ms, left(*x.head_deadline)) : left(*x.head_deadline);

  auto t = std::make_shared<Transfer>(x.engine, x.executor, x.strand);
  t->watch_due = x.head_deadline;
  t->read_limit = x.read_limit;
  t->sink = x.sink;
  t->easy = curl_easy_init();
  if (t->easy == nullptr) co_return fail(Error("Не удалось создать HTTP-запрос", "transport"));
  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_URL, current.href().c_str());
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // Names are looked up on a thread of curl's threaded resolver. Ending a transfer while its
  // lookup still runs would wait for that thread on the client's loop (5 s and more for a
  // slow name server, every other transfer stalled with it); with this option curl leaves the
  // thread to finish on its own and frees it then.
  curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(e, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are judged here, hop by hop
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, total_ms);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 512L * 1024L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  if (!x.engine->ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, x.engine->ca_file.c_str());
  if (!x.engine->ca_dir.empty()) curl_easy_setopt(e, CURLOPT_CAPATH, x.engine->ca_dir.c_str());

  bool ok = true;
  for (std::string& line : hop_header_lines(request, current, x.correlation)) {
    ok = ok && append_header(t->headers, line);
    wipe_secret(line);
  }
  if (request.body) {
    t->post_body = *request.body;
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->post_body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->post_body.c_str());
  }
  if (!request.method.empty()) curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (!ok) co_return fail(Error("Не удалось создать HTTP-запрос", "transport"));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);

  std::optional<AbortOnExit> abort_on_exit;
  abort_on_exit.emplace(t, x.strand);
  auto registration = x.cancel.on_cancel(
      [t, strand = x.strand] { asio::post(strand, [t] { t->engine->abort(t, cancelled_error()); }); });
  asio::post(x.strand, [t] { t->engine->start(t); });
  auto [ec, got] = co_await t->done.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  registration.reset();
  (void)got;
  if (ec) co_return fail(cancelled_error());  // our task was cancelled; the guard ends the transfer
  abort_on_exit->t.reset();                   // the transfer has ended by itself
  abort_on_exit.reset();

  if (t->failure) co_return fail(*t->failure);
  const bool cut_on_purpose = t->redirect && t->redirect_cut && t->result == CURLE_WRITE_ERROR;
  if (t->result != CURLE_OK && !cut_on_purpose) co_return fail(transport_error(t->result, t->errbuf, e));
  if (!t->redirect) {
    if (!t->head_done) {
      long code = 0;
      curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
      t->status = code;
    }
    co_return HopReply{t->status, std::nullopt};
  }
  co_return HopReply{t->status, t->location};
}

}  // namespace

Task<Result<std::uint16_t>> stream_api_request(const ApiClient& api_ref, std::string_view url_text,
                                               const std::optional<Form>& form, std::optional<std::string_view> bearer,
                                               const CancellationToken& cancel_ref, BodySink sink,
                                               RequestOptions options) {
  // Everything is copied before the first suspension.
  ApiClient api = api_ref;
  CancellationToken cancel = cancel_ref;
  auto first = require_https_url(url_text);
  if (!first) co_return fail(std::move(first).error());
  if (!api.client) co_return fail(Error("Не удалось создать HTTP-клиент", "transport"));
  PreparedRequest request(std::move(*first));
  if (auto checked = prepare_request(request, form, bearer, options); !checked)
    co_return fail(std::move(checked).error());

  auto ex = co_await asio::this_coro::executor;
  Exchange x{.engine = api.client,
             .executor = ex,
             .strand = api.client->bind(ex),
             .sink = std::make_shared<BodySink>(std::move(sink)),
             .cancel = cancel,
             .correlation = api.correlation};
  const auto started = std::chrono::steady_clock::now();
  if (options.time_limit.count() > 0) x.deadline = started + options.time_limit;
  if (options.head_time_limit.count() > 0) x.head_deadline = started + options.head_time_limit;
  x.read_limit = options.read_time_limit;

  Url current = request.origin;
  for (int hop = 0;; ++hop) {
    auto reply = co_await run_hop(x, request, current);
    if (!reply) co_return fail(std::move(reply).error());
    if (!reply->location) co_return static_cast<std::uint16_t>(reply->status);
    auto next = follow_redirect(request, current, hop, reply->status, *reply->location);
    if (!next) co_return fail(std::move(next).error());
    current = std::move(*next);
  }
}

}  // namespace tarnell::core
