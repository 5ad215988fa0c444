// Pairing a phone end to end against the coordinator double over TLS: registration, the
// pairing link read by a phone double, proofs, approval, rejection and revocation.

#include <gtest/gtest.h>

#include <filesystem>

#include "common/env_guard.hpp"
#include "common/stream_service_addresses.hpp"
#include "common/temp_dir.hpp"
#include "platform/system_info.hpp"
#include "streaming/coordinator_double_helpers.hpp"
#include "streaming/stream_coordinator.hpp"
#include "streaming/stream_decisions.hpp"
#include "streaming/stream_permit.hpp"
#include "support/hex.hpp"

namespace tarnell::streaming {
namespace {

using test::CoordinatorDouble;
using test::PhoneDouble;

// These tests drive a stream context through registration, invitation, refresh and decision
// against a coordinator double, with a phone double answering the pairing link. The usual path is
// to register, create an invitation, let the phone read the link and wait at the coordinator,
// refresh so that its proof is checked, and then decide. The fixture's context carries the
// credential, invitation and device lists between these steps, and the credential file is reloaded
// where a result must survive a restart. Later tests cover reply limits, service addresses and
// permit forms.
const std::string kPermit = "0a1B.ff";
const std::string kPhone = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

class StreamPairing : public ::testing::Test {
 protected:
  // The test CA is trusted before the context is loaded for the double's TLS address. A fatal
  // failure here makes GoogleTest skip the test body, which is why the tests can dereference
  // context_ without checking it.
  void SetUp() override {
    test::TestCa::trust();
    auto context = load_stream_context(coordinator_.url(), data_.path());
    ASSERT_TRUE(context) << context.error().full_text();
    context_.emplace(std::move(*context));
  }

  // Blocks the test thread until the task has ended, so the checks that follow see its finished
  // changes to context_.
  template <class T>
  T run(Task<T> task) {
    return rt_.block_on(std::move(task));
  }
  // Returns the first error of the two steps. Success therefore means that the credential is there
  // and that the device lists have been fetched with it.
  Status registered() {
    auto r = run(register_stream_host(*context_, cancel_, kPermit));
    if (!r) return r;
    return run(refresh_stream_state(*context_, cancel_));
  }
  // The page's pairing: code, link, a phone that proves it, the refresh that shows it.
  PhoneDouble phone_reads_link(const std::string& device = kPhone) {
    // EXPECT is used because ASSERT returns without a value, which a function returning a
    // PhoneDouble cannot do. After a failure the helper carries on.
    EXPECT_TRUE(run(create_pairing_invitation(*context_, cancel_)));
    // The link must be read before the refresh below, which clears invitationView once a phone
    // waits. Each call of this helper makes a new invitation, so a proof from an earlier link does
    // not fit the new one.
    auto phone = PhoneDouble::read_link(test::pairing_link(coordinator_.url(), context_->invitationView));
    coordinator_.add_pending(device, phone.binding, phone.proof());
    EXPECT_TRUE(run(refresh_stream_state(*context_, cancel_)));
    return phone;
  }
  std::filesystem::path credential_path() const { return data_.path() / context_->credentialFile.name; }

  // Declaration order matters: xdg_ takes its value from home_, so the directory must exist first.
  // Destruction runs backwards, ending the guard before the directory is removed and the context
  // before the runtime and the coordinator.
  test::TempDir home_;
  test::EnvGuard xdg_{"XDG_DATA_HOME", home_.path().string()};
  test::TempDir data_;
  CoordinatorDouble coordinator_;
  Runtime rt_{2};
  CancellationToken cancel_;
  std::optional<StreamContext> context_;
};

TEST_F(StreamPairing, RegistersWithThePermitAndKeepsTheIdInLowerCase) {
  EXPECT_EQ(context_->hostState, nlohmann::json::parse(R"({"pendingdevices":[],"devices":[]})"));
  ASSERT_TRUE(registered());
  ASSERT_TRUE(context_->credential);
  EXPECT_EQ(context_->credential->id, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(context_->runtime["online"], true);
  // The first recorded request is the registration and the others come from the refresh, so the
  // loop below checks the bearer and the host path from index 1 on.
  const auto seen = coordinator_.requests();
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0].path, "/v1/hosts");
  EXPECT_FALSE(seen[0].header("Authorization")) << "the registration carries no bearer";
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  auto body = nlohmann::json::parse(seen[0].body);
  EXPECT_EQ(body["permit"], kPermit);
  // The machine's own name (this machine has a host name, so not the fallback).
  ASSERT_FALSE(platform::machine_name().empty());
  EXPECT_EQ(body["name"], platform::machine_name());
  for (std::size_t i = 1; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].header("Authorization"), "Bearer " + coordinator_.host_token);
    EXPECT_TRUE(seen[i].path.starts_with("/v1/hosts/0123456789abcdef0123456789abcdef")) << seen[i].path;
  }
  // The next run finds the registration in its file.
  auto again = load_stream_context(coordinator_.url(), data_.path());
  ASSERT_TRUE(again) << again.error().full_text();
  ASSERT_TRUE(again->credential);
  EXPECT_EQ(again->credential->token, coordinator_.host_token);
}

