/*
 * Turns one snapshot of the launcher's state into the strings and enabled flags that the tray
 * shows, in one of three languages. compute_tray_view derives the account facts, picks one status
 * line by priority, appends a percentage when there is one, fills the menu texts and builds the
 * tooltip last, because the tooltip copies the finished status. Nothing is kept between calls, so
 * equal inputs give equal views.
 */
#include "startup/tray_status.hpp"

#include <algorithm>
#include <limits>

#include "support/unicode.hpp"

namespace tarnell::startup {
namespace {

struct Text {
  // The table below fills these by position and all three have the same type, so a swapped pair
  // would compile and show the wrong language.
  std::string_view en, uk, ru;
};

constexpr Text kShow{"Open launcher", "Відкрити лаунчер", "Открыть лаунчер"};
constexpr Text kQuit{"Exit", "Вийти", "Выход"};
constexpr Text kPlay{"Launch game", "Запустити гру", "Запуск игры"};
constexpr Text kPause{"Pause download", "Призупинити завантаження", "Приостановить загрузку"};
constexpr Text kResume{"Resume download", "Продовжити завантаження", "Продолжить загрузку"};
constexpr Text kRunning{"Game is running", "Гру запущено", "Игра запущена"};
constexpr Text kWaiting{"Waiting for update server", "Очікування сервера оновлень", "Ожидание сервера обновлений"};
constexpr Text kDownloading{"Downloading client", "Завантаження клієнта", "Загрузка клиента"};
constexpr Text kApplying{"Installing update", "Встановлення оновлення", "Установка обновления"};
constexpr Text kPreparing{"Preparing client", "Підготовка клієнта", "Подготовка клиента"};
constexpr Text kChecking{"Checking client", "Перевірка клієнта", "Проверка клиента"};
constexpr Text kPaused{"Download paused", "Завантаження призупинено", "Загрузка приостановлена"};
constexpr Text kNoClient{"Client is not installed", "Клієнт не встановлено", "Клиент не установлен"};
constexpr Text kNotVerified{"Client verification required", "Потрібна перевірка клієнта", "Требуется проверка клиента"};
constexpr Text kReady{"Client is ready", "Клієнт готовий", "Клиент готов"};
constexpr Text kNoAccount{"Sign in and select a game account", "Увійдіть та виберіть ігровий акаунт",
                          "Войдите и выберите игровой аккаунт"};
constexpr Text kBalloon{"The launcher is minimized to the tray. Click to open.",
                        "Лаунчер згорнуто в трей. Натисніть, щоб відкрити.",
                        "Лаунчер свёрнут в трей. Нажмите, чтобы открыть."};

std::string in(std::string_view language, const Text& text) {
  return tray_language(language, text.en, text.uk, text.ru);
}

// Keys of the running-games map that are not game-account logins.
bool is_login_key(const std::string& key) { return !key.empty() && key.front() != '#'; }

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// The first `max` characters (code points) of a UTF-8 text; malformed bytes count one each.
std::string first_chars(const std::string& text, std::size_t max) {
  std::size_t pos = 0, count = 0;
  while (pos < text.size() && count < max) {
    // A failed decode steps one byte from where it began, so the loop still advances on malformed
    // text and ends.
    std::size_t at = pos;
    if (!next_code_point(text, pos)) pos = at + 1;
    ++count;
  }
  // `pos` stands after a whole character here, so the cut does not split a multi-byte sequence.
  return text.substr(0, pos);
}

}  // namespace

std::string tray_language(std::string_view language, std::string_view english, std::string_view ukrainian,
                          std::string_view russian) {
  // The match is exact: "UK" or "uk-UA" gets the English text.
  if (language == "uk") return std::string(ukrainian);
  if (language == "ru") return std::string(russian);
  return std::string(english);
}

std::string tray_balloon_text(std::string_view language) { return in(language, kBalloon); }

std::optional<std::uint64_t> tray_percent(std::uint64_t done, std::uint64_t total) {
  if (total == 0) return std::nullopt;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // The bound is tested before multiplying, so the product cannot wrap. 1 of 3 gives 100 / 3 = 33;
  // 5 of 4 gives 125, which the next line caps at 100.
  std::uint64_t product = done > kMax / 100 ? kMax : done * 100;
  return std::min<std::uint64_t>(product / total, 100);
}

std::string tray_tooltip(std::string_view status) {
  std::string tooltip(kTrayTitle);
  tooltip += '\n';
  tooltip += status;
  // The limit covers the title too: its 17 characters and the line feed leave 109 of the 127 for
  // the status.
  return first_chars(tooltip, kTrayTooltipMaxChars);
}

TrayView compute_tray_view(const TrayInputs& s, const std::optional<TrayProgress>& progress) {
  const std::string& lang = s.language;
  std::size_t running_logins = 0;
  for (const auto& key : s.running_games)
    if (is_login_key(key)) ++running_logins;

  // Without personal routing no account is needed; with it the selected one must still be in the
  // account list.
  bool account_ready = !s.personal_routing || contains(s.game_accounts, s.selected_account);
  // With personal routing only the selected account's own game blocks Play, so a second account
  // can start while the first one runs. Otherwise a running game blocks it.
  bool selected_running = s.personal_routing ? !s.selected_account.empty() && is_login_key(s.selected_account) &&
                                                   contains(s.running_games, s.selected_account)
                                             : s.running;

  TrayView view;
  // The first matching state wins, so a running game hides a transfer, and an empty folder is
  // reported before a missing verification.
  if (s.running) {
    view.status = in(lang, kRunning);
    // Keys starting with '#' are not counted: "a", "b" and "#c" show (2), while one login shows no
    // number.
    if (running_logins >= 2) view.status += " (" + std::to_string(running_logins) + ")";
  } else if (s.busy) {
    // Busy without progress leaves the phase empty, which ends in the checking text like an
    // unknown phase.
    std::string_view phase = progress ? std::string_view(progress->phase) : std::string_view();
    if (phase == "download")
      view.status = in(lang, progress->waiting_for_network ? kWaiting : kDownloading);
    else if (phase == "apply")
      view.status = in(lang, kApplying);
    else if (phase == "copy" || phase == "resume" || phase == "prepare")
      view.status = in(lang, kPreparing);
    else
      view.status = in(lang, kChecking);
  } else if (s.paused) {
    view.status = in(lang, kPaused);
  } else if (s.game_folder_empty) {
    view.status = in(lang, kNoClient);
  } else if (!s.verified) {
    view.status = in(lang, kNotVerified);
  } else if (account_ready) {
    view.status = in(lang, kReady);
  } else {
    view.status = in(lang, kNoAccount);
  }

  // Added whichever status was chosen, but only while busy, so leftover progress is ignored. 50 of
  // 200 appends " · 25%"; a total of 0 appends nothing.
  if (s.busy && progress) {
    if (auto percent = tray_percent(progress->done, progress->total))
      view.status += " · " + std::to_string(*percent) + "%";
  }

  view.show_text = in(lang, kShow);
  view.quit_text = in(lang, kQuit);
  view.play_text = in(lang, kPlay);
  view.play_enabled = account_ready && s.verified && !selected_running && !s.busy && !s.paused;
  view.download_text = in(lang, s.paused ? kResume : kPause);
  // The phases "apply" and "prepare" are left out, so the item is disabled during them unless the
  // download is paused.
  bool transferring =
      s.busy && progress && (progress->phase == "copy" || progress->phase == "resume" || progress->phase == "download");
  view.download_enabled = s.paused || transferring;

  view.tooltip = tray_tooltip(view.status);
  return view;
}

}  // namespace tarnell::startup
