// The release manifest's reader on the strict JSON reader, its signed opening and the language
// look-ups on a validated manifest.

#include "release/release_manifest.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "release/release_envelope.hpp"
#include "support/json.hpp"

namespace tarnell::json {

// Digests and codecs are read through one scratch text per thread, so that reading the block
// table allocates nothing per block.
inline std::string& scratch_text() {
  thread_local std::string scratch;
  return scratch;
}

template <>
struct Bind<release::BlockHash> {
  static constexpr std::string_view expected = "a string";
  static Status read(Reader& r, release::BlockHash& out) {
    std::string& text = scratch_text();
    TARNELL_TRY(r.read_string(text, expected));
    out.assign(text);
    return {};
  }
};

template <>
struct Bind<release::Codec> {
  static constexpr std::string_view expected = "a string";
  static Status read(Reader& r, release::Codec& out) {
    std::string& text = scratch_text();
    TARNELL_TRY(r.read_string(text, expected));
    out = text == "raw"    ? release::Codec::raw
          : text == "zstd" ? release::Codec::zstd
          : text == "br"   ? release::Codec::br
                           : release::Codec::other;
    return {};
  }
};

template <>
struct Record<release::Chunk> {
  using T = release::Chunk;
  static constexpr std::string_view name = "Chunk";
  static constexpr auto members = std::tuple{required("hash", &T::hash), required("size", &T::size),
                                             required("packed", &T::packed), required("codec", &T::codec)};
};

// The block table is the one list of a manifest that may hold millions of entries. Its room is
// reserved at once from the text that remains (every block written with its digest takes more
// than 64 bytes, and validation admits 2,000,000 of them), so that the table is not copied and
// its memory first touched again on every doubling.
template <>
struct Bind<std::vector<release::Chunk>> {
  static constexpr std::string_view expected = "a sequence";
  static Status read(Reader& r, std::vector<release::Chunk>& out) {
    TARNELL_TRY(r.begin_array(expected));
    out.clear();
    const std::size_t remaining = r.text().size() - r.offset();
    out.reserve(std::min<std::size_t>(remaining / 64, release::kMaxReleaseChunks + 1));
    while (TARNELL_TRY(r.next_element())) {
      out.emplace_back();
      TARNELL_TRY(json::read(r, out.back()));
    }
    return {};
  }
};

template <>
struct Record<release::File> {
  using T = release::File;
  static constexpr std::string_view name = "File";
  static constexpr auto members = std::tuple{required("path", &T::path),     required("size", &T::size),
                                             required("sha256", &T::sha256), required("preserve", &T::preserve),
                                             required("chunks", &T::chunks), member("languageMask", &T::languageMask)};
};

template <>
struct Record<release::Packet> {
  using T = release::Packet;
  static constexpr std::string_view name = "Packet";
  static constexpr auto members = std::tuple{required("sha256", &T::sha256), required("size", &T::size)};
};

template <>
struct Record<release::Protected> {
  using T = release::Protected;
  static constexpr std::string_view name = "Protected";
  static constexpr auto members = std::tuple{
      required("format", &T::format),
      required("profile", &T::profile),
      required("release", &T::release),
      required("container", &T::container),
      required("containerSha256", &T::containerSha256),
      required("loaderSha256", &T::loaderSha256),
      required("inputSha256", &T::inputSha256),
      required("earlySha256", &T::earlySha256),
      member("containerFormat", &T::containerFormat),
      member("packets", &T::packets),
  };
};

template <>
struct Record<release::IntegrityRoot> {
  using T = release::IntegrityRoot;
  static constexpr std::string_view name = "IntegrityRoot";
  static constexpr auto members = std::tuple{required("name", &T::name), required("path", &T::path)};
};

template <>
struct Record<release::IntegrityRules> {
  using T = release::IntegrityRules;
  static constexpr std::string_view name = "IntegrityRules";
  static constexpr auto members = std::tuple{required("roots", &T::roots), required("dynamic", &T::dynamic),
                                             member("protectedPackets", &T::protectedPackets)};
};

template <>
struct Record<release::Integrity> {
  using T = release::Integrity;
  static constexpr std::string_view name = "Integrity";
  static constexpr auto members =
      std::tuple{required("rules", &T::rules), required("manifest", &T::manifest), required("sha256", &T::sha256),
                 required("staticFiles", &T::staticFiles), required("dynamicFiles", &T::dynamicFiles)};
};

template <>
struct Record<release::Manifest> {
  using T = release::Manifest;
  static constexpr std::string_view name = "Manifest";
  static constexpr auto members = std::tuple{
      required("format", &T::format),
      required("version", &T::version),
      required("created", &T::created),
      required("gameExecutable", &T::gameExecutable),
      member("notes", &T::notes),
      required("chunks", &T::chunks),
      required("files", &T::files),
      member("integrity", &T::integrity),
      member("protectedClient", &T::protectedClient),
      member("localization", &T::localization),
  };
};

}  // namespace tarnell::json

namespace tarnell::release {

void BlockHash::assign(std::string_view text) {
  if (text.size() > kCapacity) {
    text_ = {};
    size_ = kCapacity + 1;
    return;
  }
  std::copy(text.begin(), text.end(), text_.begin());
  std::fill(text_.begin() + static_cast<std::ptrdiff_t>(text.size()), text_.end(), '\0');
  size_ = static_cast<std::uint8_t>(text.size());
}

std::string_view codec_name(Codec codec) {
  switch (codec) {
    case Codec::raw: return "raw";
    case Codec::zstd: return "zstd";
    case Codec::br: return "br";
    case Codec::other: break;
  }
  return "other";
}

Result<Manifest> read_release_manifest(std::string_view text) { return json::parse<Manifest>(text); }

Result<Manifest> open_signed_manifest(std::string_view envelope_text, std::string_view key_pem) {
  return open_signed_document(envelope_text, key_pem, kManifestDocument, read_release_manifest);
}

std::optional<std::uint8_t> optional_language_bit(const Manifest& manifest, std::string_view code) {
  if (!manifest.localization) return std::nullopt;
  const Localization& set = *manifest.localization;
  // Validation excludes a set without its default language; a caller that skipped it is a fault
  // of the program, even when the code asked for happens to be in the set.
  if (!set.languages.contains(set.default_)) {
    std::fputs("internal error: language set without its default language\n", stderr);
    std::abort();
  }
  return language_bit(set, code).bit;
}

bool belongs_to_language(const File& file, std::optional<std::uint8_t> bit) {
  if (file.languageMask == 0 || !bit) return true;
  return *bit < 64 && (file.languageMask >> *bit & 1) != 0;
}

}  // namespace tarnell::release