TEST_F(StreamPairing, RegistrationAnswersThatAreRefused) {
  EXPECT_EQ(run(register_stream_host(*context_, cancel_, "")).error().message, kPermitRequired);
  const struct {
    std::string id, token;
    std::string_view error;
  } rows[] = {
      {"0123456789abcdef0123456789abcde", std::string(64, 'b'), kBadStreamId},
      {"0123456789abcdef0123456789abcdeg", std::string(64, 'b'), kBadStreamId},
      {"0123456789abcdef0123456789abcdef", std::string(64, 'B'), kBadToken},
      {"0123456789abcdef0123456789abcdef", std::string(63, 'b'), kBadToken},
  };
  // All rows share one context, so a refusal must leave neither a credential nor a file, or the
  // next row would not start unregistered. The rows are an id of 31 digits, one of 32 characters
  // ending in g, a token in capitals and a token of 63 digits.
  for (const auto& row : rows) {
    coordinator_.host_id = row.id;
    coordinator_.host_token = row.token;
    auto r = run(register_stream_host(*context_, cancel_, kPermit));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, row.error);
    EXPECT_FALSE(context_->credential);
    EXPECT_FALSE(std::filesystem::exists(credential_path()));
  }
}

TEST_F(StreamPairing, PairsAPhoneFromCodeToApprovedDevice) {
  ASSERT_TRUE(registered());
  ASSERT_TRUE(run(create_pairing_invitation(*context_, cancel_)));
  // This refers to the member itself, not to a copy. It is good only until the refresh below turns
  // the view into null.
  const auto& view = context_->invitationView;
  EXPECT_EQ(view["code"], coordinator_.code);
  EXPECT_TRUE(is_lower_hex(view["key"].get<std::string>(), 64));
  EXPECT_NE(view["expiresAt"], "1999-01-01T00:00:00Z") << "the launcher sets the display expiry";
  EXPECT_TRUE(view["expiresAt"].get<std::string>().ends_with("Z"));
  for (const auto& r : coordinator_.requests())
    EXPECT_EQ(r.body.find(view["key"].get<std::string>()), std::string::npos) << "the key never goes out";

  auto phone = PhoneDouble::read_link(test::pairing_link(coordinator_.url(), view));
  coordinator_.add_pending(kPhone, phone.binding, phone.proof());
  ASSERT_TRUE(run(refresh_stream_state(*context_, cancel_)));
  // A reference into hostState, which the approval below updates. Read it only before that call;
  // the later check looks the device up afresh.
  const auto& pending = context_->hostState["pendingdevices"][0];
  EXPECT_EQ(pending["verified"], true);
  EXPECT_EQ(pending["confirmation"].get<std::string>().size(), 6u);
  EXPECT_EQ(pending["name"], "Phone") << "other members pass through";
  EXPECT_TRUE(context_->invitationView.is_null()) << "the QR code goes once a phone waits";
  ASSERT_TRUE(context_->invitation) << "the invitation stays for the approval";

  ASSERT_TRUE(run(decide_stream_device(*context_, cancel_, kPhone, Decision::Approve)));
  EXPECT_EQ(coordinator_.decisions(), std::vector<std::string>{"approve " + kPhone});
  // An approval uses the invitation up, so pairing another phone takes a new link.
  EXPECT_FALSE(context_->invitation);
  ASSERT_EQ(context_->credential->deviceKeys.size(), 1u);
  EXPECT_EQ(context_->credential->deviceKeys.at(kPhone), phone.expected_key());
  // For a paired device this flag depends on a stored key: the device added without one in
  // HostStateAnswersAndTheUnauthorizedReset shows false. No refresh is called here, so the
  // decision itself brings the lists up to date.
  EXPECT_EQ(context_->hostState["devices"][0]["verified"], true);

  auto reloaded = load_stream_context(coordinator_.url(), data_.path());
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->credential->deviceKeys.at(kPhone), phone.expected_key());
}

