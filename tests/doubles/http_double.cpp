/*
 * Runs a scripted HTTP/1.1 server on a loopback port, in the clear or over TLS with certificates
 * made in memory. The constructor listens, starts one accept coroutine and then the threads that
 * run the io_context. Each connection gets its own coroutine, which parses a request, records it,
 * calls the matching handler and writes the reply with whatever faults it asks for, then loops or
 * closes. Test threads share the routes, records and counters with those coroutines under one
 * mutex, and a condition variable wakes tests that wait for requests or stalls.
 */
#include "doubles/http_double.hpp"

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ssl.hpp>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "support/ascii.hpp"
#include "support/random.hpp"

namespace tarnell::test {

namespace {

// Blanks around a header field's name and value; behind them also the CR of the line's CR LF.
std::string_view trim(std::string_view s) { return ascii_trim(s, " \t", " \t\r"); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes form encoding: "a%2Fb+c" becomes "a/b c". A "%" not followed by two hex digits is kept
// as it stands, so "100%" comes out unchanged.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits on "&" and the first "=" before decoding, so an encoded "%26" or "%3D" stays inside its
// value. Empty pairs are skipped, a name without "=" gets an empty value, and the last duplicate
// wins: "a=1&b&&a=2" gives a="2" and b="".
std::map<std::string, std::string> parse_pairs(std::string_view s) {
  std::map<std::string, std::string> out;
  while (!s.empty()) {
    auto amp = s.find('&');
    std::string_view pair = s.substr(0, amp);
    auto eq = pair.find('=');
    if (!pair.empty()) {
      if (eq == std::string_view::npos)
        out[percent_decode(pair)] = "";
      else
        out[percent_decode(pair.substr(0, eq))] = percent_decode(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    s.remove_prefix(amp + 1);
  }
  return out;
}

const char* reason_for(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// ---- test certificates ----

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

// Turns a failed OpenSSL step into an exception, which leaves the TestCa constructor and so ends
// the test's setup.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context tells OpenSSL whose keys to use: "hash" is computed from the subject's public key
  // and "keyid:always" is taken from the issuer. The subject's key must therefore be set before
  // extensions are added.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  // X509_add_ext stores a copy, so the extension made here still has to be freed.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Builds and signs one certificate. A null issuer makes it self-signed: its own name becomes the
// issuer name, and the caller passes the certificate's own key as issuer_key.
Cert make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial, bool ca) {
  Cert cert(X509_new());
  check(cert != nullptr, "new");
  // Version numbers count from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Validity starts an hour in the past, so a small clock difference does not make the certificate
  // "not yet valid"; it ends two days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509* iss = issuer != nullptr ? issuer : cert.get();
  if (ca) {
    add_ext(cert.get(), iss, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(cert.get(), iss, NID_subject_key_identifier, "hash");
  } else {
    add_ext(cert.get(), iss, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), iss, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_ext(cert.get(), iss, NID_ext_key_usage, "serverAuth");
    add_ext(cert.get(), iss, NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost");
    add_ext(cert.get(), iss, NID_subject_key_identifier, "hash");
    // This copies the issuer's subject key identifier, so the CA certificate must already carry
    // one; the branch above adds it.
    add_ext(cert.get(), iss, NID_authority_key_identifier, "keyid:always");
  }
  // Signing comes last because the signature covers the names, dates, key and extensions set
  // above.
  check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "sign");
  return cert;
}

std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  // The pointer refers to memory the BIO owns, so the text is copied into a string before
  // BIO_free.
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

std::string pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // With no cipher given, the key is written unencrypted, so it loads later without a password.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (ascii_iequals(k, name)) return v;
  return std::nullopt;
}

std::map<std::string, std::string> RecordedRequest::form() const { return parse_pairs(body); }
std::map<std::string, std::string> RecordedRequest::query_fields() const { return parse_pairs(query); }

Response Response::text(int status, std::string body, std::string content_type) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", std::move(content_type));
  return r;
}

Response Response::json(int status, std::string body) { return text(status, std::move(body), "application/json"); }

Response Response::redirect(int status, std::string location) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

// Makes the CA first, since the server certificate is signed with its key and takes its name and
// key identifier. The OpenSSL objects are freed when the constructor ends; what remains is PEM
// text and the CA file.
TestCa::TestCa() {
  Pkey ca_key(EVP_EC_gen("P-256"));
  Pkey server_key(EVP_EC_gen("P-256"));
  check(ca_key && server_key, "key");
  Cert ca = make_cert(ca_key.get(), "Tarnell Test CA", nullptr, ca_key.get(), 1, true);
  Cert server = make_cert(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(), 2, false);
  ca_pem_ = pem_of(ca.get());
  server_cert_pem_ = pem_of(server.get());
  server_key_pem_ = pem_of(server_key.get());
  // The random part keeps test processes that run at the same time from overwriting or removing
  // each other's file.
  ca_file_ = std::filesystem::temp_directory_path() / ("tarnell-test-ca-" + random_hex_token() + ".pem");
  // The temporary stream is closed at the end of this statement, so the file is complete before a
  // path to it is handed out.
  std::ofstream(ca_file_, std::ios::binary) << ca_pem_;
}

TestCa::~TestCa() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove(ca_file_, ec);
}

const TestCa& TestCa::get() {
  static const TestCa ca;
  return ca;
}

void TestCa::trust() { ::setenv("SSL_CERT_FILE", get().ca_file().c_str(), 1); }

// ---- the server ----

struct HttpDouble::Impl {
  // Declared first because the acceptor and the timer are built on it: members are destroyed in
  // reverse order, so it outlives them.
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io};
  std::optional<asio::ssl::context> ssl;
  // Used as an event rather than a clock: it is set to a time that never comes, and stalled
  // replies wait on it until release_stalls() cancels it.
  asio::steady_timer stall_release{io, asio::steady_timer::time_point::max()};
  std::vector<std::thread> threads;
  bool tls = false;

  // Guards routes, recorded, stalls and connections. The condition variable is signalled for new
  // records and stalls, but not for new connections.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::map<std::pair<std::string, std::string>, Handler> routes;
  std::vector<RecordedRequest> recorded;
  std::size_t stalls = 0;
  std::size_t connections = 0;

  // A route for the exact method wins over a "*" route on the same path. The handler is returned
  // as a copy, so it can run without the lock and survives being replaced meanwhile; an empty one
  // means no route.
  Handler find(const std::string& method, const std::string& path) {
    std::lock_guard lock(mutex);
    auto it = routes.find({method, path});
    if (it == routes.end()) it = routes.find({"*", path});
    return it == routes.end() ? Handler() : it->second;
  }

  void note_stall() {
    {
      std::lock_guard lock(mutex);
      ++stalls;
    }
    changed.notify_all();
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Heads, chunk sizes and bodies go out as separate small writes, which Nagle's algorithm
      // could otherwise hold back until the client acknowledges earlier data.
      socket.set_option(asio::ip::tcp::no_delay(true));
      {
        std::lock_guard lock(mutex);
        // Counted before the TLS handshake, so a client that rejects the certificate still counts
        // as a connection.
        ++connections;
      }
      if (tls) {
        auto stream = std::make_shared<asio::ssl::stream<asio::ip::tcp::socket>>(std::move(socket), *ssl);
        // The coroutine holds its own shared_ptr to the stream, which keeps it alive after this
        // loop moves on to the next accept.
        asio::co_spawn(io, serve_tls(stream), asio::detached);
      } else {
        auto stream = std::make_shared<asio::ip::tcp::socket>(std::move(socket));
        asio::co_spawn(io, serve(stream), asio::detached);
      }
    }
  }

