/*
 * Tests the HTTP client against local test servers: address checks, error conversions and form
 * encoding are called directly, while whole exchanges go through send_api_request,
 * stream_api_request or fetch_document to an HttpDouble that records the requests it gets. The Net
 * fixture runs each of its cases twice, over plain HTTP and over TLS, with a fresh runtime,
 * server, client and token. A case sets its routes, runs the coroutine and then compares the reply
 * with the recorded requests. Stalled replies are let go by release_stalls, so a result that comes
 * before that call shows that the client did not wait for the server. The NetTrust and
 * NetRuntimeEnd cases build their own runtime, because they vary the trust settings, the handshake
 * or the order of teardown.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include "core/net.hpp"
#include "doubles/http_double.hpp"

namespace tarnell::core {
namespace {

using namespace std::chrono_literals;
using test::HttpDouble;
using test::RecordedRequest;
using test::Response;

TEST(RequireHttpsUrl, AcceptsHttpsAndLocalHttpOnly) {
  struct Case {
    const char* url;
    bool ok;
  };
  const Case cases[] = {
      {"https://example.com/x", true},      {"http://localhost:8080/x", true},
      {"http://127.0.0.1/x", true},         {"http://[::1]:9/x", true},
      {"http://LOCALHOST/", true},          {"http://example.com/", false},
      {"http://127.0.0.2/", false},         {"http://localhost.example/", false},
      {"https://user@example.com/", false}, {"https://user:pw@example.com/", false},
      {"https://:pw@example.com/", false},  {"https://example.com/#frag", false},
      {"https://example.com#", false},      {"https://example.com/?#", false},
      {"https://:@example.com/", true},  // an empty user-info part is none
      {"ftp://example.com/", false},        {"file:///etc/passwd", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = require_https_url(c.url);
    EXPECT_EQ(static_cast<bool>(u), c.ok);
    // The message is read only after an expected refusal: a wrongly accepted address holds no
    // error, and the line above has already reported it.
    if (!u && !c.ok) {
      EXPECT_EQ(u.error().message, kHttpsRequired);
    }
  }
  // A relative address fails while it is parsed, before the scheme rule applies, so the message
  // differs from kHttpsRequired.
  auto relative = require_https_url("/launcher/config");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().message, "Некорректный адрес");  // the parser's own error
}

// No slash, one slash and three slashes at the end all lead to the same address with exactly one,
// so that paths can be joined to it without a special case.
TEST(RequireAccountSiteUrl, NormalisesTrailingSlashesAndRefusesLocalHttpAndQueries) {
  for (const char* in : {"https://site.example/ma", "https://site.example/ma/", "https://site.example/ma///"}) {
    SCOPED_TRACE(in);
    auto u = require_account_site_url(in);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->href(), "https://site.example/ma/");
  }
  for (const char* in : {"http://localhost/ma", "https://site.example/ma?x=1"}) {
    SCOPED_TRACE(in);
    auto u = require_account_site_url(in);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().message, kAccountSiteRequired);
  }
  auto plain = require_account_site_url("http://site.example/");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message, kHttpsRequired);
  // An address without a path gets the root slash, and the new client starts with neither a
  // correlation nor a permit source.
  auto api = make_account_api_client("https://site.example");
  ASSERT_TRUE(api);
  EXPECT_EQ(api->site.href(), "https://site.example/");
  EXPECT_FALSE(api->api.correlation);
  EXPECT_FALSE(api->api.permit_source);
}

// The text is the reply's code if there is one; otherwise the status picks it, so 401 gives
// sessionExpired and both 500 and 200 give accountUnavailable.
TEST(ReplyErrors, TextsDebugFormsAndRecognition) {
  EXPECT_EQ(HttpStatus{401}.text(), "HTTP 401");
  EXPECT_EQ(HttpStatus{401}.debug(), "HttpStatus(401)");
  struct Case {
    std::optional<std::string> code;
    std::uint16_t status;
    const char* text;
  };
  const Case cases[] = {
      {std::nullopt, 401, "sessionExpired"},
      {std::nullopt, 500, "accountUnavailable"},
      {std::nullopt, 200, "accountUnavailable"},
      {"passwordMismatch", 401, "passwordMismatch"},
      {"clientAccessDenied", 403, "clientAccessDenied"},
  };
  for (const auto& c : cases) {
    ApiError e{c.code, c.status};
    EXPECT_EQ(e.text(), c.text);
    Error value = e.to_error();
    EXPECT_EQ(value.message, c.text);
    EXPECT_EQ(value.http_status, c.status);
    // The way back must restore the original fields: a code that was absent comes back absent, not
    // as the substitute text that the message holds.
    auto back = ApiError::from_error(value);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->code, c.code);
    EXPECT_EQ(back->status, c.status);
    // Both kinds of error carry an HTTP status, so the status alone must not make one pass for the
    // other; the opposite direction is checked below.
    EXPECT_FALSE(HttpStatus::from_error(value));
  }
  EXPECT_EQ((ApiError{"accountTaken", 200}.debug()), "ApiError { code: Some(\"accountTaken\"), status: 200 }");
  EXPECT_EQ((ApiError{std::nullopt, 401}.debug()), "ApiError { code: None, status: 401 }");
  EXPECT_FALSE(ApiError::from_error(HttpStatus{500}.to_error()));
  EXPECT_FALSE(ApiError::from_error(Error("Ответ слишком большой")));
  EXPECT_EQ(HttpStatus::from_error(HttpStatus{404}.to_error())->status, 404);
}

// A space becomes a plus, "&" and "=" inside a value are escaped so that they can't be taken for
// separators, and "é" becomes its two UTF-8 bytes C3 A9. Form encoding also escapes "~", which
// ordinary URL encoding leaves alone.
TEST(EncodeForm, UsesTheStandardFormEncoding) {
  EXPECT_EQ(encode_form({{"a b", "x&y=z"}, {"k", "é~*-._"}}), "a+b=x%26y%3Dz&k=%C3%A9%7E*-._");
  EXPECT_EQ(encode_form({}), "");
}

// The parameter says whether the server speaks TLS.
class Net : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // This has to come before build_http_client: a client built without the test CA refuses the
    // TLS server, as the first NetTrust case shows.
    test::TestCa::trust();
    server_ = std::make_unique<HttpDouble>(HttpDouble::Options{.tls = GetParam()});
    auto api = build_http_client();
    ASSERT_TRUE(api);
    api_ = *api;
  }

  template <class T>
  T run(Task<T> task) {
    // Blocks the test's thread until the task ends. A case that must act during an exchange
    // therefore spawns the task or acts from a second thread.
    return rt_.block_on(std::move(task));
  }

  // Sends a GET without a bearer, under the fixture's token; unless told otherwise the body may be
  // up to 1 MiB.
  Result<HttpReply> get(std::string_view path, std::uint64_t cap = 1 << 20, RequestOptions options = {}) {
    return run(send_api_request(api_, server_->url(path), std::nullopt, cap, std::nullopt, token_, options));
  }

  // Members are destroyed in reverse order, so the runtime, declared first, outlives the client
  // and the server.
  Runtime rt_{4};
  std::unique_ptr<HttpDouble> server_;
  ApiClient api_;
  CancellationToken token_;
};

// A correlation is sent only if it is exactly 32 lowercase hex digits. One that fails this is left
// out and the request still goes through. The last case has the right length, 31 letters and a
// line break, and fails on the character alone.
TEST_P(Net, EveryRequestCarriesUserAgentAcceptAndOnlyValidCorrelations) {
  server_->route("*", "/r", Response::text(200, "ok"));
  struct Case {
    std::optional<std::string> correlation;
    bool sent;
  };
  const Case cases[] = {
      {std::nullopt, false},
      {std::string(32, 'a'), true},
      {"0123456789abcdef0123456789abcdef", true},
      {std::string(31, 'a'), false},
      {std::string(33, 'a'), false},
      {"0123456789ABCDEF0123456789ABCDEF", false},
      {std::string(31, 'a') + "\n", false},
  };
  for (const auto& c : cases) {
    // Forgets the previous round, so that exactly one request is recorded and seen[0] belongs to
    // this case.
    server_->clear_requests();
    api_.correlation = c.correlation;
    auto reply = get("/r");
    ASSERT_TRUE(reply) << reply.error().full_text();
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "ok");
    auto seen = server_->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].header("User-Agent"), "Tarnell-Launcher-Native/2.1.21");
    EXPECT_EQ(seen[0].header("Accept"), "*/*");
    EXPECT_FALSE(seen[0].header("Authorization"));
    if (c.sent)
      EXPECT_EQ(seen[0].header("X-Tarnell-Correlation"), c.correlation);
    else
      EXPECT_FALSE(seen[0].header("X-Tarnell-Correlation"));
  }
}

