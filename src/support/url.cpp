/*
 * Parses addresses with libcurl, resolves references against them and compares origins. Parsing
 * and resolving both load a libcurl handle and pass it to `url_from_parts`, which normalises the
 * address through a second handle and fills the fields from that. Afterwards both restore an empty
 * query or fragment, which only the original text still shows. Port, origin and loopback questions
 * are answered from the stored fields.
 */
#include "support/url.hpp"

#include <curl/curl.h>

#include <charconv>
#include <memory>

#include "support/ascii.hpp"

namespace tarnell {

namespace {

struct UrlHandleDeleter {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlHandleDeleter>;

Error parse_error(CURLUcode rc) {
  Error e("Некорректный адрес", "invalid_url");
  // libcurl's own description becomes the cause beneath the general message.
  e.cause = std::make_shared<const Error>(curl_url_strerror(rc));
  return e;
}

std::optional<std::string> get_part(CURLU* h, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  // A part that is absent and a call that fails both come back as no value. The string belongs to
  // libcurl, so it is copied and then released with `curl_free`.
  if (curl_url_get(h, part, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

// Accepts schemes that libcurl itself cannot transfer.
constexpr unsigned kParseFlags = CURLU_NON_SUPPORT_SCHEME;

// Whether a URL text has a query and a fragment. The parser drops an empty "?" or "#", but an
// empty query or fragment is still there: the first "#" starts the fragment, a "?" before it the
// query.
struct Marks {
  bool query = false;
  bool fragment = false;
  bool empty_before_fragment = false;  // nothing but the fragment (a reference "#x" or "")
};

Marks marks_of(std::string_view text) {
  const std::size_t hash = text.find('#');
  // Without a "#" the position is npos and the whole text is taken. In "/a#b?c" the question mark
  // belongs to the fragment, so there is no query.
  const std::string_view before = text.substr(0, hash);
  return {before.find('?') != std::string_view::npos, hash != std::string_view::npos, before.empty()};
}

}  // namespace

Result<Url> Url::parse(std::string_view text) {
  UrlHandle h(curl_url());
  if (!h) return fail("Не хватает памяти");
  std::string owned(text);
  // `c_str()` would end at an embedded NUL and the rest of the address would be ignored unnoticed.
  if (owned.find('\0') != std::string::npos) return fail(parse_error(CURLUE_MALFORMED_INPUT));
  CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, owned.c_str(), kParseFlags);
  if (rc != CURLUE_OK) return fail(parse_error(rc));
  Url u = TARNELL_TRY(url_from_parts(h.get()));
  const Marks marks = marks_of(text);
  // A present but empty query is stored as an empty string, distinct from no query at all.
  if (marks.query && !u.query_) u.query_.emplace();
  if (marks.fragment && !u.fragment_) u.fragment_.emplace();
  return u;
}

Result<Url> Url::resolve(std::string_view reference) const {
  UrlHandle h(curl_url());
  if (!h) return fail("Не хватает памяти");
  // The base must be set first: libcurl resolves a relative reference against the URL the handle
  // already holds.
  CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, href_.c_str(), kParseFlags);
  if (rc != CURLUE_OK) return fail(parse_error(rc));
  std::string owned(reference);
  if (owned.find('\0') != std::string::npos) return fail(parse_error(CURLUE_MALFORMED_INPUT));
  rc = curl_url_set(h.get(), CURLUPART_URL, owned.c_str(), kParseFlags);
  if (rc != CURLUE_OK) return fail(parse_error(rc));
  Url u = TARNELL_TRY(url_from_parts(h.get()));
  // A reference that is only a fragment (or nothing) keeps this URL's query.
  const Marks marks = marks_of(reference);
  // libcurl may have dropped this URL's empty query, so for a reference like "#x" the stored
  // `query_` tells whether there was one.
  if (!u.query_ && (marks.query || (marks.empty_before_fragment && query_))) u.query_.emplace();
  if (marks.fragment && !u.fragment_) u.fragment_.emplace();
  return u;
}

Result<Url> url_from_parts(void* handle) {
  auto* h = static_cast<CURLU*>(handle);
  // Rebuild the text from normalised parts so that two spellings of one address compare equal.
  UrlHandle n(curl_url());
  if (!n) return fail("Не хватает памяти");
  auto scheme = get_part(h, CURLUPART_SCHEME);
  if (!scheme) return fail(parse_error(CURLUE_NO_SCHEME));
  *scheme = ascii_lower(*scheme);
  auto host = get_part(h, CURLUPART_HOST);
  if (host) *host = ascii_lower(*host);
  auto url_text = get_part(h, CURLUPART_URL);
  if (!url_text) return fail(parse_error(CURLUE_MALFORMED_INPUT));
  // The full address is loaded first, then scheme and host are replaced by their lower-case forms;
  // loading it later would undo them.
  curl_url_set(n.get(), CURLUPART_URL, url_text->c_str(), kParseFlags);
  curl_url_set(n.get(), CURLUPART_SCHEME, scheme->c_str(), kParseFlags);
  if (host) curl_url_set(n.get(), CURLUPART_HOST, host->c_str(), 0);
  // An empty user-info part ("https://:@host/") is no user-info at all: left in, the HTTP
  // library would send it as Basic credentials.
  auto user = get_part(h, CURLUPART_USER);
  auto password = get_part(h, CURLUPART_PASSWORD);
  // Both parts must be missing or empty; a user name without a password, or the reverse, is kept.
  if ((!user || user->empty()) && (!password || password->empty())) {
    curl_url_set(n.get(), CURLUPART_USER, nullptr, 0);
    curl_url_set(n.get(), CURLUPART_PASSWORD, nullptr, 0);
  }
  auto href = get_part(n.get(), CURLUPART_URL, CURLU_NO_DEFAULT_PORT);
  if (!href) return fail(parse_error(CURLUE_MALFORMED_INPUT));

  Url u;
  u.href_ = std::move(*href);
  u.scheme_ = std::move(*scheme);
  u.host_ = host.value_or("");
  u.user_ = get_part(n.get(), CURLUPART_USER).value_or("");
  // Stays optional, unlike the user name, so a missing password can be told from an empty one.
  u.password_ = get_part(n.get(), CURLUPART_PASSWORD);
  u.path_ = get_part(n.get(), CURLUPART_PATH).value_or("/");
  if (u.path_.empty()) u.path_ = "/";
  u.query_ = get_part(n.get(), CURLUPART_QUERY);
  u.fragment_ = get_part(n.get(), CURLUPART_FRAGMENT);
  // A default port yields no value here and leaves `port_` unset; `effective_port` fills it in.
  if (auto port = get_part(n.get(), CURLUPART_PORT, CURLU_NO_DEFAULT_PORT)) {
    unsigned value = 0;
    auto [p, ec] = std::from_chars(port->data(), port->data() + port->size(), value);
    // The number must use up the whole text and fit 16 bits before it is narrowed.
    if (ec != std::errc() || p != port->data() + port->size() || value > 65535)
      return fail(parse_error(CURLUE_BAD_PORT_NUMBER));
    u.port_ = static_cast<std::uint16_t>(value);
  }
  return u;
}

std::uint16_t Url::effective_port() const {
  if (port_) return *port_;
  if (scheme_ == "https") return 443;
  if (scheme_ == "http") return 80;
  // No default is known for other schemes, so 0 means an unspecified port.
  return 0;
}

std::string Url::origin() const {
  std::string o = scheme_ + "://" + host_;
  if (port_ && !((scheme_ == "https" && *port_ == 443) || (scheme_ == "http" && *port_ == 80)))
    o += ":" + std::to_string(*port_);
  return o;
}

bool Url::same_origin(const Url& other) const {
  // Compares effective ports, so an explicit 443 under https equals a missing one.
  return scheme_ == other.scheme_ && host_ == other.host_ && effective_port() == other.effective_port();
}

bool Url::is_loopback_host() const { return host_ == "localhost" || host_ == "127.0.0.1" || host_ == "[::1]"; }

}  // namespace tarnell
