#pragma once
// Page messages: every message to the page leaves through emit_launcher_message as the event
// "launcher-message" {type, data} to the window "main". Errors become notices by one fixed rule.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/event_sink.hpp"
#include "support/error.hpp"

namespace tarnell::core {

inline constexpr std::string_view kLauncherMessageEvent = "launcher-message";
inline constexpr std::string_view kMainWindowLabel = "main";

// The serialised envelope {data, type}: members in byte order at every level, invalid UTF-8
// replaced by U+FFFD. Never throws.
std::string launcher_message_text(std::string_view type, nlohmann::json data);

// Sends one message to the page; fire and forget, from any thread, never fails and takes no lock.
void emit_launcher_message(const platform::EventSink& sink, std::string_view type, nlohmann::json data);

// The notice for an error's display text; `report_id` is kept only where the rule keeps it.
nlohmann::json notice_from_error(std::string_view text, std::optional<std::string_view> report_id = std::nullopt);

// The fields of a page command, and of any JSON object the launcher reads by member name:
// `text_member` is the member's string value, else the empty text (not an object, no such member,
// or another JSON type); `any_member` is the member's value as it stands, else null.
std::string text_member(const nlohmann::json& value, std::string_view member);
nlohmann::json any_member(const nlohmann::json& value, std::string_view member);

// Sends a failed background step to the page as a notice (the error's own message, no causes).
void emit_error_notice(const platform::EventSink& sink, Error error);

}  // namespace tarnell::core
