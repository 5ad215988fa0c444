#pragma once
// The release manifest: the signed description of one game-client release (every file with its
// size, digest and blocks, the block table as the release server stores it, the game executable,
// the notes, the integrity rules, the language set and the protected-client contract).
//
// Reading only checks the shape (keys, JSON types, integer widths); what the values must be is
// validate_release_manifest's (release_manifest_validation.hpp). Nothing of a manifest that has
// not passed it may be used.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "release/release_localization.hpp"
#include "release/release_pointer.hpp"
#include "support/error.hpp"

namespace tarnell::release {

inline constexpr std::uint32_t kManifestFormat = 2;
inline constexpr std::size_t kMaxReleaseChunks = 2'000'000;  // the most blocks validation admits

// The text of a block's digest as the manifest gives it, kept inside the block record: a release
// has up to 2,000,000 blocks, and a separate allocation for each digest would dominate reading
// and checking them. Up to 64 characters are kept as they are; a longer text is kept as "too
// long" (an empty view), which no check accepts.
class BlockHash {
 public:
  static constexpr std::size_t kCapacity = 64;

  BlockHash() = default;
  BlockHash(std::string_view text) { assign(text); }    // NOLINT: a digest is its text
  BlockHash(const std::string& text) { assign(text); }  // NOLINT
  BlockHash(const char* text) { assign(text); }         // NOLINT

  void assign(std::string_view text);
  std::string_view view() const { return {text_.data(), size_ <= kCapacity ? size_ : std::size_t{0}}; }
  operator std::string_view() const { return view(); }  // NOLINT
  std::string str() const { return std::string(view()); }
  bool too_long() const { return size_ > kCapacity; }

  bool operator==(const BlockHash& other) const { return size_ == other.size_ && view() == other.view(); }
  bool operator==(std::string_view text) const { return !too_long() && view() == text; }

 private:
  std::array<char, kCapacity> text_{};
  std::uint8_t size_ = 0;  // kCapacity + 1: longer than kCapacity
};

// How a block is stored; any other text of `codec` reads as `other`, which validation refuses.
enum class Codec : std::uint8_t { raw, zstd, br, other };
std::string_view codec_name(Codec codec);  // "raw", "zstd", "br", "other"

// One content block. Stored on the release server at chunks/<hash[0..2]>/<hash>.
struct Chunk {
  BlockHash hash;            // SHA-256 of the decoded bytes, 64 lowercase hex
  std::uint64_t size = 0;    // decoded length, 1 to 4 MiB
  std::uint64_t packed = 0;  // stored length, 1 to 4 MiB + 64 KiB
  Codec codec = Codec::other;

  bool operator==(const Chunk&) const = default;
};

// One file of the client: the concatenation of its blocks, in order.
struct File {
  std::string path;  // client-relative, "/"-separated
  std::uint64_t size = 0;
  std::string sha256;
  bool preserve = false;              // the player may change it: an existing file is kept as is
  std::vector<std::uint32_t> chunks;  // indexes into Manifest::chunks; may repeat
  std::uint64_t languageMask = 0;     // 0: every language; else bit n: the language with bit n

  bool operator==(const File&) const = default;
};

// One packet of a protected container.
struct Packet {
  std::string sha256;
  std::uint64_t size = 0;

  bool operator==(const Packet&) const = default;
};

// The protected-client contract; its rules are validate_protected_client's.
struct Protected {
  std::uint32_t format = 0;
  std::string profile;
  std::string release;
  std::string container;
  std::string containerSha256;
  std::string loaderSha256;
  std::string inputSha256;
  std::string earlySha256;
  std::uint32_t containerFormat = 0;  // 5 is the container format ZEPSYS05
  std::optional<std::vector<Packet>> packets;

  bool operator==(const Protected&) const = default;
};

// A named folder of the client ("." for the client folder itself).
struct IntegrityRoot {
  std::string name;
  std::string path;

  bool operator==(const IntegrityRoot&) const = default;
};

struct IntegrityRules {
  std::vector<IntegrityRoot> roots;
  std::vector<std::string> dynamic;                          // files and name patterns that change while the game runs
  std::optional<std::vector<std::string>> protectedPackets;  // packet folders

  bool operator==(const IntegrityRules&) const = default;
};

// The reference list of the client's static files that the game checks by itself at a start,
// with the rules it was derived from (see release_integrity.hpp).
struct Integrity {
  IntegrityRules rules;
  std::string manifest;  // the reference text
  std::string sha256;    // of the reference text
  std::uint32_t staticFiles = 0;
  std::uint32_t dynamicFiles = 0;

  bool operator==(const Integrity&) const = default;
};

struct Manifest {
  std::uint32_t format = 0;
  std::string version;
  std::string created;         // RFC 3339
  std::string gameExecutable;  // client-relative path of the game program
  ReleaseNotes notes;
  std::vector<Chunk> chunks;
  std::vector<File> files;
  std::optional<Integrity> integrity;
  std::optional<Protected> protectedClient;
  std::optional<Localization> localization;

  bool operator==(const Manifest&) const = default;
};

// Reads the document text, all of it (white space after it aside). Keys are matched exactly;
// unknown keys are skipped; a key given twice fails, except for a language inside `notes` or
// `languages`, where the later value wins; a missing required key, a wrong JSON type or an
// integer that is fractional, negative or beyond its width fails. Every record may also be
// written as an array of its members in declaration order. Errors are the JSON reader's.
Result<Manifest> read_release_manifest(std::string_view text);

// Opens a signed manifest (envelope cap 64 MiB, document 1 byte to 64 MiB) with the release key
// and reads it. Does not validate.
Result<Manifest> open_signed_manifest(std::string_view envelope_text, std::string_view key_pem);

// The bit of the player's language in a validated manifest: none without a localization; else
// the bit of `code` when the set holds it exactly, or the bit of the default language.
std::optional<std::uint8_t> optional_language_bit(const Manifest& manifest, std::string_view code);

// Whether a file belongs to the client in the language of `bit` (optional_language_bit): a
// common file (mask 0) always, and with no language selected the mask is not consulted.
bool belongs_to_language(const File& file, std::optional<std::uint8_t> bit);

}  // namespace tarnell::release
