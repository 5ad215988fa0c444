/*
 * Builds the text of page messages, turns error texts into notices and reads members of JSON
 * objects without throwing on a wrong shape. A failed step goes from emit_error_notice through
 * notice_from_error and launcher_message_text to the sink. An empty text between the last two
 * means that nothing is sent.
 */
#include "core/messages.hpp"

#include <array>

#include "support/unicode.hpp"

namespace tarnell::core {

std::string launcher_message_text(std::string_view type, nlohmann::json data) {
  try {
    nlohmann::json envelope = nlohmann::json::object();
    envelope["type"] = to_valid_utf8(type);
    envelope["data"] = std::move(data);
    // `data` is not cleaned beforehand as `type` is; without the replace handler one bad byte in
    // it would make dump throw, and the whole message would be dropped.
    return envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (...) {
    return {};  // nothing to send
  }
}

void emit_launcher_message(const platform::EventSink& sink, std::string_view type, nlohmann::json data) {
  std::string text = launcher_message_text(type, std::move(data));
  // A built envelope holds at least its braces, so empty text can only come from the catch.
  if (text.empty()) return;
  sink.emit_to(kMainWindowLabel, kLauncherMessageEvent, std::move(text));
}

nlohmann::json notice_from_error(std::string_view text, std::optional<std::string_view> report_id) {
  auto keyed = [](std::string key, const char* level) {
    return nlohmann::json{{"key", std::move(key)}, {"level", level}};
  };
  // Texts are compared whole: "HTTP 401" becomes this notice, while "HTTP 401 x" falls through to
  // a plain message.
  if (text == "HTTP 401" || text == "sessionExpired" || text == "Сеанс лаунчера завершён. Войдите снова.")
    return keyed("notice.sessionExpired", "info");
  if (text == "Обновите лаунчер перед запуском игры") return keyed("error.launcherUpdateRequired", "info");
  // The master-account site refuses a closed client with this code; the page explains the invite.
  if (text == "clientAccessDenied") return keyed("client.inviteRequired", "info");
  static constexpr std::array<std::string_view, 6> codes = {"accountTaken",     "invalidGameAccount",
                                                            "operationPending", "operationConflict",
                                                            "passwordMismatch", "accountUnavailable"};
  nlohmann::json notice;
  bool is_code = false;
  for (auto c : codes) is_code = is_code || text == c;
  if (is_code) {
    // The code becomes part of the key: "accountTaken" gives "error.accountTaken".
    notice = keyed("error." + std::string(text), "bad");
  } else {
    notice = nlohmann::json{{"message", to_valid_utf8(text)}, {"level", "bad"}};
  }
  // The info notices have returned by now, so only "bad" ones carry a report id.
  if (report_id) notice["reportId"] = to_valid_utf8(*report_id);
  return notice;
}

void emit_error_notice(const platform::EventSink& sink, Error error) {
  emit_launcher_message(sink, "notice", notice_from_error(error.message));
}

std::string text_member(const nlohmann::json& value, std::string_view member) {
  if (!value.is_object()) return {};
  auto it = value.find(member);
  // The type is tested first because get<std::string>() throws on a number or null.
  if (it == value.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

nlohmann::json any_member(const nlohmann::json& value, std::string_view member) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(member);
  return it == value.end() ? nlohmann::json(nullptr) : *it;
}

}  // namespace tarnell::core