TEST_P(Net, FormPostsAndBearerTokens) {
  server_->route("POST", "/form", Response::json(201, "{}"));
  Form form{{"login", "player one"}, {"server", "2"}};
  auto reply = run(send_api_request(api_, server_->url("/form"), form, 1024, std::string_view("tok-123"), token_));
  ASSERT_TRUE(reply) << reply.error().full_text();
  EXPECT_EQ(reply->status, 201);  // the status is not judged here
  // An empty form is not the same as no form: Form{} still makes a POST, with a Content-Length of
  // 0, while std::nullopt makes a GET.
  auto empty = run(send_api_request(api_, server_->url("/form"), Form{}, 1024, std::nullopt, token_));
  ASSERT_TRUE(empty);
  auto seen = server_->requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(seen[0].form(), form);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok-123");
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].body, "");
  EXPECT_EQ(seen[1].header("Content-Length"), "0");
  EXPECT_FALSE(seen[1].header("Authorization"));

  // The CR LF in the token would end the Authorization line and start a second header. The whole
  // call fails; the request is not sent without the token instead.
  auto bad = run(
      send_api_request(api_, server_->url("/form"), std::nullopt, 1024, std::string_view("tok\r\nX-Evil: 1"), token_));
  ASSERT_FALSE(bad);
  EXPECT_EQ(server_->request_count(), 2u);  // a header that would split is never sent
}

