#pragma once
// Launch tickets as the master-account site hands them out, for the site doubles of the tests
// that start a game through the launch listener.

#include <cstdint>
#include <string>
#include <vector>

#include "account/launch_ticket.hpp"
#include "doubles/http_double.hpp"

namespace tarnell::test {

// A version-2 ticket for the key and login; A = 14 and a 6-byte login make it 200 bytes.
std::vector<std::uint8_t> make_launch_ticket(const account::ClientKey& key, const std::string& login,
                                             std::uint64_t expiry);

// The site's answer to a launch request: a ticket for the client key and login of its form, or
// 400 when the key is not 32 bytes of hex.
Response launch_ticket_answer(const RecordedRequest& request);

}  // namespace tarnell::test
