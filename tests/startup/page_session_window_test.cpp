// What the player sees of the session in the real window: the launcher's desktop run in this
// process on the test's virtual X server under a real window manager, the page driven through its
// own controls (pressed in the page) and read back from what it shows. The demonstration's
// stream view walked from pairing to streaming and back and its preview news in two languages;
// a live start against doubles of the site, the account site and the launcher-update channel:
// the server state while the site is away and after it comes back, "Try again" on a failed
// launcher update of a copy that is not installed, and one profile request per start.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "account/account_store.hpp"
#include "common/env_guard.hpp"
#include "common/temp_dir.hpp"
#include "common/x11_probe.hpp"
#include "core/model_config.hpp"
#include "core/model_settings.hpp"
#include "doubles/http_double.hpp"
#include "release/launcher_channel_test_helpers.hpp"
#include "release/release_server_helpers.hpp"
#include "context/launcher_context.hpp"
#include "startup/page_window_helpers.hpp"

namespace tarnell::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

// The limit of one whole test: generous for a loaded machine, below the test runner's 300 s.
constexpr auto kSafety = 240s;

// A page text by its key, in the page's current language.
std::string text_of(std::string_view key) { return "QvI18N.t(" + json("launcher." + std::string(key)).dump() + ")"; }
// Presses a control of the page the way a click does (a disabled one ignores it).
std::string press(std::string_view selector) {
  return "(document.querySelector(" + json(std::string(selector)).dump() + ").click(), true)";
}

class PageSessionWindowTest : public PageWindowFixture {
 protected:
  PageSessionWindowTest() : PageWindowFixture(kSafety) {}
  void SetUp() override {
    PageWindowFixture::SetUp();
    TestCa::trust();
  }

  // A launcher of its own folders with no service of the built-in configuration reachable: each
  // test names the doubles it talks to.
  context::Host make_host(bool demo) {
    context::Host host = window_test_host(dir_.path());
    host.config.siteUrl = "";
    host.config.statusUrl = "";
    host.config.releaseUrl = "";
    host.config.streamUrl = "";
    host.config.launcherUpdatesUrl = "";
    host.config.standalone = true;
    host.release_key = release_public_key();
    host.demo = demo;
    return host;
  }

  // Runs the window of `host` with `steps` once the page has come; returns the exit code.
  int run(context::Host host, ReadyCatcher::Then then, const std::function<void(const platform::App&)>& steps,
          std::function<void(AdjustableHooks&)> also = {}) {
    ReadyCatcher ready(then);
    auto hooks = [this, also = std::move(also)](AdjustableHooks& h) {
      page_.hook()(h);
      if (also) also(h);
    };
    // The page is read through its bridge, so no step needs the window's X11 side.
    return run_desktop_with_steps(ready, ready.desktop_host(std::move(host), hooks), left(), steps);
  }

  // Waits until the page's `expression` is `want`; the failure names the last value read.
  void expect_page(const platform::App& app, const std::string& expression, const json& want) {
    EXPECT_TRUE(page_.wait_for(app, expression, want, std::min(left(), std::chrono::milliseconds(90s))))
        << expression << "\n  is " << page_.last.dump() << "\n  not " << want.dump();
  }

  std::size_t count_of(std::string_view type) const {
    std::size_t n = 0;
    for (const auto& [t, data] : page_.messages()) n += t == type;
    return n;
  }

  PageReader page_;
};

// ---- The demonstration -------------------------------------------------------------------

// The stream view as its controls show it: the status and game lines, which buttons are there
// and which can be pressed, the code, the phones and the window picker.
const std::string kStreamView = R"JS((() => {
  const $ = (id) => document.getElementById(id);
  return {
    status: $("stream-status").textContent,
    game: $("stream-game-line").textContent,
    pair: !$("stream-pair").disabled,
    code: $("stream-invite").hidden ? "" : $("stream-code").textContent,
    approve: document.querySelectorAll('#stream-pending [data-stream-command="streamApprove"]').length,
    phones: document.querySelectorAll("#stream-device-list .stream-device").length,
    windows: $("stream-window-row").hidden ? [] : [...$("stream-window").options].map((o) => o.textContent),
    picker: !$("stream-window").disabled,
    enable: $("stream-enable").hidden ? "hidden" : $("stream-enable").disabled ? "disabled" : "enabled",
    disable: !$("stream-disable").hidden,
    session: $("stream-session").hidden ? "" : $("stream-session").textContent,
  };
})())JS";

