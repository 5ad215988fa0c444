#pragma once
// The launcher's HTTP rules: one way to build the HTTP client, the address rules, the one
// request function (time limit, body cap, cancellation) and the errors of HTTP replies.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/version.hpp"
#include "support/async.hpp"
#include "support/error.hpp"
#include "support/url.hpp"
#include "support/secret.hpp"

namespace tarnell::core {

inline constexpr std::string_view kCorrelationHeader = "X-Tarnell-Correlation";
inline constexpr std::chrono::milliseconds kRequestTimeLimit{25'000};
inline constexpr int kMaxRedirects = 10;

inline constexpr std::string_view kHttpsRequired = "Нужен адрес HTTPS; HTTP разрешён только для локальной проверки";
inline constexpr std::string_view kAccountSiteRequired = "Для МА требуется HTTPS без параметров";
inline constexpr std::string_view kReplyTooLarge = "Ответ слишком большой";

// Codes of the errors that the HTTP client itself reports (the text is the client's own):
// "timeout": the time limit ran out; "tls": the server's certificate did not verify or the TLS
// handshake failed; "transport": connecting, sending or receiving failed, or the client could
// not make the request.
inline constexpr std::string_view kTimeoutCode = "timeout";
inline constexpr std::string_view kTlsCode = "tls";
inline constexpr std::string_view kTransportCode = "transport";

// The source of closed-channel download permits (the account subsystem implements it).
class DownloadPermitSource {
 public:
  virtual ~DownloadPermitSource() = default;
  // A permit for a request to `url`, or an error.
  virtual Task<Result<std::string>> permit_for(const Url& url, const CancellationToken& cancel) = 0;
};

class HttpEngine;  // connections, TLS state and the transfer loop of one client

// What every request function takes. Copies share one client and its connection pool.
struct ApiClient {
  std::optional<std::string> correlation;
  std::shared_ptr<HttpEngine> client;
  std::shared_ptr<DownloadPermitSource> permit_source;
};

// The master-account site address (normalised, ending in "/") and the client for it.
struct AccountApi {
  Url site;
  ApiClient api;
};

using Form = std::map<std::string, std::string>;

struct HttpReply {
  std::uint16_t status = 0;
  std::string body;
};

// Per-request knobs that callers normally leave alone. A limit of zero is no limit.
struct RequestOptions {
  // The whole exchange: connecting, sending and the whole reply, redirects included.
  std::chrono::milliseconds time_limit = kRequestTimeLimit;
  // Connecting, sending the request and receiving the final reply's head, redirects included.
  std::chrono::milliseconds head_time_limit{0};
  // Each wait for the next piece of the reply body after the head (time that the sink holds
  // the receiving through `hold_until` does not count).
  std::chrono::milliseconds read_time_limit{0};
  // A POST body other than a form (taken only when no form is given): its content type and
  // bytes. Like a form body, it goes only to the origin of the request address.
  struct Body {
    std::string content_type;
    std::string bytes;
  };
  std::optional<Body> body;
  // Another method than GET or POST ("DELETE"), in capital letters; empty for the default.
  // A redirect that drops the body (303, or 301/302 after a POST) falls back to GET. A view (of a
  // literal, normally), not a string: GCC 12 (docs/development.md, "Coroutines under GCC 12").
  std::string_view method;
  // Further header fields (name, value), sent only to the origin like the bearer token; a name
  // or value with a control character or a name with ':' or white space is refused.
  std::vector<std::pair<std::string, std::string>> headers;
};

// Receives a reply as it arrives; the callbacks run on the client's own loop and must not
// block. An error they return ends the exchange with that error.
struct BodySink {
  std::function<Status(std::uint16_t status, std::optional<std::uint64_t> content_length)> on_head;
  std::function<Status(std::string_view chunk)> on_chunk;
  // Optional: each header field of the final reply, in order, before `on_head`.
  std::function<void(std::string_view name, std::string_view value)> on_header;
  // Optional: asked after each piece that `on_chunk` took, with its length; an instant in the
  // future holds the receiving until then (a speed limit shared by several transfers).
  std::function<std::chrono::steady_clock::time_point(std::size_t length)> hold_until;
};

// The error of a reply outside 200..299 to a document fetch or a form post: "HTTP <status>".
struct HttpStatus {
  std::uint16_t status = 0;
  std::string text() const { return "HTTP " + std::to_string(status); }
  std::string debug() const { return "HttpStatus(" + std::to_string(status) + ")"; }
  Error to_error() const;
  static std::optional<HttpStatus> from_error(const Error& e);
};

// The error of a master-account call. Its text is the service code when there is one, else
// "sessionExpired" for status 401, else "accountUnavailable".
struct ApiError {
  std::optional<std::string> code;  // one of the seven known service codes, or none
  std::uint16_t status = 0;

  std::string text() const;
  std::string debug() const;
  // As an error value: message = text(), http_status = status, code = the service code or
  // "apiError" when there is none. `from_error` gives the ApiError back.
  Error to_error() const;
  static std::optional<ApiError> from_error(const Error& e);
  static bool is_known_code(std::string_view code);
};

// The HTTP client with the launcher's user agent; Accept "*/*", up to 10 redirects, proxies
// from the environment, the system's public roots (SSL_CERT_FILE and SSL_CERT_DIR honoured).
Result<ApiClient> build_http_client();

Result<Url> require_https_url(std::string_view text);
Result<Url> require_account_site_url(std::string_view text);
Result<AccountApi> make_account_api_client(std::string_view address);

// True when the correlation is exactly 32 characters of 0-9 and a-f, so it is sent.
bool is_valid_correlation(std::string_view correlation);

// One request: https rule, GET (or a form POST), time limit, optional bearer token, correlation
// header, cancellation that ends the exchange at once. The body is handed to `sink`. Returns
// the final status. Redirects are followed to https only (plain http only from a loopback
// address to a loopback address) and the bearer goes only to the origin of `url`.
Task<Result<std::uint16_t>> stream_api_request(const ApiClient& api, std::string_view url,
                                               const std::optional<Form>& form, std::optional<std::string_view> bearer,
                                               const CancellationToken& cancel, BodySink sink,
                                               RequestOptions options = {});

// The same, reading the body into memory up to `cap` bytes ("Ответ слишком большой" beyond).
// Does not judge the status.
Task<Result<HttpReply>> send_api_request(const ApiClient& api, std::string_view url, const std::optional<Form>& form,
                                         std::uint64_t cap, std::optional<std::string_view> bearer,
                                         const CancellationToken& cancel, RequestOptions options = {});

// Fetches a document; a status outside 200..299 is an HttpStatus error. With a permit source
// the permit for the address is sent as the bearer and wiped afterwards.
Task<Result<std::string>> fetch_document(const ApiClient& api, std::string_view url, std::uint64_t cap,
                                         const CancellationToken& cancel, RequestOptions options = {});

// Reads a reply body as JSON. Every JSON reply of a service goes through this one function.
Result<nlohmann::json> parse_json_reply(std::string_view body);

// Encodes pairs as application/x-www-form-urlencoded.
std::string encode_form(const Form& form);

}  // namespace tarnell::core
