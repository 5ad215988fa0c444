// The site content and the server status for the home and news views: both documents fetched at
// once and passed to the page as received (the page reads them as data), then the signed-in
// profile and the client release refreshed.

#include <tuple>

#include "account/account_actions.hpp"
#include "session/dispatch.hpp"
#include "session/live_account.hpp"
#include "session/live_client_release.hpp"
#include "session/live_site.hpp"
#include "session/session_hooks.hpp"
#include "support/secret.hpp"

namespace tarnell::session {
namespace {

constexpr std::uint64_t kContentCap = 4'000'000;
constexpr std::uint64_t kStatusCap = 65'536;

void send(const PageDesk& desk, std::string_view type, nlohmann::json data) {
  if (desk.send) desk.send(type, std::move(data));
}

// A JSON document by GET; any failure (transport, status, size, not JSON) gives none.
Task<std::optional<nlohmann::json>> fetch_json(core::ApiClient api, std::string url, std::uint64_t cap,
                                               CancellationToken cancel) {
  auto body = co_await core::fetch_document(api, url, cap, cancel);
  if (!body) co_return std::nullopt;
  auto parsed = core::parse_json_reply(*body);
  if (!parsed) co_return std::nullopt;
  co_return std::move(*parsed);
}

Task<std::optional<nlohmann::json>> nothing() { co_return std::nullopt; }

Task<std::tuple<std::optional<nlohmann::json>, std::optional<nlohmann::json>>> both(
    Task<std::optional<nlohmann::json>> a, Task<std::optional<nlohmann::json>> b) {
  using namespace asio::experimental::awaitable_operators;
  co_return co_await (std::move(a) && std::move(b));
}

// The signed-in account's profile; only a 401 ends the session, other failures are dropped.
Task<void> refresh_profile(const Host& host, const PageDesk& desk, const CancellationToken& cancel) {
  if (host.config.standalone || host.config.accountUrl.empty()) co_return;
  std::optional<std::string> session = host.services->session_slot.get();
  if (!session) co_return;
  ScopedWipe wipe_session{*session};
  auto client = account_site_client(host);
  if (!client) co_return;
  auto profile = co_await account::fetch_profile(*client, cancel, *session);
  if (!profile) {
    if (auto api = core::ApiError::from_error(profile.error()); api && api->status == 401) {
      if (end_master_session_if_current(host, desk, *session))
        send(desk, "notice", {{"key", "notice.sessionExpired"}, {"level", "info"}});
    }
    co_return;
  }
  // An answer for a session that sign-in or sign-out replaced meanwhile is dropped.
  std::optional<std::string> now = host.services->session_slot.get();
  const bool same = now && constant_time_equal(*now, *session);
  if (now) wipe_secret(*now);
  if (!same) co_return;
  host.state->with([&](LauncherState& s) { s.account_profile = *profile; });
  send(desk, "account", std::move(*profile));
}

}  // namespace

Task<Status> refresh_site_content(platform::App app, Host host) {
  if (host.config.siteUrl.empty()) co_return Status{};
  const PageDesk desk = page_outlet(app, host);
  auto http = core::build_http_client();
  if (!http) co_return fail(std::move(http).error());
  const CancellationToken cancel;
  auto site = core::require_https_url(host.config.siteUrl);
  if (!site) co_return fail(std::move(site).error());
  auto feed = site->resolve("api/content");
  if (!feed) co_return fail(std::move(feed).error());

  const bool with_status = !host.config.statusUrl.empty();
  auto status_fetch = with_status ? fetch_json(*http, host.config.statusUrl, kStatusCap, cancel) : nothing();
  auto jobs = both(fetch_json(*http, feed->href(), kContentCap, cancel), std::move(status_fetch));
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto [content, status] = co_await asio::co_spawn(strand, std::move(jobs), asio::use_awaitable);
  if (content)
    send(desk, "content", {{"siteUrl", host.config.siteUrl}, {"payload", std::move(*content)}});
  else
    send(desk, "contentUnavailable", nlohmann::json::object());
  if (with_status) send(desk, "serverStatus", status ? std::move(*status) : nlohmann::json{{"state", "unknown"}});

  co_await refresh_profile(host, desk, cancel);

  if (auto refreshed = co_await refresh_client_release(app, host); !refreshed) co_return refreshed;
  if (desk.emit_state) desk.emit_state(host);
  co_return Status{};
}

}  // namespace tarnell::session