TEST_F(StreamPairing, WrongProofsAreNeitherConfirmedNorApproved) {
  ASSERT_TRUE(registered());
  ASSERT_TRUE(run(create_pairing_invitation(*context_, cancel_)));
  auto phone = PhoneDouble::read_link(test::pairing_link(coordinator_.url(), context_->invitationView));
  std::string proof = phone.proof();
  // Changes one digit and keeps the length and the hex form, so only the comparison with the MAC
  // can refuse it.
  proof[10] = proof[10] == '0' ? '1' : '0';
  std::string upper = phone.proof();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  coordinator_.add_pending(kPhone, phone.binding, proof);
  coordinator_.add_pending("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", phone.binding, upper);
  coordinator_.add_pending("cccccccccccccccccccccccccccccccc", phone.binding + "0", phone.proof());
  ASSERT_TRUE(run(refresh_stream_state(*context_, cancel_)));
  for (const auto& element : context_->hostState["pendingdevices"]) {
    EXPECT_EQ(element["verified"], false);
    EXPECT_TRUE(element["confirmation"].is_null());
  }
  // The approval refuses the proof with its own error and before any request. Showing verified as
  // false in the list is not the only barrier.
  auto r = run(decide_stream_device(*context_, cancel_, kPhone, Decision::Approve));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kProofRefused);
  EXPECT_TRUE(coordinator_.decisions().empty()) << "nothing is sent for a refused proof";
  EXPECT_TRUE(context_->credential->deviceKeys.empty());
}

TEST_F(StreamPairing, DecisionsThatStopBeforeTheCoordinator) {
  // Nothing is registered yet, and this is reported ahead of the question whether the device is
  // listed.
  auto none = run(decide_stream_device(*context_, cancel_, kPhone, Decision::Approve));
  EXPECT_EQ(none.error().message, kConnectFirst);
  ASSERT_TRUE(registered());
  auto phone = phone_reads_link();
  // Another spelling of the listed id is another device.
  std::string upper(kPhone);
  for (char& c : upper) c = 'A';
  EXPECT_EQ(run(decide_stream_device(*context_, cancel_, upper, Decision::Approve)).error().message, kDeviceNotFound);
  EXPECT_EQ(run(decide_stream_device(*context_, cancel_, "", Decision::Reject)).error().message, kDeviceNotFound);
  // Revoke looks at the paired list, where the waiting phone is not.
  EXPECT_EQ(run(decide_stream_device(*context_, cancel_, kPhone, Decision::Revoke)).error().message, kDeviceNotFound);
  // Without the invitation the link has expired.
  context_->invitation.reset();
  EXPECT_EQ(run(decide_stream_device(*context_, cancel_, kPhone, Decision::Approve)).error().message, kLinkExpired);
  // After its deadline, without a refresh since, the proof no longer counts.
  phone = phone_reads_link();
  // Only the deadline is moved, so the invitation is still present. That separates the two errors:
  // a missing invitation gives kLinkExpired, while one past its deadline makes the proof fail with
  // kProofRefused.
  context_->invitation->deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  EXPECT_EQ(run(decide_stream_device(*context_, cancel_, kPhone, Decision::Approve)).error().message, kProofRefused);
  // A refresh drops it and shows no confirmation.
  ASSERT_TRUE(run(refresh_stream_state(*context_, cancel_)));
  EXPECT_FALSE(context_->invitation);
  EXPECT_EQ(context_->hostState["pendingdevices"][0]["verified"], false);
  EXPECT_TRUE(coordinator_.decisions().empty());
}

TEST_F(StreamPairing, ApprovalTheCoordinatorRefusesLeavesNoKey) {
  ASSERT_TRUE(registered());
  phone_reads_link();
  // The proof is good here, so the request does go out and only the 409 stops the approval. A key
  // left behind would take one of the eight places for a phone that was never admitted.
  coordinator_.decision_status = 409;
  auto r = run(decide_stream_device(*context_, cancel_, kPhone, Decision::Approve));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Zep Stream HTTP 409");
  EXPECT_TRUE(context_->credential->deviceKeys.empty());
  EXPECT_TRUE(context_->invitation) << "the invitation is kept for another try";
}