// The cap is inclusive: 1000 bytes pass a cap of 1000 and fail one of 999. The routes cover the
// ways a size shows itself: announced in the head, split into chunks, or not announced at all.
TEST_P(Net, BodyCapBeforeDuringAndExactlyAtTheCap) {
  const std::string body(1000, 'x');
  server_->route("GET", "/exact", Response::text(200, body));
  Response announced = Response::text(200, "");
  // The announced 5,000,000 bytes exceed the cap of 1000, so the head alone is enough to refuse
  // the reply.
  announced.content_length = "5000000";
  announced.stall_head = true;  // a client that waited for the body would hang here
  server_->route("GET", "/announced", announced);
  Response chunked;
  chunked.chunked = true;
  // 600 + 0 + 400 bytes reach the cap of 1000 exactly, and the single byte at the end crosses it.
  chunked.chunks = {std::string(600, 'a'), "", std::string(400, 'b'), std::string(1, 'c')};
  server_->route("GET", "/chunked", chunked);
  Response chunked_exact = chunked;
  // Without the one-byte piece the body is exactly 1000 bytes, which must be accepted.
  chunked_exact.chunks.pop_back();
  server_->route("GET", "/chunked-exact", chunked_exact);
  Response unannounced = Response::text(200, body);
  // With no announced length the cap can be kept only by counting the bytes as they arrive.
  unannounced.omit_content_length = true;
  server_->route("GET", "/unannounced", unannounced);

  auto exact = get("/exact", 1000);
  ASSERT_TRUE(exact) << exact.error().full_text();
  EXPECT_EQ(exact->body, body);
  auto over = get("/exact", 999);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, kReplyTooLarge);

  auto early = get("/announced", 1000, {.time_limit = 60s});
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message, kReplyTooLarge);

  auto crossing = get("/chunked", 1000);
  ASSERT_FALSE(crossing);
  EXPECT_EQ(crossing.error().message, kReplyTooLarge);
  auto at_cap = get("/chunked-exact", 1000);
  ASSERT_TRUE(at_cap) << at_cap.error().full_text();
  EXPECT_EQ(at_cap->body.size(), 1000u);

  EXPECT_TRUE(get("/unannounced", 1000));
  auto long_unannounced = get("/unannounced", 999);
  ASSERT_FALSE(long_unannounced);
  EXPECT_EQ(long_unannounced.error().message, kReplyTooLarge);
  server_->release_stalls();
}

