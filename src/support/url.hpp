#pragma once
// An absolute URL, parsed and normalised: scheme and host in lower case, an IPv6 host in
// brackets, an empty path written as "/". Relative references are resolved by RFC 3986.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace tarnell {

class Url;
Result<Url> url_from_parts(void* handle);

class Url {
 public:
  // Parses an absolute URL; a relative reference or malformed text fails with
  // "Некорректный адрес" (code "invalid_url"), the parser's reason as the cause.
  static Result<Url> parse(std::string_view text);

  // Resolves `reference` against this URL (RFC 3986, section 5).
  Result<Url> resolve(std::string_view reference) const;

  const std::string& href() const { return href_; }
  const std::string& scheme() const { return scheme_; }
  const std::string& user() const { return user_; }
  const std::optional<std::string>& password() const { return password_; }
  // The host as written in the URL: lower case, an IPv6 address in brackets ("[::1]").
  const std::string& host() const { return host_; }
  std::optional<std::uint16_t> port() const { return port_; }
  // The port given, or the scheme's default (80, 443), or 0.
  std::uint16_t effective_port() const;
  const std::string& path() const { return path_; }
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  // scheme://host[:port], the port left out when it is the scheme's default.
  std::string origin() const;
  bool same_origin(const Url& other) const;
  // localhost, 127.0.0.1 or [::1].
  bool is_loopback_host() const;

  friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

 private:
  friend Result<Url> url_from_parts(void* handle);
  std::string href_, scheme_, user_, host_, path_;
  std::optional<std::string> password_, query_, fragment_;
  std::optional<std::uint16_t> port_;
};

}  // namespace tarnell
