/*
 * Builds launch tickets byte by byte and wraps them as a JSON reply, so that a site double can
 * issue a ticket matching the key and login in the request's form.
 */
#include "account/launch_ticket_helpers.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "support/hex.hpp"

namespace tarnell::test {

std::vector<std::uint8_t> make_launch_ticket(const account::ClientKey& key, const std::string& login,
                                             std::uint64_t expiry) {
  const std::uint8_t variable = 14;
  std::vector<std::uint8_t> b(116 + variable + login.size() + 64, 0xee);
  b[0] = 'Z', b[1] = 'P', b[2] = 'T', b[3] = '1', b[4] = 2, b[5] = variable;
  b[6] = static_cast<std::uint8_t>(login.size());
  b[7] = 2;
  // The expiry is stored little-endian: 77 puts 0x4d into b[16] and zeros into b[17] to b[23].
  for (int i = 0; i < 8; ++i) b[16 + i] = static_cast<std::uint8_t>(expiry >> (8 * i));
  std::copy(key.begin(), key.end(), b.begin() + 48);
  std::copy(login.begin(), login.end(), b.begin() + 116 + variable);
  return b;
}

Response launch_ticket_answer(const RecordedRequest& request) {
  auto form = request.form();
  auto key_bytes = from_hex(form["clientKey"]);
  if (!key_bytes || key_bytes->size() != 32) return Response::json(400, "{}");
  account::ClientKey key{};
  std::copy(key_bytes->begin(), key_bytes->end(), key.begin());
  constexpr std::uint64_t kExpiry = 77;
  const auto ticket = make_launch_ticket(key, form["login"], kExpiry);
  // The expiry travels twice, inside the ticket's bytes and as expires_at; a client comparing the
  // two must find the same number.
  return Response::json(200, nlohmann::json{{"ticket", to_hex(ticket)}, {"expires_at", kExpiry}}.dump());
}

}  // namespace tarnell::test
