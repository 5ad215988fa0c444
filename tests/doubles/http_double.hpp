#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests: plain or TLS (with a CA made at test time),
// scriptable routes with faults (statuses, headers, wrong or missing Content-Length, chunked
// bodies, stalls, early ends, redirects), and a record of every request it received.
//
//   tarnell::test::HttpDouble server({.tls = true});
//   server.route("GET", "/doc", tarnell::test::Response::text(200, "hello"));
//   server.route("POST", "/api", [](const RecordedRequest& r) { return Response::json(200, "{}"); });
//   ... fetch server.url("/doc") ...
//   auto seen = server.requests();

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tarnell::test {

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;
  std::string query;                                         // without "?"; empty when none
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;
  bool tls = false;

  // The first header of that name (case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
  // The form fields of an application/x-www-form-urlencoded body (or of the query).
  std::map<std::string, std::string> form() const;
  std::map<std::string, std::string> query_fields() const;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Content-Length is the body's size unless `content_length` gives another value (a wrong
  // one, on purpose) or `omit_content_length` leaves it out (the connection then closes after
  // the body).
  std::optional<std::string> content_length;
  bool omit_content_length = false;

  // A chunked body: `chunks` in order, with `chunk_delay` between them.
  bool chunked = false;
  std::vector<std::string> chunks;
  std::chrono::milliseconds chunk_delay{0};

  // Faults: wait before the head; stall after the head (when `stall_head`), or after
  // `stall_after` body bytes, until the server stops or release_stalls(); close the connection
  // after `close_after` body bytes.
  std::chrono::milliseconds head_delay{0};
  bool stall_head = false;
  std::optional<std::size_t> stall_after;
  std::optional<std::size_t> close_after;

  // A generated body of this many bytes (a repeating pattern), sent without holding it in
  // memory; used for large downloads. `body` is ignored when it is set.
  std::uint64_t generated_size = 0;

  static Response text(int status, std::string body, std::string content_type = "text/plain");
  static Response json(int status, std::string body);
  static Response redirect(int status, std::string location);
  Response& header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

using Handler = std::function<Response(const RecordedRequest&)>;

// The test CA and a server certificate for 127.0.0.1, ::1 and localhost, made once per process.
class TestCa {
 public:
  static const TestCa& get();
  const std::string& ca_pem() const { return ca_pem_; }
  const std::string& server_cert_pem() const { return server_cert_pem_; }
  const std::string& server_key_pem() const { return server_key_pem_; }
  // The CA certificate as a PEM file (removed at exit).
  const std::filesystem::path& ca_file() const { return ca_file_; }
  // Points SSL_CERT_FILE at the CA file, so HTTP clients built afterwards trust it. Call it
  // before runtimes start (setenv races with getenv on other threads).
  static void trust();

  TestCa();
  ~TestCa();

 private:
  std::string ca_pem_, server_cert_pem_, server_key_pem_;
  std::filesystem::path ca_file_;
};

struct HttpDoubleOptions {
  bool tls = false;
  // Threads that serve connections. More than one only for doubles without stalls (benchmarks
  // serving many connections at once).
  unsigned threads = 1;
};

class HttpDouble {
 public:
  using Options = HttpDoubleOptions;

  explicit HttpDouble(Options options = {});
  ~HttpDouble();
  HttpDouble(const HttpDouble&) = delete;
  HttpDouble& operator=(const HttpDouble&) = delete;

  // Routes match the method ("*" for any) and the exact path (no query). Later routes of the
  // same method and path replace earlier ones. Unknown paths get 404.
  void route(std::string method, std::string path, Handler handler);
  void route(std::string method, std::string path, Response fixed);

  std::uint16_t port() const { return port_; }
  bool tls() const { return tls_; }
  // "http://127.0.0.1:<port>" or "https://..."
  std::string base_url() const;
  std::string url(std::string_view path_and_query) const;

  std::vector<RecordedRequest> requests() const;
  // Connections accepted so far (a client that reuses its connections opens few).
  std::size_t connection_count() const;
  std::size_t request_count() const;
  void clear_requests();
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Number of replies that have reached their stall point; waits until `n` have.
  bool wait_for_stalls(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Lets every stalled reply end (its connection is closed).
  void release_stalls();

  struct Impl;

 private:
  bool tls_ = false;
  std::uint16_t port_ = 0;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnell::test