TEST_P(Net, CancellationEndsTheExchangeWhileTheBodyIsStillArriving) {
  Response slow = Response::text(200, std::string(1 << 20, 'z'));
  // 4096 of 1,048,576 bytes arrive and then nothing more. The call below has a cap of 4 MiB and a
  // limit of ten minutes, so neither size nor time can end it first.
  slow.stall_after = 4096;
  server_->route("GET", "/slow", slow);
  std::promise<Result<HttpReply>> done;
  auto future = done.get_future();
  // The lambda captures nothing and takes its values as parameters. Parameters are kept in the
  // coroutine's frame, while captures would die with the temporary lambda at the end of this
  // statement.
  rt_.spawn(
      [](ApiClient api, std::string url, CancellationToken token, std::promise<Result<HttpReply>>& done) -> Task<void> {
        done.set_value(
            co_await send_api_request(api, url, std::nullopt, 4 << 20, std::nullopt, token, {.time_limit = 10min}));
      }(api_, server_->url("/slow"), token_, done));
  // Waiting for the stall makes sure that the cancellation meets a body already under way, not a
  // request that hasn't started.
  ASSERT_TRUE(server_->wait_for_stalls(1));
  token_.cancel();
  // The server still holds the reply open: only the cancellation can end the call.
  auto result = future.get();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is_cancelled());
  EXPECT_EQ(result.error().message, "Операция отменена");
  server_->release_stalls();

  auto before = run(send_api_request(api_, server_->url("/slow"), std::nullopt, 1, std::nullopt, token_));
  ASSERT_FALSE(before);  // a token that already fired sends nothing
  EXPECT_TRUE(before.error().is_cancelled());
}

// The reply stops after 10 of its 100 bytes, so the head has long arrived when the 300 ms run out:
// the limit has to cover the body as well.
TEST_P(Net, TimeLimitCoversAStalledReply) {
  Response stalled = Response::text(200, std::string(100, 'q'));
  stalled.stall_after = 10;
  server_->route("GET", "/stall", stalled);
  auto r = get("/stall", 1000, {.time_limit = 300ms});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().has_code("timeout")) << r.error().full_text();
  server_->release_stalls();
}

TEST_P(Net, HeadAndReadLimitsWithoutALimitOnTheWhole) {
  Response late = Response::text(200, "late");
  // Four seconds before the head, against a head limit of one second.
  late.head_delay = 4s;
  Response stalled = Response::text(200, std::string(100'000, 'q'));
  // 10,000 of 100,000 bytes arrive, then none: the head limit is met and only the read limit can
  // end the call.
  stalled.stall_after = 10'000;
  Response slow = Response::text(200, "");  // pieces that each come well within the read limit
  slow.chunked = true;
  slow.chunks = {"a", "b", "c", "d"};
  slow.chunk_delay = 400ms;
  server_->route("GET", "/late", late);
  server_->route("GET", "/stall", stalled);
  server_->route("GET", "/slow", slow);
  // A time_limit of zero switches off the limit on the whole exchange. The read limit starts anew
  // with each piece, so /slow with its 400 ms gaps passes although it takes longer than one second
  // in all.
  const RequestOptions limits{.time_limit = 0ms, .head_time_limit = 1s, .read_time_limit = 1s};
  auto head = get("/late", 1000, limits);
  ASSERT_FALSE(head);
  EXPECT_TRUE(head.error().has_code("timeout")) << head.error().full_text();
  auto read = get("/stall", 1 << 20, limits);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().has_code("timeout")) << read.error().full_text();
  auto whole = get("/slow", 1000, limits);  // 1.2 s in all: longer than each limit
  ASSERT_TRUE(whole) << whole.error().full_text();
  EXPECT_EQ(whole->body, "abcd");
  server_->release_stalls();
}

TEST_P(Net, ASinkCanHoldTheReceivingAndSeesTheFinalReplysHeaderFields) {
  const std::string body(64 * 1024, 'h');
  // Both replies carry X-Hop with different values, so the collected fields show which reply
  // reached the sink: the redirect's "first" must not appear.
  server_->route("GET", "/from", Response::redirect(302, "/to").header("X-Hop", "first"));
  server_->route("GET", "/to", Response::text(200, body).header("X-Hop", "last").header("Retry-After", "5"));
  std::vector<std::pair<std::string, std::string>> fields;
  std::string received;
  std::size_t holds = 0;
  BodySink sink;
  sink.on_header = [&](std::string_view name, std::string_view value) { fields.emplace_back(name, value); };
  sink.on_chunk = [&](std::string_view piece) -> Status {
    received.append(piece);
    return {};
  };
  // Each piece is held for longer than the read limit, which must not count the hold.
  sink.hold_until = [&](std::size_t) {
    ++holds;
    return std::chrono::steady_clock::now() + 300ms;
  };
  auto status = run(stream_api_request(api_, server_->url("/from"), std::nullopt, std::nullopt, token_, sink,
                                       {.time_limit = 0ms, .head_time_limit = 5s, .read_time_limit = 200ms}));
  ASSERT_TRUE(status) << status.error().full_text();
  EXPECT_EQ(*status, 200);
  // Comparing inside EXPECT_TRUE keeps two 64 KiB strings out of the failure message.
  EXPECT_TRUE(received == body);
  // How many pieces the body arrives in depends on the transfer, so only one hold is certain.
  EXPECT_GE(holds, 1u);
  std::vector<std::string> hops;
  for (const auto& [name, value] : fields)
    if (name == "X-Hop") hops.push_back(value);
  EXPECT_EQ(hops, (std::vector<std::string>{"last"}));
  EXPECT_NE(std::find(fields.begin(), fields.end(), std::pair<std::string, std::string>{"Retry-After", "5"}),
            fields.end());
}

// The sink asks for a hold of an hour, which the 100 ms read limit doesn't count, and the whole
// has no limit. Only the token can end this call in reasonable time.
TEST_P(Net, CancellationEndsAHeldTransfer) {
  server_->route("GET", "/big", Response::text(200, std::string(1 << 20, 'b')));
  BodySink sink;
  sink.on_chunk = [](std::string_view) -> Status { return {}; };
  sink.hold_until = [](std::size_t) { return std::chrono::steady_clock::now() + 1h; };
  // The cancellation needs a thread of its own, because run() blocks this one until the transfer
  // ends.
  std::thread canceller([this] {
    server_->wait_for_requests(1);
    // Gives the first piece time to arrive, so that the cancellation meets the hold itself.
    std::this_thread::sleep_for(100ms);
    token_.cancel();
  });
  auto status = run(stream_api_request(api_, server_->url("/big"), std::nullopt, std::nullopt, token_, sink,
                                       {.time_limit = 0ms, .read_time_limit = 100ms}));
  // The join comes before the assertions: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the program.
  canceller.join();
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().is_cancelled()) << status.error().full_text();
}

