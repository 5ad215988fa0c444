// The site content and the server status for the home and news views: both documents fetched at
// once and passed to the page as received (the page reads them as data), then the signed-in
// profile and the client release refreshed; a document whose fetch failed is fetched again by
// the periodic task until the site answers.

#include <tuple>

#include "account/account_actions.hpp"
#include "context/demo_data.hpp"
#include "session/dispatch.hpp"
#include "session/live_account.hpp"
#include "session/live_client_release.hpp"
#include "session/live_site.hpp"
#include "session/context.hpp"
#include "support/secret.hpp"

namespace tarnell::session {
namespace {

constexpr std::uint64_t kContentCap = 4'000'000;
constexpr std::uint64_t kStatusCap = 65'536;

void send(const PageDesk& desk, std::string_view type, nlohmann::json data) { desk->send(type, std::move(data)); }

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

// The address of the content feed under `siteUrl`.
Result<std::string> feed_address(const Host& host) {
  auto site = TARNELL_TRY(core::require_https_url(host.config.siteUrl));
  auto feed = TARNELL_TRY(site.resolve("api/content"));
  return feed.href();
}

struct SiteDocuments {
  std::optional<nlohmann::json> content;
  std::optional<nlohmann::json> status;
};

// The feed and the status document, each fetched only when asked for, both at once.
Task<Result<SiteDocuments>> fetch_site_documents(const Host& host, bool with_feed, bool with_status) {
  auto http = core::build_http_client();
  if (!http) co_return std::unexpected(std::move(http).error());
  auto feed = feed_address(host);
  if (!feed) co_return std::unexpected(std::move(feed).error());
  const CancellationToken cancel;
  auto feed_fetch = with_feed ? fetch_json(*http, *feed, kContentCap, cancel) : nothing();
  auto status_fetch = with_status ? fetch_json(*http, host.config.statusUrl, kStatusCap, cancel) : nothing();
  auto jobs = both(std::move(feed_fetch), std::move(status_fetch));
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto [content, status] = co_await asio::co_spawn(strand, std::move(jobs), asio::use_awaitable);
  co_return SiteDocuments{std::move(content), std::move(status)};
}

void send_content(const PageDesk& desk, const Host& host, nlohmann::json payload) {
  send(desk, "content", {{"siteUrl", host.config.siteUrl}, {"payload", std::move(payload)}});
}

}  // namespace

Task<Status> refresh_site_content(platform::App app, Host host, SiteProfile profile) {
  if (host.config.siteUrl.empty()) co_return Status{};
  const PageDesk desk = page_outlet(app, host);
  const bool with_status = !host.config.statusUrl.empty();
  auto documents = co_await fetch_site_documents(host, true, with_status);
  if (!documents) co_return fail(std::move(documents).error());
  auto& [content, status] = *documents;
  host.services->site_feed_failed.store(!content);
  host.services->site_status_failed.store(with_status && !status);
  if (content)
    send_content(desk, host, std::move(*content));
  else
    send(desk, "contentUnavailable", nlohmann::json::object());
  // A failed fetch is no server state: the page shows the state as unknown until it comes.
  if (with_status) send(desk, "serverStatus", status ? std::move(*status) : nlohmann::json{{"state", "unknown"}});
  const CancellationToken cancel;

  if (profile == SiteProfile::refresh) co_await refresh_profile(host, desk, cancel);

  if (auto refreshed = co_await refresh_client_release(app, host); !refreshed) co_return refreshed;
  desk->emit_state(host);
  co_return Status{};
}

Task<Status> refresh_page_content(platform::App app, Host host, SiteProfile profile) {
  if (!host.demo) co_return co_await refresh_site_content(std::move(app), std::move(host), profile);
  const PageDesk desk = page_outlet(app, host);
  send(desk, "content", nlohmann::json::parse(context::demo::preview_content_document()));
  desk->emit_state(host);
  co_return Status{};
}

Task<Status> retry_failed_site_documents(platform::App app, Host host) {
  if (host.config.siteUrl.empty()) co_return Status{};
  const bool feed = host.services->site_feed_failed.load();
  const bool status = host.services->site_status_failed.load() && !host.config.statusUrl.empty();
  if (!feed && !status) co_return Status{};
  auto documents = co_await fetch_site_documents(host, feed, status);
  if (!documents) co_return fail(std::move(documents).error());
  // Only what came is sent: the page shows the failures from the last refresh already.
  const PageDesk desk = page_outlet(app, host);
  if (documents->content) {
    host.services->site_feed_failed.store(false);
    send_content(desk, host, std::move(*documents->content));
  }
  if (documents->status) {
    host.services->site_status_failed.store(false);
    send(desk, "serverStatus", std::move(*documents->status));
  }
  co_return Status{};
}

}  // namespace tarnell::session
