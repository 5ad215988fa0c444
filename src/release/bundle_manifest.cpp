// Readers of the bundle manifest on the strict JSON reader, from a text or from a value built in
// memory, and its signed opening.

#include "release/bundle_manifest.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "release/release_envelope.hpp"
#include "support/json.hpp"

namespace tarnell::release {
namespace {

// The manifest in its array form: all six members must be given, `protectedPackets` included
// (null for none), while the object form may leave that member out.
struct BundleManifestArray : BundleManifest {};

}  // namespace
}  // namespace tarnell::release

namespace tarnell::json {

template <>
struct Record<release::BundleFile> {
  using T = release::BundleFile;
  static constexpr std::string_view name = "BundleFile";
  static constexpr auto members = std::tuple{required("path", &T::path), required("size", &T::size),
                                             required("sha256", &T::sha256), member("preserve", &T::preserve)};
};

template <>
struct Record<release::ProtectedPackets> {
  using T = release::ProtectedPackets;
  static constexpr std::string_view name = "ProtectedPackets";
  static constexpr auto members =
      std::tuple{required("container", &T::container), required("loaderSha256", &T::loaderSha256)};
};

// The members before `protectedPackets`, which only the array form requires.
inline constexpr auto kBundleManifestHead = std::tuple{
    required("format", &release::BundleManifest::format), required("purpose", &release::BundleManifest::purpose),
    required("version", &release::BundleManifest::version),
    required("executable", &release::BundleManifest::executable), required("files", &release::BundleManifest::files)};

template <>
struct Record<release::BundleManifest> {
  static constexpr std::string_view name = "BundleManifest";
  static constexpr auto members = std::tuple_cat(
      kBundleManifestHead, std::tuple{member("protectedPackets", &release::BundleManifest::protectedPackets)});
};

template <>
struct Record<release::BundleManifestArray> {
  static constexpr std::string_view name = "BundleManifest";
  static constexpr auto members = std::tuple_cat(
      kBundleManifestHead, std::tuple{required("protectedPackets", &release::BundleManifest::protectedPackets)});
};

template <>
struct Bind<release::BundleManifest> {
  static Status read(Reader& r, release::BundleManifest& out) {
    if (r.peek() != Token::array) return detail::RecordReader<release::BundleManifest>::read(r, out);
    release::BundleManifestArray whole;
    TARNELL_TRY(detail::RecordReader<release::BundleManifestArray>::read(r, whole));
    out = std::move(static_cast<release::BundleManifest&>(whole));
    return {};
  }
};

}  // namespace tarnell::json

namespace tarnell::release {

Result<BundleManifest> read_bundle_manifest(std::string_view text) { return json::parse<BundleManifest>(text); }

Result<BundleManifest> read_runtime_manifest(const nlohmann::json& value) {
  // The value's compact text read by the same reader: one set of rules for both forms (a number
  // held as floating point stays one and is refused where an integer is wanted).
  std::string text;
  try {
    text = value.dump();
  } catch (const nlohmann::json::exception& e) {
    return fail(Error(std::string("invalid value: ") + e.what()));
  }
  return read_bundle_manifest(text);
}

Result<BundleManifest> open_signed_bundle_manifest(std::string_view envelope_text, std::string_view key_pem) {
  return open_signed_document(envelope_text, key_pem, kBundleManifestDocument, read_bundle_manifest);
}

}  // namespace tarnell::release
