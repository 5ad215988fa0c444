// The coordinator and phone doubles of the streaming tests.

#include "streaming/coordinator_double_helpers.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "support/ascii.hpp"
#include "support/base64.hpp"
#include "support/hex.hpp"

namespace tarnell::test {
namespace {

// Serves a scripted coordinator from routes whose handlers share pending_, paired_ and decisions_
// under mutex_, and plays the phone that pairs with it. The host's routes appear once a client has
// registered with POST /v1/hosts, so registration comes first. A pending phone moves to the paired
// list when its decision request approves it, and a revocation takes it out again. On the phone
// side, pairing_link and read_link are inverses, and the code and key read from the link feed the
// HMAC that makes both the proof and the device key.
std::string hmac_hex(const std::vector<std::uint8_t>& key, const std::string& message) {
  unsigned char mac[32];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), mac, &length);
  return to_hex(std::span<const std::uint8_t>(mac, length));
}

}  // namespace

CoordinatorDouble::CoordinatorDouble() {
  server_.route("POST", "/v1/hosts", [this](const RecordedRequest&) {
    std::lock_guard lock(mutex_);
    // The default id has mixed case, so a client may call back with it as given or in lower case;
    // both spellings get the host routes.
    route_host(host_id);
    route_host(ascii_lower(host_id));
    return Response::json(200, nlohmann::json{{"id", host_id}, {"token", host_token}, {"extra", 1}}.dump());
  });
}

// Takes no lock itself, because the registration handler calls it with mutex_ held and std::mutex
// is not recursive. The handlers lock when a request arrives, so they answer with the code and
// lists of that moment.
void CoordinatorDouble::route_host(const std::string& id) {
  const std::string base = "/v1/hosts/" + id;
  server_.route("POST", base + "/pairings", [this](const RecordedRequest&) {
    std::lock_guard lock(mutex_);
    return Response::json(200, nlohmann::json{{"code", code}, {"expiresAt", "1999-01-01T00:00:00Z"}}.dump());
  });
  server_.route("GET", base, [this](const RecordedRequest&) {
    std::lock_guard lock(mutex_);
    // A failing status wins over host_state_body, and that body wins over the answer built from
    // the lists.
    if (host_state_status != 200) return Response::json(host_state_status, "{}");
    if (host_state_body) return Response::json(200, *host_state_body);
    return Response::json(200,
                          nlohmann::json{{"pendingdevices", pending_}, {"devices", paired_}, {"name", "pc"}}.dump());
  });
  server_.route("GET", base + "/runtime", [this](const RecordedRequest&) {
    std::lock_guard lock(mutex_);
    if (runtime_status != 200) return Response::json(runtime_status, "{}");
    return Response::json(200, R"({"online":true,"name":"Game","session":null})");
  });
}

void CoordinatorDouble::add_pending(const std::string& id, const std::string& binding, const std::string& proof) {
  std::lock_guard lock(mutex_);
  pending_.push_back({{"id", id}, {"binding", binding}, {"proof", proof}, {"name", "Phone"}});
  const std::string path = "/v1/hosts/" + ascii_lower(host_id) + "/devices/" + id + "/decision";
  // The handler keeps its own copy of id because it runs after add_pending has returned.
  server_.route("POST", path, [this, id](const RecordedRequest& r) {
    std::lock_guard lock(mutex_);
    if (decision_status != 200) return Response::json(decision_status, "{}");
    // Parsing comes before the first change: a body without a boolean "approve" throws here and
    // leaves the lists and decisions_ as they were.
    const bool approve = nlohmann::json::parse(r.body).at("approve").get<bool>();
    decisions_.push_back((approve ? "approve " : "reject ") + id);
    for (std::size_t i = 0; i < pending_.size(); ++i)
      if (pending_[i]["id"] == id) pending_.erase(i);
    if (approve) paired_.push_back({{"id", id}});
    return Response::json(200, "{}");
  });
}

void CoordinatorDouble::add_paired(const std::string& id) {
  {
    // The inner scope releases mutex_ before allow_revoke locks it again; holding it across the
    // call would deadlock.
    std::lock_guard lock(mutex_);
    paired_.push_back({{"id", id}});
  }
  allow_revoke(id);
}

void CoordinatorDouble::allow_revoke(const std::string& id) {
  std::lock_guard lock(mutex_);
  server_.route("DELETE", "/v1/hosts/" + ascii_lower(host_id) + "/devices/" + id, [this, id](const RecordedRequest&) {
    std::lock_guard lock(mutex_);
    if (decision_status != 200) return Response::json(decision_status, "{}");
    decisions_.push_back("revoke " + id);
    for (std::size_t i = 0; i < paired_.size(); ++i)
      if (paired_[i]["id"] == id) paired_.erase(i);
    return Response::json(200, "{}");
  });
}

std::vector<std::string> CoordinatorDouble::decisions() const {
  std::lock_guard lock(mutex_);
  return decisions_;
}

std::string pairing_link(const std::string& service, const nlohmann::json& view) {
  auto key = from_hex(view.at("key").get<std::string>());
  std::string b64 = base64_encode(std::span<const std::uint8_t>(key->data(), key->size()));
  for (char& c : b64) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return service + "#code=" + view.at("code").get<std::string>() + "&key=" + b64;
}

PhoneDouble PhoneDouble::read_link(const std::string& link) {
  PhoneDouble phone;
  const auto fragment = link.substr(link.find('#') + 1);
  const auto amp = fragment.find('&');
  // Skips the 5 characters of "code=". With a 9-digit code the ampersand is at 14, so 14 - 5 = 9
  // characters are taken; the key starts 5 past the ampersand, after "&key=".
  phone.code = fragment.substr(5, amp - 5);
  std::string b64 = fragment.substr(amp + 5);
  for (char& c : b64) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (b64.size() % 4 != 0) b64 += '=';
  phone.key = *base64_decode(b64);
  return phone;
}

// Differs from expected_key in the label alone, so the proof sent to the coordinator does not
// reveal the device key made from the same code and binding.
std::string PhoneDouble::proof() const { return hmac_hex(key, "zep-stream-pair-v1\n" + code + "\n" + binding); }

std::string PhoneDouble::expected_key() const { return hmac_hex(key, "zep-stream-key-v1\n" + code + "\n" + binding); }

}  // namespace tarnell::test
