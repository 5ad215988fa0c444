#pragma once
// The integrity rules of a release: the reference list of static files that the game checks by
// itself at a start, rebuilt from the release's files and rules and compared with the signed text
// byte for byte. Part of manifest validation, so that a release whose reference does not hold is
// refused before anything is downloaded.
//
// The reference text, every line ending in "\n":
//   # Zep Integrity / release <version>
//   root<TAB><name><TAB><"." for the launch folder, else the last component of the root's path>
//   file<TAB><root name>/<path inside the root><TAB><sha256>      root by root in the order of
//                                                                 the roots, by upper-case path
//                                                                 within one; paths lowercased
//   packets<TAB><root name>/<packet folder inside the root>       ascending, no repeats
//   dynamic<TAB><rule>                                            ascending, no repeats

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "release/release_manifest.hpp"
#include "support/error.hpp"

namespace tarnell::release {

inline constexpr std::size_t kMaxIntegrityRoots = 8;
inline constexpr std::size_t kMaxIntegrityRootName = 32;  // bytes
inline constexpr std::size_t kMaxIntegrityPathBytes = 220;
inline constexpr std::size_t kMaxIntegrityStaticFiles = 16'384;
inline constexpr std::size_t kMaxIntegrityTextBytes = 4'194'162;

// The text with its ASCII letters lowercased, when it is 1 to 220 bytes of 0-9, a-z, '.', '_',
// '-', ' ', '/', '(' and ')', a valid relative path (its error) and no component begins with a
// space. Errors: "Integrity: недопустимый путь", "Integrity: пробел перед именем".
Result<std::string> normalise_integrity_path(std::string_view text);

// Derives the reference text from the manifest's `version`, `gameExecutable` and `files` and the
// rules, and compares it (and its digest and line counts) with what `integrity` declares. The
// first failure is returned; the messages all begin with "Integrity: ".
Status validate_integrity_rules(const Manifest& manifest, const Integrity& integrity);

// Builds the reference text without comparing it with the declared one: for the release tools
// and tests. Fails on the same rules as validate_integrity_rules before its comparison.
struct IntegrityReference {
  std::string text;
  std::uint32_t staticFiles = 0;
  std::uint32_t dynamicFiles = 0;
};
Result<IntegrityReference> build_integrity_reference(const Manifest& manifest, const IntegrityRules& rules);

}  // namespace tarnell::release
