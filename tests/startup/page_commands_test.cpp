/*
 * Tests how a page command gets from the shell to a task: first the admission check on window
 * label and message size, then the dispatch handler that runs a body on an executor and answers
 * the page. The dispatch tests build a real app, call the handler as the shell would and block
 * until the answer arrives from the pool. They count body runs to show that refused calls start no
 * work.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <future>

#include "common/xvfb.hpp"
#include "startup/page_commands.hpp"

namespace tarnell::startup {
namespace {

using nlohmann::json;

// A command whose compact JSON text has exactly `n` bytes.
json command_of_size(size_t n) {
  // The text is measured with an empty pad, then filled up with letters that take one byte each.
  // The frame is 24 bytes, so 8192 needs a pad of 8168. n must be at least 24, or the unsigned
  // subtraction wraps.
  json m = {{"command", "x"}, {"pad", ""}};
  m["pad"] = std::string(n - m.dump().size(), 'a');
  return m;
}

// The label must match exactly, including case and trailing spaces, and the size limit is
// inclusive: 8192 bytes pass, 8193 do not.
TEST(AdmitPageCommand, WindowAndSizeChecks) {
  EXPECT_TRUE(admit_page_command("main", json{{"command", "ready"}}));
  for (const char* label : {"Main", "other", "", "main "}) {
    auto r = admit_page_command(label, json{{"command", "ready"}});
    ASSERT_FALSE(r) << label;
    EXPECT_EQ(r.error().message, "Недопустимая команда");
  }
  EXPECT_EQ(compact_page_command(command_of_size(8192)).size(), 8192u);
  EXPECT_TRUE(admit_page_command("main", command_of_size(8192)));
  EXPECT_FALSE(admit_page_command("main", command_of_size(8193)));
  // Bytes of UTF-8, not characters: 4,096 two-byte letters plus the frame exceed the limit.
  json cyrillic = {{"command", "x"}, {"pad", ""}};
  // 4096 letters of two bytes make 8192 bytes, and the 24-byte frame brings that to 8216. Counted
  // as characters it would be 4120 and pass.
  std::string pad;
  for (int i = 0; i < 4096; ++i) pad += "я";
  cyrillic["pad"] = pad;
  EXPECT_FALSE(admit_page_command("main", cyrillic));
  // Control characters count in their escaped form.
  EXPECT_EQ(compact_page_command(json{{"a", "\n"}}), R"({"a":"\n"})");
}

// The default id of 0 differs from the 42 set in the test, so the body can tell the managed host
// from a fresh one.
struct TestHost {
  int id = 0;
};

class DispatchTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running without a display.
  void SetUp() override {
    if (auto why = test::ensure_display(); !why.empty()) GTEST_FAIL() << why;
  }

  // Calls the handler as the shell would and waits for the answer to the page.
  std::pair<bool, std::optional<Result<json>>> call(const platform::App& app, platform::CommandHandler& h,
                                                    std::string label, std::string command, json args) {
    // The answer callback shares ownership of the promise, so it stays valid on whichever thread
    // the answer is given. A second answer would throw, because a promise takes one value.
    auto answer = std::make_shared<std::promise<Result<json>>>();
    auto future = answer->get_future();
    platform::Invocation inv(std::move(label), std::move(command), std::move(args),
                             [answer](Result<json> r) { answer->set_value(std::move(r)); });
    bool handled = h(app, inv);
    // An unhandled call gets no answer, so waiting on the future would block forever.
    if (!handled) return {false, std::nullopt};
    return {true, future.get()};
  }

  asio::thread_pool pool_{2};
};

TEST_F(DispatchTest, RunsOneTaskPerCallWithTheManagedHost) {
  // Bodies run on pool threads, hence the atomic counter and the mutex around the list.
  std::atomic<int> bodies{0};
  std::mutex mu;
  std::vector<json> seen;
  PageCommandBody<TestHost> body = [&](platform::App, std::string label, TestHost host,
                                       json message) -> asio::awaitable<Status> {
    EXPECT_EQ(label, "main");
    EXPECT_EQ(host.id, 42);
    ++bodies;
    {
      std::lock_guard lock(mu);
      seen.push_back(message);
    }
    if (message.value("command", "") == "fails") co_return fail("Сломалось");
    co_return Status{};
  };
  auto host = std::make_shared<TestHost>();
  host->id = 42;
  auto app = platform::AppBuilder(platform::ShellConfig{}).manage(host).build();
  ASSERT_TRUE(app) << app.error().message;
  auto handler = make_dispatch_handler<TestHost>(pool_.get_executor(), body);

  auto [handled, r] = call(*app, handler, "main", "dispatch", json{{"message", {{"command", "ready"}}}});
  EXPECT_TRUE(handled);
  ASSERT_TRUE(r && *r);
  EXPECT_TRUE((**r).is_null());

  auto failed = call(*app, handler, "main", "dispatch", json{{"message", {{"command", "fails"}}}});
  ASSERT_TRUE(failed.second && !*failed.second);
  EXPECT_EQ(failed.second->error().message, "Сломалось");

  struct Refusal {
    std::string label;
    json args;
    std::string text;
  };
  // One row for each reason to refuse: a foreign window, a message one byte over the limit,
  // arguments without a message, and arguments that are not an object.
  const std::vector<Refusal> refusals = {
      {"other", json{{"message", {{"command", "ready"}}}}, "Недопустимая команда"},
      {"main", json{{"message", command_of_size(8193)}}, "Недопустимая команда"},
      {"main", json::object(), std::string(kMissingMessageText)},
      {"main", json::array(), std::string(kMissingMessageText)},
  };
  for (auto& c : refusals) {
    auto [h, res] = call(*app, handler, c.label, "dispatch", c.args);
    EXPECT_TRUE(h);
    ASSERT_TRUE(res && !*res) << c.args.dump();
    EXPECT_EQ(res->error().message, c.text);
  }
  EXPECT_TRUE(call(*app, handler, "main", "dispatch", json{{"message", command_of_size(8192)}}).second.value());

  // Other names, also in another letter case, are not ours and start nothing.
  for (const char* name : {"Dispatch", "dispatch ", "open", ""})
    EXPECT_FALSE(call(*app, handler, "main", name, json{{"message", {{"command", "ready"}}}}).first) << name;
  // The three runs are "ready", "fails" and the 8192-byte message; the refusals and foreign names
  // added none.
  EXPECT_EQ(bodies.load(), 3);
}

// No host is managed here, so a call with the right label and a message present still ends in the
// no-context error.
TEST_F(DispatchTest, WithoutContextTheCallIsRefused) {
  auto app = platform::AppBuilder(platform::ShellConfig{}).build();
  ASSERT_TRUE(app);
  auto handler = make_dispatch_handler<TestHost>(
      pool_.get_executor(),
      [](platform::App, std::string, TestHost, json) -> asio::awaitable<Status> { co_return Status{}; });
  auto [h, r] = call(*app, handler, "main", "dispatch", json{{"message", json::object()}});
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error().message, std::string(kNoContextText));
}

}  // namespace
}  // namespace tarnell::startup
