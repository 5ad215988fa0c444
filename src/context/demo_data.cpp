/*
 * Supplies canned JSON and strings for a pretend session, and the small state machine behind its
 * streaming view. Each command goes through stream_step, which returns a new StreamSteps value;
 * stream_state then renders that value as the JSON for the page, so the caller must carry the
 * value from one command to the next. progress_step works out the transfer figures from the step
 * number alone. The functions keep no state of their own: the same arguments give the same result.
 */
#include "context/demo_data.hpp"

namespace tarnell::context::demo {

nlohmann::json profile() { return {{"email", kEmail}, {"id", 0}}; }

std::vector<std::string> game_accounts() { return {std::string(kPlayer), std::string(kGuest)}; }

// nlohmann reads a braced list as an object when each element is a pair starting with a string.
// The doubled braces therefore give one key with its value; single braces would give a two-element
// array.
nlohmann::json delegated_accounts() { return {{kGuest, kGuestOwner}}; }

// The match is exact, so "uk-UA" or "UK" gets the English text. The views point at string literals
// and stay valid for the whole run.
std::string_view notice_text(std::string_view language) {
  if (language == "uk") return "Демонстрація Native: справжні акаунти, клієнт і сервер не змінюються.";
  if (language == "ru") return "Демонстрация Native: настоящие аккаунты, клиент и сервер не изменяются.";
  return "Native demo: real accounts, game files and servers are not changed.";
}

nlohmann::json notice(std::string_view language) { return {{"message", notice_text(language)}, {"level", "info"}}; }

// The overall figures grow with the step, while the file figures follow its last digit. Step 37
// gives done 37 * 24,000,000 = 888,000,000, fileDone 7 * 2,400,000 = 16,800,000, filePercent 70
// and eta 63 * 0.12 = 7.56 seconds. At step 100 done equals total and the file figures are back at
// 0.
nlohmann::json progress_step(std::string_view phase, int step) {
  const auto i = static_cast<std::uint64_t>(step);
  const std::uint64_t in_file = i % 10;
  // The simulated file is a tenth of the whole; it restarts every ten steps.
  return {
      {"phase", phase},
      {"done", i * kStepBytes},
      {"total", std::uint64_t{kLastStep} * kStepBytes},
      {"percent", i},
      {"speed", std::uint64_t{200'000'000}},
      {"eta", static_cast<double>(kLastStep - step) * kStepSeconds},
      {"file", kFile},
      {"filesDone", i},
      {"filesTotal", kLastStep},
      {"fileDone", in_file * (kStepBytes / 10)},
      {"fileTotal", kStepBytes},
      {"filePercent", in_file * 10},
      {"elapsedSeconds", static_cast<double>(step) * kStepSeconds},
      {"transferId", kTransferId},
      {"networkBytes", i * kStepBytes},
      {"diskBytes", i * 40'000'000},
  };
}

nlohmann::json stream_state(const StreamSteps& steps) {
  // The phone has proved that it holds the pairing link, so the page offers to approve it.
  const nlohmann::json phone = {{"id", "demo-device"}, {"name", "Demo phone"}, {"verified", true}};
  // "pending" and "devices" start as explicit arrays, so with no phone the page gets [] rather
  // than null or a missing key.
  nlohmann::json state = {
      {"configured", true},
      {"gameRunning", true},
      {"mediaAvailable", true},
      {"mediaReady", steps.streaming},
      {"windows",
       nlohmann::json::array({{{"pid", kGamePid}, {"title", kGameTitle}, {"account", kPlayer}, {"ready", true}}})},
      {"pending", nlohmann::json::array()},
      {"devices", nlohmann::json::array()},
  };
  if (steps.invited) state["invitation"] = {{"code", "123456"}, {"expiresAt", "2099-01-01T00:00:00Z"}};
  if (steps.pending) {
    // A copy, so that the confirmation code shows on the waiting phone only and not on the paired
    // entry below.
    nlohmann::json pending = phone;
    // The page spaces it in groups of three, as it does the pairing code.
    pending["confirmation"] = "123456";
    state["pending"].push_back(std::move(pending));
  }
  if (steps.paired) state["devices"].push_back(phone);
  if (steps.streaming) {
    state["activePid"] = kGamePid;
    state["runtime"] = {{"session", {{"deviceName", phone["name"]}, {"status", "streaming"}}}};
  }
  return state;
}

// Starting from the default value, `streaming` implies `paired`: enabling copies `paired`, and
// revoking clears both. An approval with no phone waiting matches no later branch either and
// changes nothing. A repeated streamPair keeps a phone that is already paired.
StreamSteps stream_step(StreamSteps steps, std::string_view command) {
  if (command == "streamPair") {
    steps.invited = true;
    steps.pending = true;
  } else if (command == "streamApprove" && steps.pending) {
    // The code is used up by the phone it paired.
    steps.invited = false;
    steps.pending = false;
    steps.paired = true;
  } else if (command == "streamReject") {
    // The invitation stays: only the waiting phone goes.
    steps.pending = false;
  } else if (command == "streamRevoke") {
    steps.paired = false;
    steps.streaming = false;
  } else if (command == "streamEnable") {
    steps.streaming = steps.paired;
  } else if (command == "streamDisable") {
    steps.streaming = false;
  }
  return steps;
}

// The length check also rejects an empty login. Explicit ranges keep the result independent of the
// locale: "Demo1" fails at 'D', and so does any byte of a non-ASCII letter.
bool valid_login(std::string_view login) {
  if (login.size() < 4 || login.size() > 16) return false;
  for (char c : login)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

// Each news id has its title, date, excerpt and body messages in all three locales, with as many
// numbered bodies as its bodyCount, here one; keep them in step when adding an item. {rates} is
// still an unfilled placeholder in this text.
std::string_view preview_content_document() {
  return R"JSON({
  "siteUrl": "tarnell://app/",
  "payload": {
    "settings": {
      "servers": [
        {"name": "Tarnell", "rates": "x3",
         "openingLabels": {"en": "Early November 2026", "uk": "Початок листопада 2026", "ru": "Начало ноября 2026"}}
      ]
    },
    "locales": {
      "ru": {"messages": {
        "news.world.title": "Открываем новую главу",
        "news.world.date": "8 октября 2026",
        "news.world.excerpt": "Тестовая публикация из CMS.",
        "news.world.body1": "Знакомый мир. Новая история.",
        "news.rates.title": "Мир Lineage 2 Tarnell",
        "news.rates.date": "7 октября 2026",
        "news.rates.excerpt": "Рейты {rates} и всё, что ждёт героев.",
        "news.rates.body1": "Подробности тестовой публикации.",
        "news.update.title": "Новости нашего проекта",
        "news.update.date": "6 октября 2026",
        "news.update.excerpt": "Что изменилось в клиенте.",
        "news.update.body1": "Тестовый текст обновления."
      }},
      "en": {"messages": {
        "news.world.title": "A new chapter begins",
        "news.world.date": "8 October 2026",
        "news.world.excerpt": "A test post from the CMS.",
        "news.world.body1": "A familiar world. A new story.",
        "news.rates.title": "The world of Lineage 2 Tarnell",
        "news.rates.date": "7 October 2026",
        "news.rates.excerpt": "Rates {rates} and everything that awaits the heroes.",
        "news.rates.body1": "The details of a test post.",
        "news.update.title": "Project updates",
        "news.update.date": "6 October 2026",
        "news.update.excerpt": "What changed in the client.",
        "news.update.body1": "The text of a test update."
      }},
      "uk": {"messages": {
        "news.world.title": "Відкриваємо нову главу",
        "news.world.date": "8 жовтня 2026",
        "news.world.excerpt": "Тестова публікація з CMS.",
        "news.world.body1": "Знайомий світ. Нова історія.",
        "news.rates.title": "Світ Lineage 2 Tarnell",
        "news.rates.date": "7 жовтня 2026",
        "news.rates.excerpt": "Рейти {rates} і все, що чекає на героїв.",
        "news.rates.body1": "Подробиці тестової публікації.",
        "news.update.title": "Новини нашого проєкту",
        "news.update.date": "6 жовтня 2026",
        "news.update.excerpt": "Що змінилося в клієнті.",
        "news.update.body1": "Тестовий текст оновлення."
      }}
    },
    "news": [
      {"id": "world", "category": "announce", "image": "assets/news-city.jpg", "bodyCount": 1},
      {"id": "rates", "category": "announce", "image": "assets/news-city.jpg", "bodyCount": 1},
      {"id": "update", "category": "update", "image": "assets/news-city.jpg", "bodyCount": 1}
    ]
  }
})JSON";
}

}  // namespace tarnell::context::demo
