#pragma once
// Signed client publications for tests (a manifest and the pointer that names it) and a release
// server that publishes them on the HTTP double, the way the real one lays them out:
// <base>/client/latest.json and <base>/client/releases/<manifestSha256>.json.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "doubles/http_double.hpp"
#include "release/release_check.hpp"
#include "release/release_manifest.hpp"
#include "release/release_pointer.hpp"

namespace tarnell::test {

// The key pair of tests/release/keys, read once.
const std::string& release_public_key();
const std::string& release_private_key();

// Now plus `seconds`, as an RFC 3339 text.
std::string time_from_now(std::int64_t seconds);

struct Publication {
  release::Manifest manifest;
  std::string manifest_text;  // its signed envelope
  release::Pointer pointer;   // names the manifest; created a day ago, expires in 30 days
  std::string pointer_text;   // its signed envelope
};

// A valid release of `version` with a pointer of `sequence`, signed with the repository key.
Publication make_publication(std::uint64_t sequence, std::string version = "1.2.3");
// Signs the manifest again after a change (and points the pointer at it, with its sums), then
// the pointer.
void seal_manifest(Publication& publication, std::string_view private_pem = release_private_key());
// Signs the pointer again after a change.
void seal_pointer(Publication& publication, std::string_view private_pem = release_private_key());

// Records the publication as accepted by an earlier check: its pointer in the channel's state
// folder and its manifest as the channel's current.manifest. Returns false on failure.
bool accept_publication(const release::ReleaseChannel& channel, const Publication& publication);

// A file's bytes (empty when it cannot be read) and its inode (0 when it does not exist): a file
// rewritten through a temporary and a rename gets a new inode.
std::string file_bytes(const std::filesystem::path& path);
std::uint64_t file_inode(const std::filesystem::path& path);

class ReleaseServer {
 public:
  explicit ReleaseServer(bool tls = true) : server_(HttpDouble::Options{.tls = tls}) {}

  // Serves the pointer and the manifest of the publication (replacing earlier routes).
  void publish(const Publication& publication);
  void serve_pointer(Response response);
  void serve_manifest(std::string_view manifest_sha256, Response response);

  // The release source: the address of latest.json.
  std::string source() const { return server_.url("/client/latest.json"); }
  std::size_t pointer_requests() const;
  std::size_t manifest_requests() const;
  HttpDouble& http() { return server_; }

 private:
  HttpDouble server_;
};

}  // namespace tarnell::test