json stream_view(std::string_view status, std::string_view game, std::string code, int approve, int phones, bool picker,
                 std::string enable, bool disable, std::string session) {
  return {{"status", status},
          {"game", game},
          {"pair", true},
          {"code", code},
          {"approve", approve},
          {"phones", phones},
          {"windows", json::array({"Lineage II (demoplayer)"})},
          {"picker", picker},
          {"enable", enable},
          {"disable", disable},
          {"session", session}};
}

TEST_F(PageSessionWindowTest, TheDemonstrationsStreamViewWalksFromPairingToStreamingAndBack) {
  int code = run(make_host(true), ReadyCatcher::Then::go_on, [&](const platform::App& app) {
    // The texts the view shows, in the page's language.
    auto t = [&](std::string_view key, json params = json::object()) {
      auto value = page_.read(
          app, "QvI18N.t(" + json("launcher." + std::string(key)).dump() + ", " + params.dump() + ")", left());
      return value && value->is_string() ? value->get<std::string>() : std::string("?");
    };
    ASSERT_TRUE(page_.read(app, press(".rail__item--stream"), left()));
    const std::string paired_line = t("stream.hostReady");
    const std::string streaming = t("stream.sessionStreaming", {{"device", "Demo phone"}});

    // Set up, with the game's window and the host program: a code can be asked for.
    expect_page(app, kStreamView,
                stream_view(t("stream.ready"), t("stream.pairBeforeStreaming"), "", 0, 0, true, "disabled", false, ""));
    ASSERT_TRUE(page_.read(app, press("#stream-pair"), left()));
    expect_page(app, kStreamView,
                stream_view(t("stream.enterCode", {{"code", "123 456"}}), t("stream.pairBeforeStreaming"), "123 456", 1,
                            0, true, "disabled", false, ""));
    EXPECT_TRUE(page_.wait_for(app, "document.querySelector('#stream-pending .stream-confirm__code').textContent",
                               "123 456", left()))
        << page_.last;

    // The phone approved: paired, and the game's window can be streamed to it.
    ASSERT_TRUE(page_.read(app, press("#stream-pending [data-stream-command=\"streamApprove\"]"), left()));
    expect_page(app, kStreamView, stream_view(t("stream.ready"), paired_line, "", 0, 1, true, "enabled", false, ""));
    ASSERT_TRUE(page_.read(app, press("#stream-enable"), left()));
    expect_page(app, kStreamView,
                stream_view(t("stream.ready"), t("stream.enabled"), "", 0, 1, false, "hidden", true, streaming));
    // The view's own refresh while it is shown keeps what the player did.
    const std::size_t refreshed = count_of("streamState");
    EXPECT_TRUE(wait_until([&] { return count_of("streamState") >= refreshed + 2; }, left()));
    expect_page(app, kStreamView,
                stream_view(t("stream.ready"), t("stream.enabled"), "", 0, 1, false, "hidden", true, streaming));

    ASSERT_TRUE(page_.read(app, press("#stream-disable"), left()));
    expect_page(app, kStreamView, stream_view(t("stream.ready"), paired_line, "", 0, 1, true, "enabled", false, ""));
    ASSERT_TRUE(page_.read(app, press("#stream-device-list [data-stream-command=\"streamRevoke\"]"), left()));
    expect_page(app, kStreamView,
                stream_view(t("stream.ready"), t("stream.pairBeforeStreaming"), "", 0, 0, true, "disabled", false, ""));
  });
  EXPECT_EQ(code, 0);
}

// At the window's smallest size the stream view's last card, the game window's, scrolls clear of
// the play bar: the view ends above it and nothing of the card lies under it.
TEST_F(PageSessionWindowTest, AtTheSmallestWindowTheGameWindowCardIsClearOfThePlayBar) {
  context::Host host = make_host(true);
  host.state->with([](context::LauncherState& st) {
    st.settings.windowWidth = 1040;
    st.settings.windowHeight = 680;
  });
  int code = run(std::move(host), ReadyCatcher::Then::go_on, [&](const platform::App& app) {
    ASSERT_TRUE(page_.read(app, press(".rail__item--stream"), left()));
    expect_page(app, "document.getElementById('stream-window-row').hidden", false);
    const std::string layout = R"JS((() => {
      const main = document.getElementById("main");
      main.scrollTop = main.scrollHeight;
      const card = document.getElementById("stream-enable").closest(".panel").getBoundingClientRect();
      const bar = document.getElementById("playbar").getBoundingClientRect();
      return { width: window.innerWidth, height: window.innerHeight, cardBottom: Math.round(card.bottom),
               barTop: Math.round(bar.top), clear: card.bottom <= bar.top + 0.5 };
    })())JS";
    auto measured = page_.read(app, layout, left());
    ASSERT_TRUE(measured);
    std::printf("[ figure ] stream view at the smallest window: %s\n", measured->dump().c_str());
    EXPECT_TRUE(measured->value("clear", false)) << measured->dump();
  });
  EXPECT_EQ(code, 0);
}