TEST_F(StreamPairing, RejectSendsFalseAndWritesNothing) {
  ASSERT_TRUE(registered());
  phone_reads_link();
  // Comparing write times also catches a rewrite with the same content, which comparing the text
  // would miss.
  const auto before = std::filesystem::last_write_time(credential_path());
  ASSERT_TRUE(run(decide_stream_device(*context_, cancel_, kPhone, Decision::Reject)));
  EXPECT_EQ(coordinator_.decisions(), std::vector<std::string>{"reject " + kPhone});
  EXPECT_EQ(std::filesystem::last_write_time(credential_path()), before);
  EXPECT_TRUE(context_->hostState["pendingdevices"].empty());
}

TEST_F(StreamPairing, RevokeRemovesTheKeyBeforeTheCoordinatorIsTold) {
  ASSERT_TRUE(registered());
  phone_reads_link();
  ASSERT_TRUE(run(decide_stream_device(*context_, cancel_, kPhone, Decision::Approve)));
  coordinator_.add_paired(kPhone);  // the double's revocation route
  // The revocation gets past the device lookup and then fails at the coordinator. The key must
  // already be gone by then, in memory and in the file, so a failed request cannot leave the phone
  // with a working key.
  coordinator_.decision_status = 503;
  auto failed = run(decide_stream_device(*context_, cancel_, kPhone, Decision::Revoke));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(context_->credential->deviceKeys.empty()) << "the key is gone although the request failed";
  auto reloaded = load_stream_context(coordinator_.url(), data_.path());
  ASSERT_TRUE(reloaded);
  EXPECT_TRUE(reloaded->credential->deviceKeys.empty());

  coordinator_.decision_status = 200;
  const auto before = std::filesystem::last_write_time(credential_path());
  // The device is still in the paired list after the failed attempt, so the revocation can be
  // repeated. With no key left to remove, it only sends the request.
  ASSERT_TRUE(run(decide_stream_device(*context_, cancel_, kPhone, Decision::Revoke)));
  EXPECT_EQ(std::filesystem::last_write_time(credential_path()), before) << "no key: the file is not written";
  EXPECT_EQ(coordinator_.decisions().back(), "revoke " + kPhone);
  const auto seen = coordinator_.requests();
  bool sent_delete = false;
  for (const auto& r : seen) sent_delete = sent_delete || r.method == "DELETE";
  EXPECT_TRUE(sent_delete);
}

TEST_F(StreamPairing, NinthPhoneIsRefusedAndAStoredOneReplaced) {
  ASSERT_TRUE(registered());
  Credential full = *context_->credential;
  // The ids are 31 letters e and a digit from 0 to 7, which makes 32 hex digits each and fills all
  // eight places.
  for (int i = 0; i < 8; ++i) full.deviceKeys[std::string(31, 'e') + std::to_string(i)] = std::string(64, '1');
  ASSERT_TRUE(save_stream_credential(*context_, full));
  phone_reads_link();
  EXPECT_EQ(run(decide_stream_device(*context_, cancel_, kPhone, Decision::Approve)).error().message, kDeviceLimit);
  // This id already has a key, so approving it replaces the stored value of 64 ones and the count
  // stays at eight. The limit applies to new ids only.
  const std::string stored = std::string(31, 'e') + "3";
  auto phone = phone_reads_link(stored);
  ASSERT_TRUE(run(decide_stream_device(*context_, cancel_, stored, Decision::Approve)));
  EXPECT_EQ(context_->credential->deviceKeys.size(), 8u);
  EXPECT_EQ(context_->credential->deviceKeys.at(stored), phone.expected_key());
}

