// The bundle contract: what a bundle manifest must meet before its files, its loader or its
// protected packets are relied on. Checked on the manifest alone, before any file is touched.

#include <algorithm>

#include "core/paths.hpp"
#include "release/bundle_manifest.hpp"
#include "release/release_manifest_validation.hpp"
#include "release/release_path_table.hpp"
#include "release/release_pointer.hpp"
#include "support/ascii.hpp"
#include "support/hex.hpp"

namespace tarnell::release {
namespace {

std::unexpected<Error> bad_bundle() { return fail("Некорректный подписанный комплект"); }
std::unexpected<Error> bad_bundle_file() { return fail("Некорректный файл комплекта"); }
std::unexpected<Error> bad_packets() { return fail("Неверный контракт защищённых пакетов переносимого клиента"); }

bool is_runtime_purpose(std::string_view purpose) {
  return purpose == kLinuxWineRuntimePurpose || purpose == kMacosWineRuntimePurpose;
}

bool is_known_purpose(std::string_view purpose) {
  return purpose == kInstalledClientPurpose || is_runtime_purpose(purpose);
}

const BundleFile* find_file(const BundleManifest& manifest, std::string_view path) {
  auto it = std::find_if(manifest.files.begin(), manifest.files.end(),
                         [&](const BundleFile& file) { return file.path == path; });
  return it == manifest.files.end() ? nullptr : &*it;
}

// The loader listed with its content checked (a path is listed once: the check of the files
// before refuses two entries alike).
const BundleFile* checked_file(const BundleManifest& manifest, std::string_view path) {
  const BundleFile* file = find_file(manifest, path);
  return file != nullptr && !file->preserve ? file : nullptr;
}

// Every path, its uniqueness without regard to ASCII case, its digest and, in an installed
// client, that nothing is preserved.
Status check_files(const BundleManifest& manifest) {
  const bool installed_client = manifest.purpose == kInstalledClientPurpose;
  // The folded paths side by side in one buffer, so that the table holds views without a
  // separate allocation per path.
  std::string folded;
  std::size_t total = 0;
  for (const auto& file : manifest.files) total += file.path.size();
  folded.reserve(total);
  for (const auto& file : manifest.files) folded += ascii_lower(std::string_view(file.path));

  TextTable<bool> seen(manifest.files.size());
  std::size_t offset = 0;
  for (const auto& file : manifest.files) {
    TARNELL_TRY(core::validate_relative_path(file.path));
    const std::string_view key(folded.data() + offset, file.path.size());
    offset += file.path.size();
    if (!seen.try_emplace(key, true).second) return bad_bundle_file();
    if (!is_lower_hex(file.sha256, 64)) return bad_bundle_file();
    if (installed_client && file.preserve) return bad_bundle_file();
  }
  return {};
}

// The protected client of a runtime bundle: its container is "client.assets" beside the loader,
// and both are listed with their content checked, the loader with the digest the contract names.
Status check_protected_packets(const BundleManifest& manifest, const ProtectedPackets& packets) {
  const std::size_t slash = manifest.executable.rfind('/');
  if (slash == std::string::npos) return bad_packets();
  const std::string_view loader_folder = std::string_view(manifest.executable).substr(0, slash);
  if (packets.container != std::string(loader_folder) + "/client.assets") return bad_packets();
  const BundleFile* loader = checked_file(manifest, manifest.executable);
  if (loader == nullptr || loader->sha256 != packets.loaderSha256) return bad_packets();
  if (checked_file(manifest, packets.container) == nullptr) return bad_packets();
  return {};
}

}  // namespace

Status validate_bundle_contract(const BundleManifest& manifest, std::string_view expected_purpose,
                                std::string_view expected_executable) {
  if (manifest.format != kBundleManifestFormat || manifest.purpose != expected_purpose ||
      !is_known_purpose(manifest.purpose))
    return bad_bundle();
  if (!is_valid_release_id(manifest.version)) return bad_bundle();
  if (manifest.executable != expected_executable) return bad_bundle();
  if (manifest.files.empty() || manifest.files.size() > kMaxBundleFiles) return bad_bundle();

  TARNELL_TRY(check_files(manifest));
  TARNELL_TRY(check_release_case_conflicts(manifest.files));

  if (checked_file(manifest, manifest.executable) == nullptr) return fail("Нет загрузчика в комплекте");

  if (manifest.purpose == kInstalledClientPurpose) {
    if (find_file(manifest, kIntegrityHostFile) == nullptr || find_file(manifest, kNativeLauncherFile) == nullptr)
      return fail("Нет Native-лаунчера или нативной защиты в комплекте");
    if (manifest.protectedPackets) return bad_packets();
    return {};
  }
  if (!manifest.protectedPackets) return {};
  return check_protected_packets(manifest, *manifest.protectedPackets);
}

}  // namespace tarnell::release
