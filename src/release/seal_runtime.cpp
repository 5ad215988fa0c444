// The runtime-bundle signing mode from its options to the checked, sealed folder.

#include "release/seal_runtime.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/paths.hpp"
#include "core/paths_beneath.hpp"
#include "platform/console.hpp"
#include "platform/files.hpp"
#include "release/release_envelope.hpp"
#include "release/release_pointer.hpp"
#include "support/json.hpp"
#include "support/secret.hpp"
#include "support/unicode.hpp"

namespace tarnell::release {
namespace {

// launcher.json of the bundle: only `wineExecutable` is read; other members are the launcher's.
struct BundleConfig {
  json::Value wine_executable;
};

}  // namespace
}  // namespace tarnell::release

template <>
struct tarnell::json::Record<tarnell::release::BundleConfig> {
  static constexpr std::string_view name = "BundleConfig";
  static constexpr bool strict = false;
  static constexpr auto members =
      std::tuple{json::member("wineExecutable", &tarnell::release::BundleConfig::wine_executable)};
};

namespace tarnell::release {
namespace {

std::unexpected<Error> bad_option() { return fail("Неверный параметр подписи"); }

std::optional<std::string_view> purpose_of_platform(std::string_view platform) {
  if (platform == "linux-x64") return kLinuxWineRuntimePurpose;
  if (platform == "osx-arm64") return kMacosWineRuntimePurpose;
  return std::nullopt;
}

// True when something is at `path` itself, a final link included.
bool is_existing_file(const std::filesystem::path& path) {
  auto info = platform::stat_entry(path);
  return info && info->has_value();
}

// Creates the manifest as a new file in the bundle folder (never over an existing name, never
// through a link), writes it and flushes it and the folder. What a failed write leaves is removed,
// so that the folder can be sealed again.
Status write_new_manifest(const std::filesystem::path& bundle, std::string_view text) {
  const std::filesystem::path target = bundle / std::string(kRuntimeManifestName);
  auto written = [&]() -> Status {
    const core::FileHandle root = TARNELL_TRY(core::open_tree_root(bundle));
    auto options = core::OpenOptions::new_file();
    options.mode = 0644;  // read by the launcher of whoever plays
    const core::FileHandle file = TARNELL_TRY(platform::open_at(root, kRuntimeManifestName, options));
    auto filled = [&]() -> Status {
      TARNELL_TRY(platform::write_all(file, text));
      TARNELL_TRY(platform::sync(file));
      return {};
    }();
    if (!filled) {
      (void)platform::remove_at(root, kRuntimeManifestName);
      return filled;
    }
    return platform::sync(root);
  }();
  if (!written) return fail(core::with_file_path(std::move(written).error(), target));
  return {};
}

}  // namespace

Result<SealOptions> read_seal_options(std::span<const std::string> arguments) {
  if (arguments.size() != 8) return fail(std::string(kSealUsage));
  constexpr std::array<std::string_view, 4> kNames{"--bundle", "--key", "--platform", "--version"};
  std::array<std::optional<std::string>, 4> values;
  for (std::size_t i = 0; i < arguments.size(); i += 2) {
    const auto name = std::find(kNames.begin(), kNames.end(), arguments[i]);
    if (name == kNames.end()) return bad_option();
    auto& value = values[static_cast<std::size_t>(name - kNames.begin())];
    if (value) return bad_option();
    value = arguments[i + 1];
  }
  // Eight arguments, four distinct known names: every option is there.
  SealOptions options;
  options.bundle = TARNELL_TRY(core::require_absolute_folder(*values[0]));
  options.key = TARNELL_TRY(core::require_absolute_folder(*values[1]));
  // Compared as spelt without "." steps or doubled separators, so that "/a/./b" is seen in "/a/b".
  if (core::paths_overlap(options.key.lexically_normal(), options.bundle.lexically_normal()))
    return fail("Закрытый ключ должен быть вне комплекта");
  const auto purpose = purpose_of_platform(*values[2]);
  if (!purpose) return fail("Неверная платформа");
  options.purpose = std::string(*purpose);
  if (!is_valid_release_id(*values[3])) return fail("Неверная версия");
  options.version = std::move(*values[3]);
  return options;
}

Result<std::string> read_bundle_wine_executable(const std::filesystem::path& bundle) {
  const auto path = TARNELL_TRY(core::safe_join(bundle, kBundleConfigName));
  const std::string text = TARNELL_TRY(core::read_file_limited(path, kMaxBundleConfigBytes));
  auto read = [&]() -> Result<std::string> {
    json::Reader reader(text);
    if (reader.peek() != json::Token::object) {
      // Text that is no JSON at all gets the reader's error; any other document lacks the member.
      TARNELL_TRY(reader.skip_value());
      TARNELL_TRY(reader.finish());
      return fail("Нет Wine в конфигурации");
    }
    BundleConfig config;
    TARNELL_TRY(json::read(reader, config));
    TARNELL_TRY(reader.finish());
    if (!config.wine_executable.is_string()) return fail("Нет Wine в конфигурации");
    return config.wine_executable.get<std::string>();
  }();
  if (!read) return fail(core::with_file_path(std::move(read).error(), path));
  return read;
}

nlohmann::json runtime_manifest_value(std::string_view purpose, std::string_view version, std::string_view executable,
                                      const std::vector<BundleFile>& files) {
  // Objects keep their members in byte order: executable, files, format, purpose, version; and
  // path, preserve, sha256, size.
  nlohmann::json listed = nlohmann::json::array();
  for (const auto& file : files)
    listed.push_back({{"path", file.path}, {"preserve", file.preserve}, {"sha256", file.sha256}, {"size", file.size}});
  return {{"executable", executable},
          {"files", std::move(listed)},
          {"format", kBundleManifestFormat},
          {"purpose", purpose},
          {"version", version}};
}

Result<RsaKey> read_sealing_key(const std::filesystem::path& key_file, std::string_view release_key_pem) {
  std::string pem = TARNELL_TRY(core::read_file_limited(key_file, kMaxSealingKeyBytes));
  auto decoded = [&]() -> Result<RsaKey> {
    if (!is_valid_utf8(pem)) return fail(Error::wrap("Неверный ключ подписи", Error("ключ не в UTF-8")));
    // The reader takes "PRIVATE KEY" (PKCS#8) and "RSA PRIVATE KEY" (PKCS#1) alike.
    auto key = read_private_key_pem(pem);
    if (!key) return fail(Error::wrap("Неверный ключ подписи", std::move(key).error()));
    return key;
  }();
  wipe_secret(pem);
  if (!decoded) return fail(core::with_file_path(std::move(decoded).error(), key_file));

  const RsaKey release_key = TARNELL_TRY(read_public_key_pem(release_key_pem));
  // The key's public half must be the release key itself (modulus and exponent alike).
  if (decoded->modulus_bits() < kMinSealingKeyBits || !same_public_key(*decoded, release_key))
    return fail("Ключ не соответствует закреплённому ключу Tarnell");
  return decoded;
}

Status seal_runtime_bundle(std::span<const std::string> arguments, std::string_view release_key_pem,
                           const SealedBundleCheck& check) {
  const SealOptions options = TARNELL_TRY(read_seal_options(arguments));
  const std::string executable = TARNELL_TRY(read_bundle_wine_executable(options.bundle));
  const std::filesystem::path manifest_path = options.bundle / std::string(kRuntimeManifestName);
  if (is_existing_file(manifest_path))
    return fail(core::with_file_path(Error("Опись уже существует; используйте новую сборочную копию"), manifest_path));

  // The key file as it is now: no name of it may be listed (a hard link inside the bundle).
  std::optional<platform::FileInfo> key_file;
  if (auto info = platform::stat_entry(options.key); info && *info) key_file = **info;
  const std::vector<BundleFile> files = TARNELL_TRY(list_bundle_files(options.bundle, key_file));
  const nlohmann::json value = runtime_manifest_value(options.purpose, options.version, executable, files);
  const BundleManifest manifest = TARNELL_TRY(read_runtime_manifest(value));
  TARNELL_TRY(validate_bundle_contract(manifest, options.purpose, executable));

  const RsaKey key = TARNELL_TRY(read_sealing_key(options.key, release_key_pem));
  const std::string text = TARNELL_TRY(compact_json_text(value));
  if (text.size() > kMaxSignedDocumentBytes) return fail("Слишком большая опись");
  const std::string envelope = TARNELL_TRY(write_envelope_text(text, key));
  // What is written must open as the launcher will open it.
  TARNELL_TRY(open_signed_bundle_manifest(envelope, release_key_pem));

  TARNELL_TRY(write_new_manifest(options.bundle, envelope));
  TARNELL_TRY(check(options.bundle, release_key_pem, options.purpose, executable));
  platform::write_standard_output("Подпись и все файлы среды проверены\n");
  return {};
}

}  // namespace tarnell::release