  asio::awaitable<void> serve_tls(std::shared_ptr<asio::ssl::stream<asio::ip::tcp::socket>> stream) {
    auto [ec] = co_await stream->async_handshake(asio::ssl::stream_base::server,
                                                 asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    co_await serve(stream);
  }

  template <class Stream>
  asio::awaitable<void> serve(std::shared_ptr<Stream> stream) {
    std::string buffer;
    for (;;) {
      auto [ec, n] = co_await asio::async_read_until(*stream, asio::dynamic_buffer(buffer), "\r\n\r\n",
                                                     asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      RecordedRequest req;
      req.tls = tls;
      std::string_view head(buffer.data(), n);
      auto line_end = head.find("\r\n");
      std::string_view request_line = head.substr(0, line_end);
      auto sp1 = request_line.find(' ');
      auto sp2 = request_line.rfind(' ');
      // Two separate spaces are required; otherwise the connection ends with no reply and no
      // record. For "GET /a?b=1 HTTP/1.1" they are at 3 and 10, giving target "/a?b=1", path "/a"
      // and query "b=1".
      if (sp1 == std::string_view::npos || sp2 == sp1) co_return;
      req.method = std::string(request_line.substr(0, sp1));
      req.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
      auto q = req.target.find('?');
      req.path = req.target.substr(0, q);
      if (q != std::string::npos) req.query = req.target.substr(q + 1);
      std::string_view rest = head.substr(line_end + 2);
      while (!rest.empty()) {
        auto e = rest.find("\r\n");
        std::string_view line = rest.substr(0, e);
        rest.remove_prefix(e == std::string_view::npos ? rest.size() : e + 2);
        if (line.empty()) break;
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        req.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
      }
      // The views into the buffer end their use here; what is needed from them has been copied
      // into req. What stays in the buffer is the start of the body, or of the next request.
      buffer.erase(0, n);
      std::size_t body_len = 0;
      if (auto cl = req.header("Content-Length")) body_len = std::stoul(*cl);
      // Reads just the missing part: with a Content-Length of 10 and 4 bytes already buffered, it
      // waits for 6 more.
      if (buffer.size() < body_len) {
        auto [ec2, m] = co_await asio::async_read(*stream, asio::dynamic_buffer(buffer),
                                                  asio::transfer_exactly(body_len - buffer.size()),
                                                  asio::experimental::as_tuple(asio::use_awaitable));
        if (ec2) co_return;
      }
      req.body = buffer.substr(0, body_len);
      buffer.erase(0, body_len);

      Handler handler = find(req.method, req.path);
      {
        std::lock_guard lock(mutex);
        // Recorded before the handler runs, so a handler that calls requests() sees its own
        // request, and wait_for_requests() can return before the reply is sent.
        recorded.push_back(req);
      }
      changed.notify_all();
      // Runs on a server thread with the mutex released, so handlers may call back into the
      // server. A handler that blocks holds up the other connections on that thread.
      Response resp = handler ? handler(req) : Response::text(404, "not found");
      bool keep = co_await respond(*stream, resp);
      if (!keep) {
        asio::error_code ignored;
        // Closes at the TCP level for both kinds of stream, so a TLS client gets no close_notify
        // first.
        lowest(*stream).shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        lowest(*stream).close(ignored);
        co_return;
      }
    }
  }

  static asio::ip::tcp::socket& lowest(asio::ip::tcp::socket& s) { return s; }
  static asio::ip::tcp::socket& lowest(asio::ssl::stream<asio::ip::tcp::socket>& s) { return s.next_layer(); }

  asio::awaitable<void> pause(std::chrono::milliseconds d) {
    if (d.count() <= 0) co_return;
    asio::steady_timer t(io, d);
    co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }

  asio::awaitable<void> stall() {
    // Counted before the wait begins. With one server thread, a release posted after the count is
    // seen cannot run until this coroutine is suspended on the timer, so it is not missed; several
    // threads lose that guarantee.
    note_stall();
    co_await stall_release.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }

  template <class Stream>
  asio::awaitable<bool> write(Stream& s, std::string_view data) {
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(data.data(), data.size()),
                                              asio::experimental::as_tuple(asio::use_awaitable));
    co_return !ec;
  }

  // Sends the body bytes [0, size) produced by `at`, honouring stall_after and close_after.
  // Returns false when the connection must end.
  template <class Stream>
  asio::awaitable<bool> send_limited(Stream& s, const Response& r, std::string_view data, std::size_t& sent) {
    // `sent` counts body bytes over all calls for one reply, so limits can fall in a later piece.
    // With stall_after 10 and two chunks of 6, the first goes out whole and the second is cut to 4
    // before the stall.
    std::size_t limit = data.size();
    std::optional<std::size_t> stop_at;
    if (r.stall_after) stop_at = r.stall_after;
    // The lower of the two limits applies. If they are equal, the reply stalls first and closes
    // once released.
    if (r.close_after && (!stop_at || *r.close_after < *stop_at)) stop_at = r.close_after;
    if (stop_at && sent + limit > *stop_at) limit = *stop_at > sent ? *stop_at - sent : 0;
    if (limit > 0 && !co_await write(s, data.substr(0, limit))) co_return false;
    sent += limit;
    if (stop_at && sent >= *stop_at) {
      if (r.stall_after && sent >= *r.stall_after) co_await stall();
      co_return false;
    }
    co_return true;
  }

  template <class Stream>
  asio::awaitable<bool> respond(Stream& s, const Response& r) {
    co_await pause(r.head_delay);
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + reason_for(r.status) + "\r\n";
    for (const auto& [k, v] : r.headers) head += k + ": " + v + "\r\n";
    const bool generated = r.generated_size > 0;
    const std::uint64_t size = generated ? r.generated_size : r.body.size();
    bool close_after_body = false;
    // The order sets precedence: chunked beats an explicit content_length, which beats
    // omit_content_length.
    if (r.chunked) {
      head += "Transfer-Encoding: chunked\r\n";
    } else if (r.content_length) {
      head += "Content-Length: " + *r.content_length + "\r\n";
    } else if (r.omit_content_length) {
      head += "Connection: close\r\n";
      close_after_body = true;
    } else {
      head += "Content-Length: " + std::to_string(size) + "\r\n";
    }
    head += "\r\n";
    if (!co_await write(s, head)) co_return false;
    if (r.stall_head) {
      co_await stall();
      co_return false;
    }
    std::size_t sent = 0;
    if (r.chunked) {
      for (const auto& chunk : r.chunks) {
        // A chunk of size zero would mark the end of the body, so empty ones are skipped, along
        // with their delay.
        if (chunk.empty()) continue;
        char size_line[32];
        // Chunk sizes are hexadecimal: 26 bytes are announced as "1a". The full size is announced
        // even when send_limited() then cuts the chunk short.
        std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
        if (!co_await write(s, size_line)) co_return false;
        if (!co_await send_limited(s, r, chunk, sent)) co_return false;
        if (!co_await write(s, "\r\n")) co_return false;
        co_await pause(r.chunk_delay);
      }
      if (!co_await write(s, "0\r\n\r\n")) co_return false;
    } else if (generated) {
      std::string block(1 << 20, '\0');
      // The alphabet restarts with each 1 MiB block. As 1048576 is not a multiple of 26, a block
      // ends in "v" and the next begins with "a"; a test that checks the content must take the
      // offset within the block.
      for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 26);
      std::uint64_t left = size;
      while (left > 0) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
        if (!co_await send_limited(s, r, std::string_view(block).substr(0, n), sent)) co_return false;
        left -= n;
      }
    } else {
      if (!co_await send_limited(s, r, r.body, sent)) co_return false;
    }
    // A close_after larger than the body never cuts it short, but the connection still ends here.
    if (r.close_after || close_after_body) co_return false;
    if (r.content_length) co_return false;  // a wrong length leaves the stream unusable
    co_return true;
  }
};