TEST_P(Net, CopiesOfOneClientShareConnections) {
  server_->route("GET", "/k", Response::text(200, "k"));
  ApiClient copy = api_;
  // Original and copy take turns, one request after another, so a single connection serves all
  // five only if both draw on the same pool.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(run(send_api_request(i % 2 ? copy : api_, server_->url("/k"), std::nullopt, 10, std::nullopt, token_)));
  }
  EXPECT_EQ(server_->connection_count(), 1u);

  // Many exchanges at once on copies of one client.
  auto results = run([](ApiClient api, std::string url, CancellationToken token) -> Task<int> {
    auto ex = co_await asio::this_coro::executor;
    TaskSet set(ex);
    // Atomic because the tasks may run at the same time, and shared so that each task keeps the
    // counter alive through its own copy of the pointer.
    auto ok = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < 16; ++i)
      set.spawn([](ApiClient api, std::string url, CancellationToken token,
                   std::shared_ptr<std::atomic<int>> ok) -> Task<void> {
        auto r = co_await send_api_request(api, url, std::nullopt, 10, std::nullopt, token);
        if (r && r->body == "k") ++*ok;
      }(api, url, token, ok));
    // The count is complete only once all 16 tasks have ended, so it is read after this.
    co_await set.wait();
    co_return ok->load();
  }(copy, server_->url("/k"), token_));
  EXPECT_EQ(results, 16);
}

// Unlike send_api_request, which hands any status to its caller, fetch_document turns the 401 into
// an HttpStatus error.
TEST_P(Net, FetchDocumentJudgesTheStatusAndSendsThePermit) {
  server_->route("GET", "/doc", Response::text(200, "document"));
  server_->route("GET", "/denied", Response::text(401, "no"));
  auto doc = run(fetch_document(api_, server_->url("/doc"), 100, token_));
  ASSERT_TRUE(doc);
  EXPECT_EQ(*doc, "document");
  auto denied = run(fetch_document(api_, server_->url("/denied"), 100, token_));
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message, "HTTP 401");
  EXPECT_EQ(HttpStatus::from_error(denied.error())->status, 401);

  // Hands out one fixed permit and notes each address it is asked about, so the test can tell
  // whether and for what a permit was requested.
  struct FixedPermit : DownloadPermitSource {
    std::vector<std::string> asked;
    Task<Result<std::string>> permit_for(const Url& url, const CancellationToken&) override {
      asked.push_back(url.href());
      co_return std::string("permit-abc");
    }
  };
  auto source = std::make_shared<FixedPermit>();
  ApiClient with_permit = api_;
  with_permit.permit_source = source;
  server_->clear_requests();
  ASSERT_TRUE(run(fetch_document(with_permit, server_->url("/doc"), 100, token_)));
  ASSERT_EQ(source->asked.size(), 1u);
  EXPECT_EQ(source->asked[0], server_->url("/doc"));
  EXPECT_EQ(server_->requests().at(0).header("Authorization"), "Bearer permit-abc");
  auto refused = run(fetch_document(with_permit, "http://example.com/doc", 100, token_));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kHttpsRequired);
  EXPECT_EQ(source->asked.size(), 1u);  // no permit is asked for a refused address
}

