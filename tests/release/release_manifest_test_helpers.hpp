#pragma once
// Small release manifests for tests: built as values, with blocks made to fit the files, and
// written out as JSON the way the release server publishes them.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "release/release_manifest.hpp"

namespace tarnell::test {

// A digest derived from a label (the SHA-256 of the label), so fixtures read as names.
std::string digest(std::string_view label);

// Appends a block of `size` bytes (raw) to the table and returns its index.
std::uint32_t add_chunk(release::Manifest& manifest, std::uint64_t size, std::string_view label = {});

// Appends a file of `size` bytes in one block (none for size 0); the digest comes from the path.
release::File& add_file(release::Manifest& manifest, std::string path, std::uint64_t size = 10, bool preserve = false,
                        std::uint64_t language_mask = 0);

// A valid manifest: version 1.2.3, game executable system/L2.exe and a few common files.
release::Manifest basic_manifest();

// Derives `integrity` from the manifest's files and the rules, so that it validates.
void attach_integrity(release::Manifest& manifest, release::IntegrityRules rules);

// A valid protected client of a profile with `packet_count` packets and the given container
// format (2 to 5); ZEPSYS05 gets a language set and the packet folder rule. Integrity is attached
// last; without `with_integrity` the section is there but not derived (for clients with more
// static files than a reference may list).
release::Manifest protected_manifest(std::uint32_t container_format = 5, std::size_t packet_count = 3,
                                     std::string_view profile = "tarnell606", bool with_integrity = true);
// The packet file path of a packet digest.
std::string packet_path(std::string_view container, std::string_view sha256);

// The manifest as a JSON document (every member written, null for absent sections).
nlohmann::json manifest_json(const release::Manifest& manifest);

}  // namespace tarnell::test
