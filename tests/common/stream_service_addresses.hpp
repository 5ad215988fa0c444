#pragma once
// Coordinator addresses that the launcher's stream configuration and the stream host's client
// judge alike: the launcher hands its address on to the host, so an address that only the
// launcher took would fail only once streaming starts. Plain http goes to the loopback
// addresses 127.0.0.1 and [::1], never to a name.

namespace tarnell::test {

struct StreamServiceAddress {
  const char* address;
  bool accepted;
};

// clang-format off
inline constexpr StreamServiceAddress kStreamServiceAddresses[] = {
    {"https://stream.example/", true},       {"https://stream.example", true},
    {"https://stream.example:8443/", true},  {"https://stream.example/api/", false},
    {"https://stream.example/?a=1", false},  {"https://stream.example/#x", false},
    {"https://u:p@stream.example/", false},  {"https://u@stream.example/", false},
    {"http://127.0.0.1:8080/", true},        {"http://127.0.0.1:8080", true},
    {"http://[::1]:8080/", true},            {"http://[::1]/", true},
    {"http://localhost:8080/", false},       {"http://127.0.0.2:8080/", false},
    {"http://[::2]:8080/", false},           {"http://stream.example/", false},
    {"ftp://127.0.0.1/", false},
};
// clang-format on

}  // namespace tarnell::test