TEST_P(Net, RedirectsStayOnHttpsAndKeepTheBearerAtItsOrigin) {
  // A second server has its own port and is therefore another origin, although it uses the same
  // scheme as the first.
  HttpDouble other(HttpDouble::Options{.tls = GetParam()});
  other.route("GET", "/landing", Response::text(200, "landed"));
  server_->route("GET", "/same", Response::redirect(302, "/final"));
  server_->route("GET", "/final", Response::text(200, "final"));
  server_->route("GET", "/away", Response::redirect(307, other.url("/landing")));
  server_->route("GET", "/downgrade", Response::redirect(301, "http://example.com/x"));
  server_->route("GET", "/loop", Response::redirect(302, "/loop"));

  auto same =
      run(send_api_request(api_, server_->url("/same"), std::nullopt, 100, std::string_view("secret-t"), token_));
  ASSERT_TRUE(same) << same.error().full_text();
  EXPECT_EQ(same->body, "final");
  auto seen = server_->requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].header("Authorization"), "Bearer secret-t");  // same origin keeps it

  auto away =
      run(send_api_request(api_, server_->url("/away"), std::nullopt, 100, std::string_view("secret-t"), token_));
  ASSERT_TRUE(away) << away.error().full_text();
  EXPECT_EQ(away->body, "landed");
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_FALSE(other.requests()[0].header("Authorization"));  // another port is another origin
  EXPECT_EQ(other.requests()[0].header("User-Agent"), "Tarnell-Launcher-Native/2.1.21");

  // A redirect's target is held to the same rule as a first address, so the call fails with the
  // same message. The plain HTTP run can still follow its own redirects, because those stay on a
  // local host.
  auto down = run(send_api_request(api_, server_->url("/downgrade"), std::nullopt, 100, std::nullopt, token_));
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message, kHttpsRequired);

  server_->clear_requests();
  auto loop = run(send_api_request(api_, server_->url("/loop"), std::nullopt, 100, std::nullopt, token_));
  ASSERT_FALSE(loop);
  EXPECT_EQ(server_->request_count(), 11u);  // the first request and 10 redirects
}

TEST_P(Net, RedirectBodiesAreDroppedWithoutReadingThemToTheirEnd) {
  server_->route("GET", "/final", Response::text(200, "final"));
  Response announced = Response::redirect(302, "/final");
  announced.body = std::string(1 << 20, 'r');
  // Only 4 KiB of the announced 1 MiB are ever sent before the stall.
  announced.stall_after = 4096;  // a client that read it to its end would wait here
  server_->route("GET", "/announced", announced);
  Response chunked = Response::redirect(302, "/final");
  chunked.chunked = true;
  // Ten pieces of 100 KiB make 1000 KiB, of which 300 KiB are sent. No length is announced here,
  // so the client has to give up on the body by what it has received, before the stall.
  chunked.chunks.assign(10, std::string(100 * 1024, 'c'));
  chunked.stall_after = 300 * 1024;
  server_->route("GET", "/chunked", chunked);
  Response small = Response::redirect(302, "/final");
  small.body = "moved";
  server_->route("GET", "/small", small);

  // This goes first because connection_count is not reset between requests, and dropping a long
  // redirect body may cost a connection.
  auto first = get("/small", 100);
  ASSERT_TRUE(first) << first.error().full_text();
  EXPECT_EQ(first->body, "final");
  EXPECT_EQ(server_->connection_count(), 1u);  // a short redirect body is read and the connection kept
  for (const char* path : {"/announced", "/chunked"}) {
    SCOPED_TRACE(path);
    auto r = get(path, 100, {.time_limit = 20s});
    ASSERT_TRUE(r) << r.error().full_text();
    EXPECT_EQ(r->body, "final");
  }
  server_->release_stalls();
}