TEST_F(StreamPairing, HostStateAnswersAndTheUnauthorizedReset) {
  ASSERT_TRUE(registered());
  const auto good = context_->hostState;
  std::string nine = "[";
  // The first round adds {} and the later ones ,{} so the text becomes a JSON array of nine empty
  // objects.
  for (int i = 0; i < 9; ++i) nine += std::string(i ? "," : "") + "{}";
  nine += "]";
  const std::vector<std::string> bodies = {R"({"devices":[]})", R"({"pendingdevices":[],"devices":[1]})",
                                           R"({"pendingdevices":)" + nine + R"(,"devices":[]})", "[]"};
  // The bodies lack a list, hold a number where a device belongs, list nine waiting devices, or
  // are an array instead of an object. Each must leave the last good lists as they were.
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    coordinator_.host_state_body = body;
    auto r = run(refresh_stream_state(*context_, cancel_));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, kBadDeviceList);
    EXPECT_EQ(context_->hostState, good);
  }
  coordinator_.host_state_body.reset();
  coordinator_.runtime_status = 500;
  coordinator_.add_paired("dddddddddddddddddddddddddddddddd");
  ASSERT_TRUE(run(refresh_stream_state(*context_, cancel_))) << "a failing runtime request is ignored";
  EXPECT_EQ(context_->hostState["devices"][0]["verified"], false);

  // Unlike the failures above, a 401 drops the registration: credential, file, lists and runtime
  // return to their unregistered values, while the caller still gets the HTTP error.
  coordinator_.host_state_status = 401;
  auto r = run(refresh_stream_state(*context_, cancel_));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Zep Stream HTTP 401");
  EXPECT_FALSE(context_->credential);
  EXPECT_FALSE(std::filesystem::exists(credential_path()));
  EXPECT_EQ(context_->hostState, nlohmann::json::parse(R"({"pendingdevices":[],"devices":[]})"));
  EXPECT_EQ(context_->runtime, nlohmann::json::parse(R"({"online":false,"name":"","session":null})"));
  // Registering again works.
  coordinator_.host_state_status = 200;
  // The runtime request is still set to answer 500, which the refresh ignores, so both steps
  // succeed.
  EXPECT_TRUE(registered());
}

TEST_F(StreamPairing, ThePastDisplayExpiryHidesTheCode) {
  ASSERT_TRUE(registered());
  ASSERT_TRUE(run(create_pairing_invitation(*context_, cancel_)));
  ASSERT_TRUE(run(refresh_stream_state(*context_, cancel_)));
  EXPECT_TRUE(context_->invitationView.is_object()) << "shown while nothing waits and the time is not up";
  // The display expiry is a wall-clock text apart from the steady-clock deadline. Changing it
  // alone hides the code but leaves the invitation usable for an approval.
  context_->invitationView["expiresAt"] = "2000-01-01T00:00:00Z";
  ASSERT_TRUE(run(refresh_stream_state(*context_, cancel_)));
  EXPECT_TRUE(context_->invitationView.is_null());
  EXPECT_TRUE(context_->invitation) << "the invitation itself lives to its deadline";
}

TEST_F(StreamPairing, PairingCodesThatAreRefused) {
  ASSERT_TRUE(registered());
  ASSERT_TRUE(run(create_pairing_invitation(*context_, cancel_)));
  // Copied, since a reference would follow a replaced invitation and the check below would compare
  // it with itself.
  const std::string key = context_->invitation->key;
  // Eight digits, eight digits and a letter, ten digits and an empty text are refused, all near
  // misses of a nine-digit code or no code at all.
  for (const char* code : {"01234567", "01234567a", "0123456789", ""}) {
    coordinator_.code = code;
    auto r = run(create_pairing_invitation(*context_, cancel_));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, kBadCode);
    EXPECT_EQ(context_->invitation->key, key) << "the previous invitation stays";
  }
}

