#include "startup/page_commands.hpp"

#include "core/messages.hpp"

namespace tarnell::startup {

std::string compact_page_command(const nlohmann::json& message) {
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Status admit_page_command(std::string_view window_label, const nlohmann::json& message) {
  if (window_label != core::kMainWindowLabel) return fail(std::string(kInvalidCommandText));
  if (compact_page_command(message).size() > kMaxPageCommandBytes) return fail(std::string(kInvalidCommandText));
  return {};
}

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

asio::awaitable<Status> emit_preview_content(bool demo, const platform::App& app, PreviewHooks hooks) {
  if (!demo) {
    if (!hooks.refresh_site_content) co_return Status{};
    co_return co_await hooks.refresh_site_content();
  }
  core::emit_launcher_message(app, "content", nlohmann::json::parse(preview_content_document()));
  if (hooks.emit_state_snapshot) hooks.emit_state_snapshot(app);
  co_return Status{};
}

}  // namespace tarnell::startup
