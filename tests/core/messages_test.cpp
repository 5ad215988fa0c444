/*
 * Checks how an error becomes a notice and how launcher messages are serialised and sent to the
 * page. An error's text is turned into a JSON notice, a message wraps such data together with its
 * type into one JSON string, and the emit functions pass that string to an event sink. A recording
 * sink stands at the end of the path, so the tests can compare label, event name and payload
 * exactly.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/messages.hpp"

namespace tarnell::core {
namespace {

using nlohmann::json;

TEST(NoticeFromError, FixedTable) {
  struct Case {
    std::string text;
    std::optional<std::string> report;
    json expected;
  };
  const std::string id = "0123456789abcdef0123456789abcdef";
  // A known text yields a "key", any other text is passed on as "message". Notices of level "info"
  // drop the report id even when one is given, while "bad" ones carry it if present: "HTTP 401"
  // with an id has no reportId, "accountTaken" with the same id has one.
  const std::vector<Case> cases = {
      {"HTTP 401", id, {{"key", "notice.sessionExpired"}, {"level", "info"}}},
      {"sessionExpired", id, {{"key", "notice.sessionExpired"}, {"level", "info"}}},
      {"Сеанс лаунчера завершён. Войдите снова.", std::nullopt, {{"key", "notice.sessionExpired"}, {"level", "info"}}},
      {"Обновите лаунчер перед запуском игры", id, {{"key", "error.launcherUpdateRequired"}, {"level", "info"}}},
      {"clientAccessDenied", id, {{"key", "client.inviteRequired"}, {"level", "info"}}},
      {"accountTaken", id, {{"key", "error.accountTaken"}, {"level", "bad"}, {"reportId", id}}},
      {"invalidGameAccount", std::nullopt, {{"key", "error.invalidGameAccount"}, {"level", "bad"}}},
      {"operationPending", std::nullopt, {{"key", "error.operationPending"}, {"level", "bad"}}},
      {"operationConflict", std::nullopt, {{"key", "error.operationConflict"}, {"level", "bad"}}},
      {"passwordMismatch", std::nullopt, {{"key", "error.passwordMismatch"}, {"level", "bad"}}},
      {"accountUnavailable", std::nullopt, {{"key", "error.accountUnavailable"}, {"level", "bad"}}},
      // Whole text only, case-sensitive.
      {"HTTP 401 Unauthorized", id, {{"message", "HTTP 401 Unauthorized"}, {"level", "bad"}, {"reportId", id}}},
      {"AccountTaken", std::nullopt, {{"message", "AccountTaken"}, {"level", "bad"}}},
      {" accountTaken", std::nullopt, {{"message", " accountTaken"}, {"level", "bad"}}},
      {"", std::nullopt, {{"message", ""}, {"level", "bad"}}},
      {"Диск переполнен", id, {{"message", "Диск переполнен"}, {"level", "bad"}, {"reportId", id}}},
  };
  for (auto& c : cases) {
    // The view points into c.report, which lives in cases for the whole loop.
    std::optional<std::string_view> report;
    if (c.report) report = *c.report;
    EXPECT_EQ(notice_from_error(c.text, report), c.expected) << c.text;
  }
}

TEST(NoticeFromError, InvalidUtf8TextIsReplacedNotThrown) {
  // The byte 0xFF never occurs in UTF-8, so it becomes U+FFFD, the bytes EF BF BD.
  json n = notice_from_error(std::string("bad \xff byte"));
  EXPECT_EQ(n["message"], "bad \xEF\xBF\xBD byte");
  // By default dump() throws on invalid UTF-8, so this shows that the text was repaired before it
  // was stored.
  EXPECT_NO_THROW((void)n.dump());
}

TEST(LauncherMessage, MembersInByteOrderAtEveryLevel) {
  // Order follows byte values: "Z" (0x5A) comes before "a" (0x61), and "é" comes last because its
  // first byte is 0xC3.
  json data = {{"zeta", 1}, {"Alpha", 2}, {"alpha", {{"b", 1}, {"a", 2}, {"é", 3}, {"Z", 4}}}};
  std::string text = launcher_message_text("state", data);
  EXPECT_EQ(text, R"({"data":{"Alpha":2,"alpha":{"Z":4,"a":2,"b":1,"é":3},"zeta":1},"type":"state"})");
  EXPECT_TRUE(text.starts_with("{\"data\":"));
}

TEST(LauncherMessage, NeverFailsOnBadText) {
  // 0xC3 opens a two-byte sequence, but "(" cannot continue it. Only the stray byte is replaced
  // and "(" survives. The type string gets the same repair as the data.
  std::string text = launcher_message_text("no\xfftice", json{{"message", std::string("a\xc3(b")}});
  EXPECT_EQ(json::parse(text)["type"], "no\xEF\xBF\xBDtice");
  EXPECT_EQ(json::parse(text)["data"]["message"], "a\xEF\xBF\xBD(b");
  // Text that a script would treat specially travels as plain JSON data.
  std::string tricky = launcher_message_text("notice", json{{"message", "</script>\u2028"}});
  EXPECT_EQ(json::parse(tricky)["data"]["message"], "</script>\u2028");
}

// Records what reaches the page's side.
struct RecordingSink final : platform::EventSink {
  struct Event {
    std::string label, event, payload;
  };
  // Mutable because emit_to is const in the interface but has to record.
  mutable std::vector<Event> events;
  void emit_to(std::string_view label, std::string_view event, std::string payload) const override {
    // Label and event arrive as views, so they are copied to outlive the call.
    events.push_back({std::string(label), std::string(event), std::move(payload)});
  }
};

TEST(LauncherMessage, MessagesGoToTheMainWindowAsOneEvent) {
  RecordingSink sink;
  emit_launcher_message(sink, "state", json{{"busy", false}});
  emit_error_notice(sink, Error::wrap("Outer", Error("inner")));
  // ASSERT stops the test here, since indexing a shorter vector below would be undefined.
  ASSERT_EQ(sink.events.size(), 2u);
  EXPECT_EQ(sink.events[0].label, "main");
  EXPECT_EQ(sink.events[0].event, "launcher-message");
  EXPECT_EQ(sink.events[0].payload, R"({"data":{"busy":false},"type":"state"})");
  // A notice carries the error's own sentence, never its causes.
  EXPECT_EQ(sink.events[1].payload, R"({"data":{"level":"bad","message":"Outer"},"type":"notice"})");
}

}  // namespace
}  // namespace tarnell::core