TEST_F(StreamPairing, AnswerSizeAndShape) {
  ASSERT_TRUE(registered());
  const std::string path = "/v1/hosts/0123456789abcdef0123456789abcdef/devices/x";
  // The two quotes count towards the cap, so cap - 2 letters make a reply of exactly the cap,
  // which is accepted. The space added below keeps the JSON valid and makes the reply one byte too
  // long.
  std::string exact = "\"" + std::string(kCoordinatorReplyCap - 2, 'a') + "\"";
  coordinator_.server().route("GET", path, test::Response::json(200, exact));
  // The double's route starts with a slash and the request path does not, hence substr(1).
  auto ok = run(coordinator_request(*context_, cancel_, Method::Get, path.substr(1), std::nullopt));
  EXPECT_TRUE(ok) << ok.error().full_text();
  coordinator_.server().route("GET", path, test::Response::json(200, exact + " "));
  EXPECT_EQ(run(coordinator_request(*context_, cancel_, Method::Get, path.substr(1), std::nullopt)).error().message,
            kReplyTooLarge);
  test::Response counted = test::Response::json(200, exact + " ");
  // Without a declared length the excess shows only while the body is being read, so the cap has
  // to hold for the bytes received as well.
  counted.omit_content_length = true;
  coordinator_.server().route("GET", path, counted);
  EXPECT_EQ(run(coordinator_request(*context_, cancel_, Method::Get, path.substr(1), std::nullopt)).error().message,
            kReplyTooLarge);
  // An empty body is not a JSON value, so it fails even with status 200, while the empty object
  // below is enough.
  coordinator_.server().route("GET", path, test::Response::json(200, ""));
  EXPECT_FALSE(run(coordinator_request(*context_, cancel_, Method::Get, path.substr(1), std::nullopt)));
  coordinator_.server().route("GET", path, test::Response::json(200, "{}"));
  EXPECT_TRUE(run(coordinator_request(*context_, cancel_, Method::Get, path.substr(1), std::nullopt)));
  // The route still answers 200 with {} at this point, so the error can only come from the token
  // cancelled before the call.
  CancellationToken cancelled;
  cancelled.cancel();
  EXPECT_EQ(run(coordinator_request(*context_, cancelled, Method::Get, path.substr(1), std::nullopt)).error().message,
            "Операция отменена");
}

TEST(StreamService, JudgesAddressesAsTheStreamHostDoes) {
  for (const auto& row : tarnell::test::kStreamServiceAddresses) {
    EXPECT_EQ(static_cast<bool>(check_stream_service(row.address)), row.accepted) << row.address;
  }
}

TEST(StreamService, AddressRules) {
  const struct {
    const char* address;
    bool accepted;
  } rows[] = {
      {"https://stream.example/", true},      {"https://stream.example", true},  {"https://stream.example/api/", false},
      {"https://stream.example/?a=1", false}, {"http://localhost:8080/", false}, {"http://127.0.0.1:8080/", true},
      {"http://[::1]:8080/", true},           {"http://stream.example/", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.address);
    auto r = check_stream_service(row.address);
    EXPECT_EQ(static_cast<bool>(r), row.accepted);
    // Plain http to another host must be refused too, but this test leaves its message open.
    if (!r && std::string_view(row.address) != "http://stream.example/") {
      EXPECT_EQ(r.error().message, kBadServiceAddress);
    }
  }
}

TEST(StreamPermit, FormAndAnswer) {
  EXPECT_TRUE(stream_permit_form(9999, "abcd"));
  // Each pair breaks one rule: a server above 9999, a login of 3 or 17 characters, a capital, an
  // underscore. The number 10000 still fits in 16 bits, so the cast does not change it.
  for (auto [server, login] : std::vector<std::pair<int, std::string>>{
           {10000, "abcd"}, {1, "abc"}, {1, std::string(17, 'a')}, {1, "Abcd"}, {1, "ab_d"}}) {
    auto r = stream_permit_form(static_cast<std::uint16_t>(server), login);
    ASSERT_FALSE(r) << login;
    EXPECT_EQ(r.error().message, kBadGameAccount);
  }
  EXPECT_EQ(stream_permit_form(7, "abcd")->at("server"), "7");
  // A permit that is a string but has a wrong length or character gives kBadPermit: 256 characters
  // pass, 257 do not, and a hyphen is refused where a dot is allowed. A number, or an answer that
  // is no object, counts as having no permit.
  const struct {
    nlohmann::json answer;
    std::string_view error;  // empty: accepted
  } rows[] = {
      {{{"permit", "0a.F9"}}, ""},
      {{{"permit", std::string(256, 'a')}}, ""},
      {{{"permit", std::string(257, 'a')}}, kBadPermit},
      {{{"permit", "0a-F9"}}, kBadPermit},
      {{{"permit", 5}}, kNoPermit},
      {nlohmann::json::array(), kNoPermit},
  };
  for (auto row : rows) {
    auto r = read_stream_permit(row.answer);
    if (row.error.empty()) {
      EXPECT_TRUE(r) << row.answer.dump();
    } else {
      ASSERT_FALSE(r) << row.answer.dump();
      EXPECT_EQ(r.error().message, row.error);
    }
  }
}

}  // namespace
}  // namespace tarnell::streaming
