// The service's rules: the address rules, the form encoding, what a request may carry and where,
// the redirect policy, the document and form calls over the transfer, and the reply errors.

#include "core/net_rules.hpp"

#include "support/json.hpp"
#include "support/secret.hpp"

namespace tarnell::core {

namespace {

// A request begins as an address that passed require_https_url and becomes the origin of a
// PreparedRequest. prepare_request fills that with checked copies, hop_header_lines derives the
// header lines of each hop from it, and follow_redirect decides on the next hop. follow_redirect
// changes the request itself, so a body or method dropped once stays dropped on later hops.
// fetch_document sits on send_api_request, which gathers the reply through a BodySink passed to
// stream_api_request. HttpStatus and ApiError travel as plain Error values and are recognised
// again by their code and http_status.
constexpr std::string_view kKnownCodes[] = {"accountTaken",      "invalidGameAccount", "operationPending",
                                            "operationConflict", "passwordMismatch",   "accountUnavailable",
                                            "clientAccessDenied"};

// Refusing CR and LF keeps a value from ending its header line and starting another. The bytes are
// read as unsigned, so UTF-8 bytes from 0x80 up pass; as signed chars they would compare below
// 0x20. An empty value passes.
bool valid_header_value(std::string_view v) {
  for (unsigned char c : v)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

// An HTTP method token of capital letters ("DELETE", "PUT").
bool valid_method(std::string_view m) {
  if (m.empty() || m.size() > 16) return false;
  for (char c : m)
    if (c < 'A' || c > 'Z') return false;
  return true;
}

constexpr std::string_view kRedirectWithBody = "Перенаправление отправки данных на другой сайт запрещено";

}  // namespace

bool is_redirect_status(long s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

PreparedRequest::~PreparedRequest() {
  wipe_secret(bearer);
  if (body) wipe_secret(*body);
}

Status prepare_request(PreparedRequest& request, const std::optional<Form>& form,
                       std::optional<std::string_view> bearer, RequestOptions& options) {
  // An empty token passes the check and leaves request.bearer empty, which hop_header_lines treats
  // as no token at all.
  if (bearer) {
    if (!valid_header_value(*bearer)) return fail("Некорректный заголовок запроса");
    request.bearer.assign(*bearer);
  }
  // A form wins over options.body and keeps the default content type. Even an empty form sets a
  // body, so the request is still a POST, with zero bytes.
  if (form) {
    request.body = encode_form(*form);
  } else if (options.body) {
    if (!valid_header_value(options.body->content_type)) return fail("Некорректный заголовок запроса");
    request.content_type = options.body->content_type;
    request.body = std::move(options.body->bytes);
  }
  request.method = std::string(options.method);
  if (!request.method.empty() && !valid_method(request.method)) return fail("Некорректный заголовок запроса");
  for (const auto& [name, value] : options.headers) {
    const bool bad_name = name.empty() || name.find_first_of(": \t") != std::string::npos;
    if (bad_name || !valid_header_value(name) || !valid_header_value(value))
      return fail("Некорректный заголовок запроса");
  }
  request.headers = options.headers;
  return {};
}

std::vector<std::string> hop_header_lines(const PreparedRequest& request, const Url& current,
                                          const std::optional<std::string>& correlation) {
  // A field name with nothing after the colon makes libcurl leave out the field it would add by
  // itself.
  std::vector<std::string> lines{"Expect:"};
  if (request.body) lines.push_back("Content-Type: " + request.content_type);
  // The comparison is with the first address, not the previous hop, so a redirect chain that comes
  // back to the origin carries the token and the further fields again.
  const bool at_origin = current.same_origin(request.origin);
  if (!request.bearer.empty() && at_origin) lines.push_back("Authorization: Bearer " + request.bearer);
  if (at_origin)
    for (const auto& [name, value] : request.headers) lines.push_back(name + ": " + value);
  if (correlation && is_valid_correlation(*correlation))
    lines.push_back(std::string(kCorrelationHeader) + ": " + *correlation);
  return lines;
}

Result<Url> follow_redirect(PreparedRequest& request, const Url& current, int hop, long status,
                            std::string_view location) {
  // hop counts from 0, so with a limit of 10 the redirects numbered 0 to 9 are followed and number
  // 10 fails, after eleven requests.
  if (hop >= kMaxRedirects) return fail(Error("Слишком много перенаправлений", "transport"));
  auto next = current.resolve(location);
  if (!next) return fail(std::move(next).error());
  const bool has_password = next->password() && !next->password()->empty();
  const bool allowed = !next->host().empty() && next->user().empty() && !has_password &&
                       (next->scheme() == "https" ||
                        (next->scheme() == "http" && current.is_loopback_host() && next->is_loopback_host()));
  if (!allowed) return fail(std::string(kHttpsRequired));
  // This must come before the origin check below: a form answered with 303 to another site goes on
  // as a GET without its body, while 307 to the same place is an error. Without a body, 301 and
  // 302 keep the method, so a DELETE stays a DELETE.
  if (status == 303 || ((status == 301 || status == 302) && request.body)) {
    if (request.body) wipe_secret(*request.body);
    request.body.reset();
    request.method.clear();  // the redirect is followed with GET
  }
  // 307 and 308 send the body again: only ever to the origin it was meant for, as with the
  // bearer token.
  if (request.body && !next->same_origin(request.origin)) return fail(std::string(kRedirectWithBody));
  return next;
}

Result<Url> require_https_url(std::string_view text) {
  auto url = Url::parse(text);
  if (!url) return fail(std::move(url).error());
  // An empty password counts as none. A query is accepted here; a fragment is not.
  const bool has_password = url->password() && !url->password()->empty();
  if (url->host().empty() || !url->user().empty() || has_password || url->fragment())
    return fail(std::string(kHttpsRequired));
  if (url->scheme() == "https") return url;
  if (url->scheme() == "http" && url->is_loopback_host()) return url;
  return fail(std::string(kHttpsRequired));
}

// All trailing slashes are cut and one is put back, so a path of "/ma//" becomes "/ma/". In an
// address with a query the added slash lands inside the query, and the query check refuses it.
// Plain http to a loopback host passes require_https_url but is refused here.
Result<Url> require_account_site_url(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  std::string with_slash(text);
  with_slash += '/';
  auto url = require_https_url(with_slash);
  if (!url) return url;
  if (url->scheme() != "https" || url->query()) return fail(std::string(kAccountSiteRequired));
  return url;
}

Result<AccountApi> make_account_api_client(std::string_view address) {
  auto api = build_http_client();
  if (!api) return fail(std::move(api).error());
  auto site = require_account_site_url(address);
  if (!site) return fail(std::move(site).error());
  return AccountApi{std::move(*site), std::move(*api)};
}

bool is_valid_correlation(std::string_view c) {
  if (c.size() != 32) return false;
  for (char ch : c)
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
  return true;
}

// Letters, digits and "*-._" stay, a space becomes "+", and each other byte becomes "%" with two
// capital hex digits: "a b&" gives "a+b%26", and the byte 0xD1 gives "%D1" (13 and 1). Pairs come
// out in key order, because Form is a std::map.
std::string encode_form(const Form& form) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  auto put = [&out](std::string_view s) {
    for (unsigned char c : s) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
          c == '.' || c == '_') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
  };
  for (const auto& [k, v] : form) {
    // Each pair writes at least its "=", so out is empty only before the first one.
    if (!out.empty()) out += '&';
    put(k);
    out += '=';
    put(v);
  }
  return out;
}

// ---- requests ----

Task<Result<HttpReply>> send_api_request(const ApiClient& api, std::string_view url, const std::optional<Form>& form,
                                         std::uint64_t cap, std::optional<std::string_view> bearer,
                                         const CancellationToken& cancel, RequestOptions options) {
  // Shared with the sink, because a cancelled task can be gone while its transfer still delivers a
  // chunk on the client's strand.
  auto body = std::make_shared<std::string>();
  BodySink sink;
  sink.on_head = [cap](std::uint16_t, std::optional<std::uint64_t> length) -> Status {
    // Refuses a reply by its declared length before any of the body is read. A chunked reply
    // declares none, so on_chunk counts as well; exactly cap bytes are still accepted.
    if (length && *length > cap) return fail(std::string(kReplyTooLarge));
    return {};
  };
  sink.on_chunk = [cap, body](std::string_view chunk) -> Status {
    if (body->size() + chunk.size() > cap) return fail(std::string(kReplyTooLarge));
    body->append(chunk);
    return {};
  };
  auto status = co_await stream_api_request(api, url, form, bearer, cancel, std::move(sink), options);
  if (!status) co_return fail(std::move(status).error());
  co_return HttpReply{*status, std::move(*body)};
}

Task<Result<std::string>> fetch_document(const ApiClient& api_ref, std::string_view url_text, std::uint64_t cap,
                                         const CancellationToken& cancel_ref, RequestOptions options) {
  // The caller's references and view may not outlive the wait for the permit, so copies are taken
  // first.
  ApiClient api = api_ref;
  CancellationToken cancel = cancel_ref;
  std::string url(url_text);
  std::string permit;
  // Wipes on every way out, also when the suspended coroutine is destroyed. Being declared after
  // permit, it runs while the string still exists.
  struct Wipe {
    std::string& s;
    ~Wipe() { wipe_secret(s); }
  } wipe_permit{permit};
  if (api.permit_source) {
    // Checked here first, so that no permit is asked for an address that stream_api_request would
    // refuse anyway.
    auto parsed = require_https_url(url);
    if (!parsed) co_return fail(std::move(parsed).error());
    auto got = co_await api.permit_source->permit_for(*parsed, cancel);
    if (!got) co_return fail(std::move(got).error());
    permit = std::move(*got);
  }
  std::optional<std::string_view> bearer;
  // A view into permit, taken only after its last assignment; permit must stay unchanged until the
  // request has ended.
  if (api.permit_source) bearer = permit;
  auto reply = co_await send_api_request(api, url, std::nullopt, cap, bearer, cancel, options);
  if (!reply) co_return fail(std::move(reply).error());
  // A redirect status without a Location also ends up here, as a final reply, and becomes an
  // error.
  if (reply->status < 200 || reply->status > 299) co_return fail(HttpStatus{reply->status}.to_error());
  co_return std::move(reply->body);
}

Result<nlohmann::json> parse_json_reply(std::string_view body) {
  auto value = json::parse<json::Value>(body);
  if (!value) return fail(Error::wrap("Некорректный ответ JSON", std::move(value).error()));
  return std::move(*value);
}

// ---- reply errors ----

Error HttpStatus::to_error() const {
  Error e(text(), "httpStatus");
  e.http_status = status;
  return e;
}

std::optional<HttpStatus> HttpStatus::from_error(const Error& e) {
  // A status of 0 does not survive the round trip through Error.
  if (e.has_code("httpStatus") && e.http_status > 0) return HttpStatus{static_cast<std::uint16_t>(e.http_status)};
  return std::nullopt;
}

bool ApiError::is_known_code(std::string_view code) {
  for (auto k : kKnownCodes)
    if (k == code) return true;
  return false;
}

std::string ApiError::text() const {
  if (code) return *code;
  return status == 401 ? "sessionExpired" : "accountUnavailable";
}

std::string ApiError::debug() const {
  std::string c = code ? "Some(\"" + *code + "\")" : "None";
  return "ApiError { code: " + c + ", status: " + std::to_string(status) + " }";
}

Error ApiError::to_error() const {
  // The message alone cannot tell a service code "accountUnavailable" from the fallback text for,
  // say, status 500. The code can: the fallback carries "apiError", which from_error turns back
  // into an ApiError without a code.
  Error e(text(), code.value_or("apiError"));
  e.http_status = status;
  return e;
}

std::optional<ApiError> ApiError::from_error(const Error& e) {
  if (!e.code || e.http_status <= 0) return std::nullopt;
  if (*e.code == "apiError") return ApiError{std::nullopt, static_cast<std::uint16_t>(e.http_status)};
  // Other codes, such as "httpStatus" or "timeout", are not account errors and give nothing.
  if (is_known_code(*e.code)) return ApiError{*e.code, static_cast<std::uint16_t>(e.http_status)};
  return std::nullopt;
}

}  // namespace tarnell::core