// A first start: the first-run dialog's folder field shows the default folder's end, its own
// name, whole however long the home folder's path is.
TEST_F(PageSessionWindowTest, TheFirstRunDialogShowsTheEndOfTheDefaultFolder) {
  int code = run(make_host(true), ReadyCatcher::Then::go_on, [&](const platform::App& app) {
    const std::string folder = (dir_ / "home" / "Games" / "Lineage2Tarnell591").string();
    const std::string field = R"JS((() => {
      const dialog = document.getElementById("setup");
      const field = document.getElementById("setup-folder");
      return { open: dialog.open, value: field.value, end: field.scrollLeft + field.clientWidth >= field.scrollWidth - 1 };
    })())JS";
    expect_page(app, field, {{"open", true}, {"value", folder}, {"end", true}});
  });
  EXPECT_EQ(code, 0);
}

// Where the page's control `selector` lies on the screen: its centre in root coordinates, from
// the window's place as the page sees it (the window has no frame of the window manager's).
std::optional<std::pair<int, int>> on_screen(PageReader& page, const platform::App& app, std::string_view selector,
                                             std::chrono::milliseconds wait) {
  auto at = page.read(app,
                      "(() => { const r = document.querySelector(" + json(std::string(selector)).dump() +
                          ").getBoundingClientRect(); return [window.screenX + r.left + r.width / 2, "
                          "window.screenY + r.top + r.height / 2]; })()",
                      wait);
  if (!at || !at->is_array() || at->size() != 2) return std::nullopt;
  return std::make_pair(static_cast<int>((*at)[0].get<double>()), static_cast<int>((*at)[1].get<double>()));
}

// The longest time `shown` held at once while it was asked every 20 ms for `wait`.
std::chrono::milliseconds longest_shown(const std::function<bool()>& shown, std::chrono::milliseconds wait) {
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + wait;
  std::optional<Clock::time_point> since;
  std::chrono::milliseconds longest{0};
  for (auto now = Clock::now(); now < end; now = Clock::now()) {
    if (!shown())
      since.reset();
    else if (!since)
      since = now;
    else
      longest = std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(now - *since));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return longest;
}

TEST_F(PageSessionWindowTest, AnOpenersTooltipStaysAwayFromWhatItOpened) {
  context::Host host = make_host(true);
  host.config.standalone = false;  // the account chip and the game accounts (the demonstration calls no site)
  host.state->with([](context::LauncherState& st) { st.settings.setupDismissed = true; });  // no first-run dialog
  int code = run(std::move(host), ReadyCatcher::Then::go_on, [&](const platform::App& app) {
    post(app, {{"command", "login"}});
    expect_page(app, "!document.getElementById('game-account-create').closest('[hidden]')", true);
    struct Opener {
      const char* control;
      const char* opened;  // whether what it opened shows
      const char* close;   // closes it as the player does
    };
    const Opener openers[] = {
        {"#account-chip", "!document.getElementById('account-pop').hidden", "document.body.click()"},
        {"#language-toggle", "!document.getElementById('language-menu').hidden",
         "document.activeElement.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}))"},
        {"#game-account-create", "document.getElementById('game-account-dialog').open",
         "document.getElementById('game-account-dialog').close()"},
    };
    for (const auto& [control, opened, close] : openers) {
      SCOPED_TRACE(control);
      auto at = on_screen(page_, app, control, left());
      ASSERT_TRUE(at);
      // Resting on the control shows its tooltip: the toolkit's tooltips work here.
      probe_->pointer_move(at->first, at->second);
      probe_->pointer_move(at->first + 1, at->second);
      ASSERT_TRUE(wait_until([&] { return probe_->tooltip_shown(); }, left())) << "no tooltip at all";
      probe_->pointer_button(true);
      probe_->pointer_button(false);
      expect_page(app, opened, true);
      // The hand goes on moving on the control: the tooltip's delay is half a second.
      probe_->pointer_move(at->first + 2, at->second);
      probe_->pointer_move(at->first + 3, at->second + 1);
      // A tooltip over what the press opened stays there (the toolkit keeps one for seconds); a
      // loaded web process may let the old one flash while it answers the pointer's last move, so
      // the longest time it shows at once is what counts.
      const auto longest = longest_shown([&] { return probe_->tooltip_shown(); }, 3s);
      EXPECT_LT(longest, 1s) << "the tooltip came over it for " << longest.count() << " ms";
      // Away, and closed with Escape as the player does.
      auto away = on_screen(page_, app, "#play", left());
      ASSERT_TRUE(away);
      probe_->pointer_move(away->first, away->second);
      ASSERT_TRUE(page_.read(app, std::string(close) + ", true", left()));
      expect_page(app, opened, false);
      // Closed, the control has its tooltip again.
      expect_page(app, "document.querySelector('" + std::string(control) + "').title !== ''", true);
    }
  });
  EXPECT_EQ(code, 0);
}