TEST_P(Net, AnEmptyUserInfoSendsNoCredentials) {
  server_->route("GET", "/r", Response::text(200, "ok"));
  const std::string base = server_->base_url();
  const std::string with_user_info = base.substr(0, base.find("://") + 3) + ":@" + base.substr(base.find("://") + 3);
  server_->route("GET", "/hop", Response::redirect(302, with_user_info + "/r"));
  // Without a bearer no Authorization may be made up from the empty user name and password; with
  // one, they must not replace it on either request.
  for (std::optional<std::string_view> bearer :
       {std::optional<std::string_view>(), std::optional<std::string_view>("t-1")}) {
    server_->clear_requests();
    auto reply = run(send_api_request(api_, with_user_info + "/hop", std::nullopt, 100, bearer, token_));
    ASSERT_TRUE(reply) << reply.error().full_text();
    EXPECT_EQ(reply->body, "ok");
    auto seen = server_->requests();
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& request : seen) {
      if (bearer)
        EXPECT_EQ(request.header("Authorization"), "Bearer t-1");
      else
        EXPECT_FALSE(request.header("Authorization"));
    }
  }
}

TEST_P(Net, AFormBodyNeverFollowsARedirectToAnotherOrigin) {
  HttpDouble other(HttpDouble::Options{.tls = GetParam()});
  // The route takes any method, so a request that wrongly got here would be answered and recorded
  // whatever its method.
  other.route("*", "/landing", Response::text(200, "elsewhere"));
  server_->route("POST", "/here", Response::text(200, "here"));
  server_->route("POST", "/same-307", Response::redirect(307, "/here"));
  server_->route("POST", "/away-307", Response::redirect(307, other.url("/landing")));
  server_->route("POST", "/away-308", Response::redirect(308, other.url("/landing")));
  server_->route("POST", "/away-303", Response::redirect(303, other.url("/landing")));
  const Form form{{"password", "hunter2"}};

  // 307 and 308 repeat the method and the body, so following them would hand the password to the
  // other origin. The call fails instead of sending the request without its body.
  for (const char* path : {"/away-307", "/away-308"}) {
    SCOPED_TRACE(path);
    auto r = run(send_api_request(api_, server_->url(path), form, 100, std::nullopt, token_));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Перенаправление отправки данных на другой сайт запрещено");
  }
  // Checked before the 303 below, which does reach this server.
  EXPECT_EQ(other.request_count(), 0u);

  server_->clear_requests();
  auto same = run(send_api_request(api_, server_->url("/same-307"), form, 100, std::nullopt, token_));
  ASSERT_TRUE(same) << same.error().full_text();
  EXPECT_EQ(same->body, "here");
  ASSERT_EQ(server_->requests().size(), 2u);
  EXPECT_EQ(server_->requests()[1].form(), form);  // 307 keeps the body at its own origin

  // 303 turns the request into a GET without the body, which may go anywhere.
  auto see_other = run(send_api_request(api_, server_->url("/away-303"), form, 100, std::nullopt, token_));
  ASSERT_TRUE(see_other) << see_other.error().full_text();
  EXPECT_EQ(see_other->body, "elsewhere");
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_EQ(other.requests()[0].method, "GET");
  EXPECT_EQ(other.requests()[0].body, "");
}

TEST_P(Net, TransportErrorsPassThrough) {
  std::string dead_url;
  {
    // The server ends with this block, which leaves a well-formed address that no longer has a
    // server behind it.
    HttpDouble gone(HttpDouble::Options{.tls = GetParam()});
    dead_url = gone.url("/x");
  }
  auto r = run(send_api_request(api_, dead_url, std::nullopt, 100, std::nullopt, token_));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().has_code("transport")) << r.error().full_text();
}

// Names the runs by transport instead of by number, as in
// PlainAndTls/Net.TransportErrorsPassThrough/Tls.
INSTANTIATE_TEST_SUITE_P(PlainAndTls, Net, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

// Both clients call the same server, and only the setting at the time each was built differs. The
// variable is cleared first because earlier cases in this process may have set it.
TEST(NetTrust, TheTestCaIsTrustedOnlyThroughSslCertFile) {
  HttpDouble server(HttpDouble::Options{.tls = true});
  server.route("GET", "/", Response::text(200, "hi"));
  Runtime rt(2);
  CancellationToken token;
  ::unsetenv("SSL_CERT_FILE");
  auto untrusting = build_http_client();
  ASSERT_TRUE(untrusting);
  auto refused = rt.block_on(send_api_request(*untrusting, server.url("/"), std::nullopt, 10, std::nullopt, token));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().has_code(kTlsCode)) << refused.error().full_text();
  test::TestCa::trust();
  auto trusting = build_http_client();
  ASSERT_TRUE(trusting);
  auto ok = rt.block_on(send_api_request(*trusting, server.url("/"), std::nullopt, 10, std::nullopt, token));
  ASSERT_TRUE(ok) << ok.error().full_text();
  EXPECT_EQ(ok->body, "hi");
}

