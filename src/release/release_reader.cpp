// Readers of the signed container and of the release pointer, on the strict JSON reader.

#include "release/release_envelope.hpp"
#include "release/release_pointer.hpp"
#include "support/json.hpp"

namespace tarnell::json {

// Binds the three members to their JSON keys for the generic parser. All are required, so an
// envelope without a signature already fails on reading.
template <>
struct Record<release::Envelope> {
  static constexpr std::string_view name = "Envelope";
  static constexpr bool strict = false;
  static constexpr auto members = std::tuple{
      required("format", &release::Envelope::format),
      required("payload", &release::Envelope::payload),
      required("signature", &release::Envelope::signature),
  };
};

// The order of this list is part of the format, since a document in array form is read by
// position; it has to follow the declaration order of Pointer. The seven required members come
// first, which makes 7 the shortest array. The last four keep their defaults when absent: sequence
// 0, no expiry, no purpose, no notes.
template <>
struct Record<release::Pointer> {
  static constexpr std::string_view name = "Pointer";
  static constexpr bool strict = false;
  static constexpr auto members = std::tuple{
      required("format", &release::Pointer::format),
      required("version", &release::Pointer::version),
      required("manifest", &release::Pointer::manifest),
      required("manifestSha256", &release::Pointer::manifestSha256),
      required("totalSize", &release::Pointer::totalSize),
      required("packedSize", &release::Pointer::packedSize),
      required("created", &release::Pointer::created),
      member("sequence", &release::Pointer::sequence),
      member("expires", &release::Pointer::expires),
      member("purpose", &release::Pointer::purpose),
      member("notes", &release::Pointer::notes),
  };
};

}  // namespace tarnell::json

namespace tarnell::release {

// Only parses; the signature is not checked at this point.
Result<Envelope> read_envelope(std::string_view text) { return json::parse<Envelope>(text); }

Result<Pointer> read_pointer(std::string_view text) { return json::parse<Pointer>(text); }

}  // namespace tarnell::release