// The home view's three preview news cards: every one in the page's language, with its date.
const std::string kNewsCards = R"JS([...document.querySelectorAll("#home-news .news-card--item")].map((card) =>
  card.querySelector(".news-card__title").textContent + " | " + card.querySelector(".news-card__meta").textContent))JS";

TEST_F(PageSessionWindowTest, TheDemonstrationsNewsIsInThePagesLanguageWithItsDates) {
  // Not a first start, so the launcher keeps its Ukrainian rather than taking the page's.
  context::Host host = make_host(true);
  dir_.write("data/settings.json", R"({"language": "uk"})");
  int code = run(std::move(host), ReadyCatcher::Then::go_on, [&](const platform::App& app) {
    expect_page(
        app, kNewsCards,
        json::array({"Відкриваємо нову главу | Анонс · 8 жовтня 2026", "Світ Lineage 2 Tarnell | Анонс · 7 жовтня 2026",
                     "Новини нашого проєкту | Оновлення · 6 жовтня 2026"}));
    // The player picks English in the language menu.
    ASSERT_TRUE(page_.read(app, press("#language-toggle"), left()));
    ASSERT_TRUE(page_.read(app, press("#language-menu [data-language=\"en\"]"), left()));
    expect_page(app, kNewsCards,
                json::array({"A new chapter begins | Announcement · 8 October 2026",
                             "The world of Lineage 2 Tarnell | Announcement · 7 October 2026",
                             "Project updates | Update · 6 October 2026"}));
  });
  EXPECT_EQ(code, 0);
}

// ---- A live start against the service's doubles --------------------------------------------

// The site's feed with one server that opened in March, as the site words its opening label.
const json kSiteContent = {
    {"settings",
     {{"servers",
       json::array({{{"name", "Tarnell"}, {"rates", "x3"}, {"openingLabels", {{"en", "Open since March"}}}}})}}},
    {"locales", json::object()},
    {"news", json::array()}};

// The server card and the hero line as the home view shows them.
const std::string kServerCard = R"JS((() => ({
  badge: document.getElementById("server-state").textContent,
  hero: document.getElementById("hero-text").textContent,
  players: document.getElementById("server-online-row").hidden ? "" : document.getElementById("server-online").textContent,
}))())JS";

TEST_F(PageSessionWindowTest, AFailedStatusFetchShowsTheStateUnknownAndTheStatusComesBackWithTheSite) {
  HttpDouble site({.tls = true});
  std::atomic<bool> site_back{false};
  site.route("GET", "/api/content", Response::json(200, kSiteContent.dump()));
  site.route("GET", "/status.json", [&](const RecordedRequest&) {
    return site_back ? Response::json(200, R"({"state":"online","online":1234})") : Response::json(503, "{}");
  });
  context::Host host = make_host(false);
  host.config.siteUrl = site.url("/");
  host.config.statusUrl = site.url("/status.json");
  host.state->with([](context::LauncherState& st) { st.settings.language = "en"; });
  dir_.write("data/settings.json", R"({"language": "en"})");
  int code = run(std::move(host), ReadyCatcher::Then::go_on, [&](const platform::App& app) {
    // While the site is away the card claims neither a state nor an opening.
    auto unknown = page_.read(app, "[" + text_of("server.stateUnknown") + ", " + text_of("hero.unknown") + "]", left());
    ASSERT_TRUE(unknown && unknown->is_array());
    expect_page(app, kServerCard, {{"badge", (*unknown)[0]}, {"hero", (*unknown)[1]}, {"players", ""}});
    // The site answers again: the status is fetched again without waiting for the next content
    // refresh, ten minutes on.
    site_back = true;
    expect_page(app, kServerCard,
                {{"badge", "Online"}, {"hero", "The server is online"}, {"players", "1,234 players"}});
  });
  EXPECT_EQ(code, 0);
}