// A listener on 127.0.0.1 that takes each connection, reads what the client sends first (its
// TLS hello), sends `reply` and then closes the connection, or resets it when `reset`.
class HangingUpListener {
 public:
  explicit HangingUpListener(bool reset, std::string reply = {}) : reset_(reset), reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the system picks a free one at bind; getsockname then reads it back
    // for url().
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, once the socket is listening and the members it uses are set.
    thread_ = std::thread([this] {
      for (;;) {
        int client = ::accept(fd_, nullptr, nullptr);
        // The way out of the loop: accept fails once the destructor has shut the socket down.
        if (client < 0) return;
        // The client's bytes are read before closing, because Linux answers a close with unread
        // input by a reset, and the "closed" case would then be the same as the "reset" one.
        char buffer[4096];
        (void)::recv(client, buffer, sizeof buffer, 0);
        // MSG_NOSIGNAL turns a write to a client that has already left into an error instead of a
        // SIGPIPE, which would end the test program.
        if (!reply_.empty()) (void)::send(client, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        if (reset_) {
          // Lingering switched on with a time of zero makes close drop the connection with a reset
          // instead of an orderly end.
          linger hard{1, 0};
          ::setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        }
        ::close(client);
      }
    });
  }
  // The order matters: shutdown wakes the blocked accept, join waits until the thread has left the
  // socket, and only then is the descriptor closed, since its number could be reused at once.
  ~HangingUpListener() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  // The scheme is https although the listener speaks no TLS, so the client opens with a handshake.
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  bool reset_;
  std::string reply_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// What counts is whether the server answered: bytes that aren't TLS are a TLS failure, while a
// connection closed or reset during the handshake without an answer is a transport failure.
TEST(NetTrust, HandshakeRefusalsAreTlsFailuresAndBrokenConnectionsAreNot) {
  test::TestCa::trust();
  Runtime rt(2);
  CancellationToken token;
  auto api = build_http_client();
  ASSERT_TRUE(api);
  auto get = [&](const std::string& url) {
    return rt.block_on(send_api_request(*api, url, std::nullopt, 10, std::nullopt, token));
  };

  // A server that answers in plain HTTP where TLS was asked for.
  HangingUpListener plain(false, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
  auto refused = get(plain.url());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().has_code(kTlsCode)) << refused.error().full_text();

  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    HangingUpListener listener(reset);
    auto broken = get(listener.url());
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().has_code(kTransportCode)) << broken.error().full_text();
  }
}

// A task that still holds the client when its runtime ends: the task waits on the tasks' loop,
// the client's timer lives on the transfer loop, and dropping the task frees the client there.
Task<void> hold_the_client(ApiClient api, std::string url, std::shared_ptr<std::promise<bool>> answered) {
  CancellationToken token;
  auto reply = co_await send_api_request(api, url, std::nullopt, 64, std::nullopt, token);
  // Tells the test that the exchange is over before the task parks, so that the runtime is ended
  // only after the client has been used.
  answered->set_value(reply.has_value());
  // An hour is far longer than the test, so the task ends by being dropped and not by its timer.
  asio::steady_timer parked(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await parked.async_wait(asio::use_awaitable);
}

TEST(NetRuntimeEnd, ATaskHoldingTheClientIsDroppedWhileTheTransferLoopStillStands) {
  HttpDouble server;
  server.route("GET", "/", Response::text(200, "hi"));
  auto client = build_http_client();
  ASSERT_TRUE(client);
  auto answered = std::make_shared<std::promise<bool>>();
  auto replied = answered->get_future();
  {
    Runtime rt(2);
    // The client is moved in, not copied, so that the test keeps no hold of its own that would put
    // off its release beyond the end of the runtime.
    rt.spawn(hold_the_client(std::move(*client), server.url("/"), answered));
    ASSERT_EQ(replied.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(replied.get());
  }  // the runtime ends with the task parked: nothing of either loop may be used after it is gone
}

}  // namespace
}  // namespace tarnell::core
