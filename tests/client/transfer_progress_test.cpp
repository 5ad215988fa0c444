// The progress record's JSON: every key in its fixed order, nulls for absent values, numbers in
// their shortest exact form.

#include "client/transfer_progress.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace tarnell::client {
namespace {

// The first record keeps most fields at their defaults, the second gives every field a value, so
// both forms of each optional member are compared as exact text.
TEST(TransferProgressJson, KeysInOrderWithNullsForAbsentValues) {
  TransferProgress p;
  p.phase = "check";
  p.done = 5;
  p.total = 10;
  EXPECT_EQ(transfer_progress_json(p),
            R"({"phase":"check","done":5,"total":10,"speed":0,"eta":0,"file":null,"filesDone":0,"filesTotal":0,)"
            R"("fileDone":0,"fileTotal":0,"waitingForNetwork":false,"transferId":"","elapsedSeconds":0,)"
            R"("networkBytes":0,"diskBytes":0,"downloadDone":null,"downloadTotal":null})");

  p.phase = "download";
  // 18446744073709551615 is beyond what a double holds exactly, so the digits show that the count
  // is written as an integer.
  p.done = std::numeric_limits<std::uint64_t>::max();
  p.speed = 1048576.5;
  p.eta = -1;
  // The quotes inside the name have to come out escaped, or the string would end early.
  p.file = "system/\"L2\".exe";
  p.filesDone = 3;
  p.filesTotal = 4'294'967'295u;
  p.fileDone = 7;
  p.fileTotal = 8;
  p.waitingForNetwork = true;
  p.transferId = "0123456789abcdef0123456789abcdef";
  // 0.1 has no exact binary form; the shortest text that reads back to the same double is
  // expected, without trailing digits.
  p.elapsedSeconds = 0.1;
  p.networkBytes = 11;
  p.diskBytes = 12;
  // A present zero is written as 0; null stands for an absent value only.
  p.downloadDone = 0;
  p.downloadTotal = 13;
  const std::string text = transfer_progress_json(p);
  EXPECT_EQ(text,
            R"({"phase":"download","done":18446744073709551615,"total":10,"speed":1048576.5,"eta":-1,)"
            R"("file":"system/\"L2\".exe","filesDone":3,"filesTotal":4294967295,"fileDone":7,"fileTotal":8,)"
            R"("waitingForNetwork":true,"transferId":"0123456789abcdef0123456789abcdef","elapsedSeconds":0.1,)"
            R"("networkBytes":11,"diskBytes":12,"downloadDone":0,"downloadTotal":13})");
  // What a JSON reader makes of it is the record again.
  const auto parsed = nlohmann::json::parse(text);
  EXPECT_EQ(parsed["elapsedSeconds"].get<double>(), 0.1);
  EXPECT_EQ(parsed["done"].get<std::uint64_t>(), p.done);

  // A sender closes the object after members of its own.
  std::string message = "{";
  // Appends the members without braces or a trailing comma, so the caller supplies the opening
  // brace and the comma before its own member.
  append_transfer_progress_members(message, p);
  message += ",\"percent\":100}";
  EXPECT_EQ(nlohmann::json::parse(message)["percent"], 100);
}

// JSON has no infinity or NaN. Written as such they would make the parse below throw, so both
// infinities and NaN are covered.
TEST(TransferProgressJson, NumbersWithoutAJsonFormAreZero) {
  TransferProgress p;
  p.speed = std::numeric_limits<double>::infinity();
  p.eta = std::nan("");
  p.elapsedSeconds = -std::numeric_limits<double>::infinity();
  const auto parsed = nlohmann::json::parse(transfer_progress_json(p));
  EXPECT_EQ(parsed["speed"], 0);
  EXPECT_EQ(parsed["eta"], 0);
  EXPECT_EQ(parsed["elapsedSeconds"], 0);
}

}  // namespace
}  // namespace tarnell::client