// "Try again" on the strip of a failed launcher update of a copy that is not installed (no
// uninstall.list beside the program) checks the channel again, and the strip goes once it
// answers.
TEST_F(PageSessionWindowTest, TryAgainOnAFailedLauncherUpdateOfAPortableCopyChecksAgain) {
  HttpDouble channel({.tls = true});
  std::atomic<bool> channel_back{false};
  json document = channel_document(1);
  document["applications"] = json::array();  // nothing newer than this launcher
  const std::string sealed = sealed_channel(document);
  channel.route("GET", "/updates/channel.json", [&](const RecordedRequest&) {
    return channel_back ? Response::text(200, sealed, "application/json") : Response::json(503, "{}");
  });
  context::Host host = make_host(false);
  host.config.launcherUpdatesUrl = channel.url("/updates/channel.json");
  host.state->with([](context::LauncherState& st) { st.settings.language = "en"; });
  dir_.write("data/settings.json", R"({"language": "en"})");
  const std::string strip = R"JS((() => {
    const button = document.getElementById("launcher-update-apply");
    if (button.hidden || button.closest("[hidden]")) return "";
    return document.getElementById("launcher-update-title").textContent + " | " + button.textContent +
           (button.disabled ? " (disabled)" : "");
  })())JS";
  int code = run(std::move(host), ReadyCatcher::Then::go_on, [&](const platform::App& app) {
    auto failed = page_.read(app, text_of("maintenance.failed") + " + ' | ' + " + text_of("maintenance.retry"), left());
    ASSERT_TRUE(failed && failed->is_string());
    expect_page(app, strip, *failed);
    const std::size_t checks = channel.request_count();
    channel_back = true;
    ASSERT_TRUE(page_.read(app, press("#launcher-update-apply"), left()));
    EXPECT_TRUE(channel.wait_for_requests(checks + 1, left())) << "Try again asked nothing";
    expect_page(app, strip, "");
  });
  EXPECT_EQ(code, 0);
}

// A start signed in from the saved session asks the account site for the profile once: the
// content refresh beside the sign-in restore leaves it to the restore.
TEST_F(PageSessionWindowTest, AStartWithASavedSignInAsksForTheProfileOnce) {
  HttpDouble site({.tls = true});
  site.route("GET", "/api/content", Response::json(200, kSiteContent.dump()));
  site.route("*", "/ma/launcher/config", Response::json(200, R"({"signIn":"browser"})"));
  site.route("*", "/ma/launcher/profile", Response::json(200, R"({"account":{"id":7,"email":"ann@example.com"}})"));
  site.route("*", "/ma/launcher/gameaccounts", Response::json(200, R"({"accounts":["alpha1"],"delegated":{}})"));
  site.route("*", "/ma/launcher/lastcharacter", Response::json(200, R"({"character":null})"));
  context::Host host = make_host(false);
  host.config.standalone = false;
  host.config.personalRouting = false;
  host.config.siteUrl = site.url("/");
  host.config.accountUrl = site.url("/ma/");
  ASSERT_TRUE(account::save_master_session(host.data_folder, host.config.accountUrl, std::string(64, 'a')));
  auto ready_done = std::make_shared<std::atomic<bool>>(false);
  // The ready's last step: the periodic task's start.
  auto mark_end = [ready_done](AdjustableHooks& hooks) {
    hooks.on.start_background_task = [ready_done, start = hooks.on.start_background_task](const platform::App& app,
                                                                                          const context::Host& host) {
      start(app, host);
      ready_done->store(true);
    };
  };
  auto profile_requests = [&] {
    std::size_t n = 0;
    for (const auto& r : site.requests()) n += r.path == "/ma/launcher/profile";
    return n;
  };
  int code = run(
      std::move(host), ReadyCatcher::Then::go_on,
      [&](const platform::App&) {
        ASSERT_TRUE(wait_until([&] { return ready_done->load(); }, left()));
        EXPECT_EQ(profile_requests(), 1u);
        EXPECT_EQ(count_of("account"), 1u);
      },
      mark_end);
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace tarnell::test
