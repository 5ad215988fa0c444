/*
 * Builds release manifests in memory for tests and turns them into JSON. Files and blocks are
 * appended through add_file and add_chunk, which hash paths and labels into digests, so the same
 * calls give the same manifest on each run. The two ready-made manifests are stacked up from such
 * calls. The integrity section is computed from the manifest as it stands at that moment, so a
 * file added afterwards is not covered by it. The JSON step reads a finished manifest and changes
 * nothing.
 */
#include "release/release_manifest_test_helpers.hpp"

#include <algorithm>
#include <stdexcept>

#include "release/release_integrity.hpp"
#include "release/release_protected_client.hpp"
#include "support/sha256.hpp"

namespace tarnell::test {

using release::File;
using release::Manifest;

std::string digest(std::string_view label) { return sha256_hex(label); }

std::uint32_t add_chunk(Manifest& manifest, std::uint64_t size, std::string_view label) {
  const auto index = static_cast<std::uint32_t>(manifest.chunks.size());
  // The index is part of the hashed text, so blocks with equal labels still get different hashes.
  // The first block of basic_manifest hashes "chunk 0 system/L2.exe". Raw data is stored as it is,
  // hence the same number for size and packed size.
  manifest.chunks.push_back(
      {digest("chunk " + std::to_string(index) + " " + std::string(label)), size, size, release::Codec::raw});
  return index;
}

File& add_file(Manifest& manifest, std::string path, std::uint64_t size, bool preserve, std::uint64_t language_mask) {
  File file;
  // Hash the path before the next line moves it away; from then on the text lives in file.path,
  // which is why the block label is read from there.
  file.sha256 = digest(path);
  file.path = std::move(path);
  file.size = size;
  file.preserve = preserve;
  file.languageMask = language_mask;
  if (size > 0) file.chunks.push_back(add_chunk(manifest, size, file.path));
  manifest.files.push_back(std::move(file));
  // The reference points into the files vector, so use it before the next add_file, which may move
  // the elements.
  return manifest.files.back();
}

Manifest basic_manifest() {
  Manifest m;
  m.format = 2;
  m.version = "1.2.3";
  m.created = "2030-01-01T00:00:00Z";
  m.gameExecutable = "system/L2.exe";
  m.notes = {{"ru", {"Исправления"}}, {"en", {"Fixes"}}};
  // Tests count on this order: the game executable is files[0] and its 100 byte block is
  // chunks[0].
  add_file(m, "system/L2.exe", 100);
  add_file(m, "system/Core.dll", 50);
  // One block of the largest size that validation accepts; one byte more is refused.
  add_file(m, "maps/World.map", 4'194'304);
  add_file(m, "readme.txt", 0);
  add_file(m, "user.ini", 5, true);
  return m;
}

void attach_integrity(Manifest& manifest, release::IntegrityRules rules) {
  auto reference = release::build_integrity_reference(manifest, rules);
  if (!reference) throw std::runtime_error("integrity fixture: " + reference.error().message);
  release::Integrity integrity;
  integrity.rules = std::move(rules);
  // The hash is taken while the text is still in the reference, since the next line moves it out.
  // The two counts are plain members and can be read after that move.
  integrity.sha256 = sha256_hex(reference->text);
  integrity.manifest = std::move(reference->text);
  integrity.staticFiles = reference->staticFiles;
  integrity.dynamicFiles = reference->dynamicFiles;
  manifest.integrity = std::move(integrity);
}

std::string packet_path(std::string_view container, std::string_view sha256) {
  // A digest that starts with "ab" goes to "<container>.blocks/ab/ab....bin", so packets are
  // spread over folders by their first two digits.
  return std::string(container) + ".blocks/" + std::string(sha256.substr(0, 2)) + "/" + std::string(sha256) + ".bin";
}

Manifest protected_manifest(std::uint32_t container_format, std::size_t packet_count, std::string_view profile_name,
                            bool with_integrity) {
  // The result is dereferenced unchecked, so the name must be that of a known profile.
  const auto& profile = *release::find_protected_profile(profile_name);
  const std::string sys(profile.system_folder);
  Manifest m;
  m.format = 2;
  m.version = "606.7";
  m.created = "2030-01-01T00:00:00Z";
  m.gameExecutable = sys + "/l2.exe";
  // Pinned files must carry the digest the profile lists, so it replaces the one add_file made
  // from the path.
  for (const auto& pinned : profile.pinned)
    add_file(m, sys + "/" + std::string(pinned.name), 64).sha256 = pinned.sha256;
  release::Protected p;
  // Container format 5 goes with format 4, and 2 with 1.
  p.format = container_format - 1;
  p.containerFormat = container_format;
  p.profile = std::string(profile_name);
  p.release = m.version;
  p.container = sys + "/client.assets";
  // Each digest is copied from the file just added, which keeps the protected section and the file
  // list in agreement.
  p.loaderSha256 = add_file(m, sys + "/l2.exe", 300).sha256;
  p.inputSha256 = add_file(m, sys + "/dinput8.dll", 20).sha256;
  p.earlySha256 = add_file(m, sys + "/msimg32.dll", 20).sha256;
  p.containerSha256 = add_file(m, p.container, 200).sha256;
  // Interface texts may stay open below ZEPSYS05 only.
  if (container_format != release::kZepsys05) add_file(m, sys + "/Localization.int", 10);
  add_file(m, "maps/World.map", 30);
  // For container format 2 the packet list stays unset and is written as null.
  if (container_format > 2) {
    std::vector<release::Packet> packets;
    for (std::size_t i = 0; i < packet_count; ++i) packets.push_back({digest("packet " + std::to_string(i)), 100});
    // Hashes of "packet 0", "packet 1" and so on come in no useful order, so they are sorted; the
    // packet files and the packet list then both follow ascending digests.
    std::sort(packets.begin(), packets.end(), [](const auto& a, const auto& b) { return a.sha256 < b.sha256; });
    for (const auto& packet : packets)
      add_file(m, packet_path(p.container, packet.sha256), packet.size).sha256 = packet.sha256;
    p.packets = std::move(packets);
  }
  release::IntegrityRules rules;
  rules.roots = {{"game", sys}};
  if (container_format == release::kZepsys05) {
    m.localization = release::Localization{"en", {{"en", 0}, {"ru", 1}}};
    // Reads p.container, so it has to come before p is moved into the manifest.
    rules.protectedPackets = std::vector<std::string>{p.container + ".blocks"};
  }
  // Set before the integrity section is attached, so that the reference is built from the complete
  // manifest.
  m.protectedClient = std::move(p);
  if (with_integrity) {
    attach_integrity(m, std::move(rules));
  } else {
    m.integrity = release::Integrity{std::move(rules), "", "", 0, 0};
  }
  return m;
}

nlohmann::json manifest_json(const Manifest& m) {
  using nlohmann::json;
  // An explicit array, because a default json value is null and an empty list would be written as
  // null instead of [].
  json chunks = json::array();
  for (const auto& c : m.chunks)
    chunks.push_back(
        {{"hash", c.hash.view()}, {"size", c.size}, {"packed", c.packed}, {"codec", release::codec_name(c.codec)}});
  json files = json::array();
  for (const auto& f : m.files)
    files.push_back({{"path", f.path},
                     {"size", f.size},
                     {"sha256", f.sha256},
                     {"preserve", f.preserve},
                     {"chunks", f.chunks},
                     {"languageMask", f.languageMask}});
  json integrity = nullptr;
  if (m.integrity) {
    json roots = json::array();
    for (const auto& r : m.integrity->rules.roots) roots.push_back({{"name", r.name}, {"path", r.path}});
    // Keeps "no rule" and "empty rule" apart: an unset list becomes null, an empty one becomes [].
    json packets = m.integrity->rules.protectedPackets ? json(*m.integrity->rules.protectedPackets) : json(nullptr);
    integrity = {{"rules", {{"roots", roots}, {"dynamic", m.integrity->rules.dynamic}, {"protectedPackets", packets}}},
                 {"manifest", m.integrity->manifest},
                 {"sha256", m.integrity->sha256},
                 {"staticFiles", m.integrity->staticFiles},
                 {"dynamicFiles", m.integrity->dynamicFiles}};
  }
  json protected_client = nullptr;
  if (m.protectedClient) {
    const auto& p = *m.protectedClient;
    json packets = nullptr;
    if (p.packets) {
      packets = json::array();
      for (const auto& k : *p.packets) packets.push_back({{"sha256", k.sha256}, {"size", k.size}});
    }
    protected_client = {{"format", p.format},
                        {"profile", p.profile},
                        {"release", p.release},
                        {"container", p.container},
                        {"containerSha256", p.containerSha256},
                        {"loaderSha256", p.loaderSha256},
                        {"inputSha256", p.inputSha256},
                        {"earlySha256", p.earlySha256},
                        {"containerFormat", p.containerFormat},
                        {"packets", packets}};
  }
  json localization = nullptr;
  if (m.localization) localization = {{"default", m.localization->default_}, {"languages", m.localization->languages}};
  // clang-format off
  return {{"format", m.format},           {"version", m.version},   {"created", m.created},
          {"gameExecutable", m.gameExecutable}, {"notes", m.notes}, {"chunks", chunks},
          {"files", files},               {"integrity", integrity}, {"protectedClient", protected_client},
          {"localization", localization}};
  // clang-format on
}

}  // namespace tarnell::test
