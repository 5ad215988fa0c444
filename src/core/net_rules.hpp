#pragma once
// The service's rules for one request, apart from the transfer engine that carries it: what may
// be sent, where the bearer token, a body and the further header fields go, and whether and how
// a redirect is followed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/net.hpp"
#include "support/error.hpp"
#include "support/url.hpp"

namespace tarnell::core {

bool is_redirect_status(long status);

// A request as the rules let it out, checked and copied before the transfer's first suspension.
// The bearer token and the body are wiped with it.
struct PreparedRequest {
  Url origin;  // the bearer token, a body and the further header fields go only here
  std::string bearer;
  std::optional<std::string> body;
  std::string content_type = "application/x-www-form-urlencoded";
  std::string method;  // empty: GET, or POST with a body
  std::vector<std::pair<std::string, std::string>> headers;

  explicit PreparedRequest(Url first) : origin(std::move(first)) {}
  PreparedRequest(const PreparedRequest&) = delete;
  PreparedRequest& operator=(const PreparedRequest&) = delete;
  ~PreparedRequest();
};

// Fills `request` (made from an address that passed require_https_url) with the body from the
// form, else from `options.body` (moved out), and the bearer, the method and the further fields
// of `options`. A control character in the bearer, the content type or a field, a field name
// with ':' or white space, or a method other than capital letters is "Некорректный заголовок
// запроса". Filled in place, so that no moved-from copy of a secret is left behind.
Status prepare_request(PreparedRequest& request, const std::optional<Form>& form,
                       std::optional<std::string_view> bearer, RequestOptions& options);

// The header lines of one hop to `current`, in the order they are sent: "Expect:" (no
// 100-continue wait), the content type with a body, the bearer token and the further fields only
// at the origin, the correlation when it is valid. The caller wipes the lines once they are
// handed on (the bearer's is among them).
std::vector<std::string> hop_header_lines(const PreparedRequest& request, const Url& current,
                                          const std::optional<std::string>& correlation);

// The address that redirect number `hop` (from 0) leads to from `current`, after a reply of
// `status` with `location`. A 303, or a 301 or 302 after a body, drops the body and falls back to
// GET; a 307 or 308 sends the body again, and only ever to the origin. Errors: more than
// kMaxRedirects ("Слишком много перенаправлений"), the address resolver's, kHttpsRequired for an
// address that is not https (plain http only from a loopback to a loopback address) or carries
// a user name or password, and "Перенаправление отправки данных на другой сайт запрещено".
Result<Url> follow_redirect(PreparedRequest& request, const Url& current, int hop, long status,
                            std::string_view location);

}  // namespace tarnell::core