HttpDouble::HttpDouble(Options options) : tls_(options.tls), impl_(std::make_unique<Impl>()) {
  impl_->tls = tls_;
  if (tls_) {
    const auto& ca = TestCa::get();
    impl_->ssl.emplace(asio::ssl::context::tls_server);
    impl_->ssl->use_certificate_chain(asio::buffer(ca.server_cert_pem()));
    impl_->ssl->use_private_key(asio::buffer(ca.server_key_pem()), asio::ssl::context::pem);
  }
  // Port 0 lets the system pick a free port, which is read back after binding. The socket listens
  // before the constructor returns, so clients can connect at once.
  asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  // Spawned before the threads start, because run() returns as soon as the io_context has no work.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  for (unsigned i = 0; i < std::max(1u, options.threads); ++i) impl_->threads.emplace_back([this] { impl_->io.run(); });
}

HttpDouble::~HttpDouble() {
  // Stopping leaves stalled and waiting coroutines suspended, to be destroyed with the io_context.
  // The threads are joined before Impl goes away, so a running handler is waited for.
  impl_->io.stop();
  for (auto& t : impl_->threads) t.join();
}

void HttpDouble::route(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[{std::move(method), std::move(path)}] = std::move(handler);
}

void HttpDouble::route(std::string method, std::string path, Response fixed) {
  route(std::move(method), std::move(path), [fixed](const RecordedRequest&) { return fixed; });
}

std::string HttpDouble::base_url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::string HttpDouble::url(std::string_view path_and_query) const { return base_url() + std::string(path_and_query); }

std::vector<RecordedRequest> HttpDouble::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded;
}

std::size_t HttpDouble::connection_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

std::size_t HttpDouble::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded.size();
}

void HttpDouble::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->recorded.clear();
}

// Counts what has been recorded since the last clear_requests(), and returns false if the timeout
// passes first.
bool HttpDouble::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->recorded.size() >= n; });
}

// The stall count is never reset, not even by release_stalls() or clear_requests(): to wait for a
// second stall after releasing the first, pass 2.
bool HttpDouble::wait_for_stalls(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->stalls >= n; });
}

void HttpDouble::release_stalls() {
  // Posted to the io_context because the timer is not thread-safe and the coroutines use it there.
  // The cancel wakes the replies waiting at that moment; later stalls wait for another release.
  asio::post(impl_->io, [impl = impl_.get()] {
    impl->stall_release.cancel();
    impl->stall_release.expires_at(asio::steady_timer::time_point::max());
  });
}

}  // namespace tarnell::test
