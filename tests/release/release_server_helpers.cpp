#include "release/release_server_helpers.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "release/release_manifest_test_helpers.hpp"
#include "release/release_publication.hpp"
#include "release/release_test_helpers.hpp"
#include "support/rfc3339.hpp"
#include "support/sha256.hpp"

namespace tarnell::test {

const std::string& release_public_key() {
  static const std::string key = repository_test_keys().public_pem;
  return key;
}

const std::string& release_private_key() {
  static const std::string key = repository_test_keys().private_pem;
  return key;
}

std::string time_from_now(std::int64_t seconds) { return format_rfc3339(utc_now().plus_seconds(seconds)); }

void seal_pointer(Publication& p, std::string_view private_pem) {
  p.pointer_text = seal_text(release::write_pointer_json(p.pointer).dump(), private_pem);
}

void seal_manifest(Publication& p, std::string_view private_pem) {
  p.manifest_text = seal_text(manifest_json(p.manifest).dump(), private_pem);
  const auto digest = sha256_hex(p.manifest_text);
  const auto sums = release::release_sums(p.manifest);
  p.pointer.version = p.manifest.version;
  p.pointer.manifestSha256 = digest;
  p.pointer.manifest = "releases/" + digest + ".json";
  p.pointer.totalSize = sums->files;
  p.pointer.packedSize = sums->packed;
  seal_pointer(p);
}

Publication make_publication(std::uint64_t sequence, std::string version) {
  Publication p;
  p.manifest = basic_manifest();
  p.manifest.version = std::move(version);
  p.pointer.format = 2;
  p.pointer.created = time_from_now(-86'400);
  p.pointer.expires = time_from_now(30 * 86'400);
  p.pointer.sequence = sequence;
  p.pointer.purpose = "tarnell-client";
  p.pointer.notes = {{"ru", {"Исправления"}}};
  seal_manifest(p);
  return p;
}

bool accept_publication(const release::ReleaseChannel& c, const Publication& p) {
  if (!release::store_accepted_publication(c.state_folder, c.sources, c.release_key, p.pointer_text, p.pointer, {}))
    return false;
  if (!c.manifest_cache_folder) return true;
  std::filesystem::create_directories(*c.manifest_cache_folder);
  std::ofstream out(*c.manifest_cache_folder / release::kCurrentManifestFile, std::ios::binary);
  out << p.manifest_text;
  return bool(out.flush());
}

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::uint64_t file_inode(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

void ReleaseServer::publish(const Publication& publication) {
  serve_pointer(Response::json(200, publication.pointer_text));
  serve_manifest(publication.pointer.manifestSha256, Response::json(200, publication.manifest_text));
}

void ReleaseServer::serve_pointer(Response response) {
  server_.route("GET", "/client/latest.json", std::move(response));
}

void ReleaseServer::serve_manifest(std::string_view manifest_sha256, Response response) {
  server_.route("GET", "/client/releases/" + std::string(manifest_sha256) + ".json", std::move(response));
}

std::size_t ReleaseServer::pointer_requests() const {
  std::size_t n = 0;
  for (const auto& r : server_.requests()) n += r.path == "/client/latest.json";
  return n;
}

std::size_t ReleaseServer::manifest_requests() const {
  std::size_t n = 0;
  for (const auto& r : server_.requests()) n += r.path.starts_with("/client/releases/");
  return n;
}

}  // namespace tarnell::test
