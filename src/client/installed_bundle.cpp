#include "client/installed_bundle.hpp"

#include <algorithm>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "client/blocking_jobs.hpp"
#include "client/bundle_folder_checks.hpp"
#include "client/client_file_classes.hpp"
#include "core/paths.hpp"
#include "platform/files.hpp"
#include "release/seal_runtime.hpp"
#include "support/ascii.hpp"

namespace tarnell::client {
namespace {

// Packet blocks that the game's own check takes over: a block of up to 128 KiB behind a
// 48-byte header.
constexpr std::uint64_t kMinHandedOverBlockBytes = 48;
constexpr std::uint64_t kMaxHandedOverBlockBytes = 131'072 + 48;
constexpr std::string_view kBlocksSuffix = ".blocks/";

// Files hashed ahead of the one whose result is taken next: a few per thread keep every pool
// thread busy while the results are taken in manifest order.
std::size_t hash_window() {
  const std::size_t threads = std::max(1u, std::thread::hardware_concurrency());
  return 4 * std::min<std::size_t>(threads, 8);
}

// A name at the bundle root that begins with "system" (ASCII case ignored).
bool is_root_system_name(std::string_view path) {
  return path.find('/') == std::string_view::npos && path.size() >= 6 && ascii_istarts_with(path, "system");
}

// The block's path below "<container>.blocks/" is "<first two of its digest>/<digest>.bin".
bool is_named_by_digest(std::string_view path, std::string_view container, std::string_view sha256) {
  const std::string_view rest = path.substr(container.size() + kBlocksSuffix.size());
  return sha256.size() >= 2 && rest.size() == 3 + sha256.size() + 4 && rest.substr(0, 2) == sha256.substr(0, 2) &&
         rest[2] == '/' && rest.substr(3, sha256.size()) == sha256 && rest.ends_with(".bin");
}

std::unexpected<Error> mismatch(std::string_view path) {
  return fail("Файл не соответствует подписанному комплекту: " + std::string(path));
}

// Size, then content, of one listed file.
Status check_file(const std::filesystem::path& bundle_folder, const release::BundleFile& file,
                  const CancellationToken& token) {
  if (token.is_cancelled()) return fail(bundle_check_cancelled());
  const std::filesystem::path path = bundle_folder / file.path;
  auto info = stat_in_bundle(bundle_folder, file.path);
  if (!info) return fail(core::with_file_path(std::move(info).error(), path));
  if (!*info) return fail(core::with_file_path(Error::from_os(ENOENT), path));
  if ((*info)->type != platform::FileType::regular || (*info)->size != file.size) return mismatch(file.path);
  auto digest = core::sha256_file_hex(path);
  if (!digest) return fail(core::with_file_path(std::move(digest).error(), path));
  if (*digest != file.sha256) return mismatch(file.path);
  return {};
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

bool is_checked_bundle_file(const std::optional<core::LaunchVerification>& verification,
                            std::string_view expected_executable,
                            const std::optional<release::ProtectedPackets>& packets, const release::BundleFile& file) {
  if (!verification) return true;
  std::optional<std::string_view> container;
  if (packets) container = packets->container;
  const FileClassContext classes{expected_executable, container, *verification};
  if (!must_verify_file(classes, file.path) && !is_root_system_name(file.path)) return false;
  if (is_skippable_media(classes, file.path)) return false;
  if (container && is_handed_over_packet_block(classes, file.path) &&
      is_named_by_digest(file.path, *container, file.sha256) && file.size >= kMinHandedOverBlockBytes &&
      file.size <= kMaxHandedOverBlockBytes)
    return false;
  return true;
}

Result<release::BundleManifest> verify_installed_bundle(const std::filesystem::path& bundle_folder,
                                                        const std::filesystem::path& manifest_path,
                                                        std::string_view key_pem, std::string_view expected_purpose,
                                                        std::string_view expected_executable,
                                                        const std::optional<core::LaunchVerification>& verification,
                                                        const ProgressSink& progress, const CancellationToken& token) {
  TARNELL_TRY(core::require_absolute_folder(manifest_path));
  const std::string envelope = TARNELL_TRY(core::read_file_limited(manifest_path, release::kMaxBundleManifestBytes));
  auto opened = release::open_signed_bundle_manifest(envelope, key_pem);
  if (!opened) return fail(core::with_file_path(std::move(opened).error(), manifest_path));
  release::BundleManifest manifest = std::move(*opened);
  if (auto contract = release::validate_bundle_contract(manifest, expected_purpose, expected_executable); !contract)
    return fail(core::with_file_path(std::move(contract).error(), manifest_path));

  const bool installed_client = manifest.purpose == release::kInstalledClientPurpose;
  std::vector<const release::BundleFile*> listed;
  for (const auto& file : manifest.files) {
    if (installed_client && is_windows_info_ini(file.path)) continue;
    if (is_checked_bundle_file(verification, expected_executable, manifest.protectedPackets, file))
      listed.push_back(&file);
  }

  // Every path is joined under the bundle folder the safe way: the folder checked once here, the
  // paths by the contract, and links below the folder refused by the case check and again when
  // each file is looked at and opened.
  TARNELL_TRY(core::require_absolute_folder(bundle_folder));
  BundleCaseCheck case_check(bundle_folder);
  for (const release::BundleFile* file : listed) TARNELL_TRY(case_check.check(file->path));

  if (!installed_client) TARNELL_TRY(check_runtime_files_listed(bundle_folder, manifest.files, token));

  // Preserved files belong to the bundle, but their content is the user's.
  std::erase_if(listed, [](const release::BundleFile* file) { return file->preserve; });
  const std::string phase = verification && verification->enabled ? "quickCheck" : "check";
  std::uint64_t total = 0;
  for (const release::BundleFile* file : listed) total = saturating_add(total, file->size);
  const auto files_total = static_cast<std::uint32_t>(listed.size());  // at most 200,000
  std::uint32_t files_done = 0;
  std::uint64_t done = 0;

  auto work = [&](std::size_t i) { return check_file(bundle_folder, *listed[i], token); };
  auto take = [&](std::size_t i, Status& checked) -> Status {
    if (!checked) return fail(std::move(checked).error());
    const release::BundleFile& file = *listed[i];
    ++files_done;
    done = saturating_add(done, file.size);
    if (progress) {
      TransferProgress record;
      record.phase = phase;
      record.done = done;
      record.total = total;
      record.file = file.path;
      record.filesDone = files_done;
      record.filesTotal = files_total;
      record.fileDone = file.size;
      record.fileTotal = file.size;
      progress(record);
    }
    return {};
  };
  TARNELL_TRY(for_each_in_order<void>(listed.size(), hash_window(), work, take));
  return manifest;
}

Status verify_sealed_bundle(const std::filesystem::path& bundle_folder, std::string_view key_pem,
                            std::string_view purpose, std::string_view executable, const CancellationToken& token) {
  const std::filesystem::path manifest = bundle_folder / std::string(release::kRuntimeManifestName);
  TARNELL_TRY(verify_installed_bundle(bundle_folder, manifest, key_pem, purpose, executable, std::nullopt, {}, token));
  return {};
}

namespace {

// The error with every file path inside `folder` named relative to it: the launcher folder's own
// paths are short enough to survive the report redaction's run of 80 path characters.
Error named_inside(const Error& error, const std::filesystem::path& folder) {
  Error out = error;
  if (out.has_code(kFilePathCode)) {
    const std::filesystem::path relative = std::filesystem::path(out.message).lexically_relative(folder);
    if (!relative.empty() && *relative.begin() != "..") out.message = relative.generic_string();
  }
  if (out.cause) out.cause = std::make_shared<const Error>(named_inside(*out.cause, folder));
  return out;
}

}  // namespace

Result<release::BundleManifest> verify_runtime_bundle(const std::filesystem::path& launcher_folder,
                                                      std::string_view runtime_manifest,
                                                      const std::filesystem::path& runtime_program,
                                                      std::string_view key_pem, const CancellationToken& token) {
  const auto manifest = TARNELL_TRY(core::safe_join(launcher_folder, runtime_manifest));
  const std::filesystem::path relative = runtime_program.lexically_normal().lexically_relative(launcher_folder);
  if (relative.empty() || *relative.begin() == "..") return fail(std::string(kRuntimeOutsideLauncher));
  auto verified = verify_installed_bundle(launcher_folder, manifest, key_pem, release::kLinuxWineRuntimePurpose,
                                          relative.generic_string(), std::nullopt, {}, token);
  if (!verified) return fail(named_inside(verified.error(), launcher_folder));
  return verified;
}

std::vector<std::string> runtime_builtin_modules(const release::BundleManifest& manifest) {
  static constexpr std::string_view kModuleKinds[] = {".dll", ".drv", ".sys", ".exe", ".ocx",     ".acm",
                                                      ".cpl", ".ax",  ".ds",  ".com", ".msstyles"};
  std::vector<std::string> names;
  for (const auto& file : manifest.files) {
    const std::filesystem::path path(file.path);
    const std::string folder = path.parent_path().filename().string();
    if (folder != "x86_64-windows" && folder != "i386-windows") continue;
    std::string name = path.filename().string();
    const std::string kind = path.extension().string();
    if (std::ranges::find(kModuleKinds, std::string_view(kind)) == std::end(kModuleKinds)) continue;
    // Wine names a ".dll" module without its extension, every other kind with it.
    if (kind == ".dll") name.resize(name.size() - kind.size());
    // A name the variable's syntax cannot carry is left to Wine's own order.
    if (name.empty() || name.find_first_of(",;=") != std::string::npos) continue;
    if (std::ranges::find(names, name) == names.end()) names.push_back(std::move(name));
  }
  return names;
}

}  // namespace tarnell::client
