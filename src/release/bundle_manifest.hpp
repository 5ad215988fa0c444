#pragma once
// The signed manifest of a bundle installed as a whole (an installed client, a Wine runtime):
// every file with its size and digest, the loader the bundle starts and, for a runtime that
// carries a protected client, the protected-packets contract; its readers and the bundle contract.
//
// Reading only checks the shape (keys, JSON types, integer widths). Nothing of a manifest may be
// used before validate_bundle_contract has accepted it for the purpose and loader the caller
// expects.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "support/error.hpp"

namespace tarnell::release {

inline constexpr std::uint32_t kBundleManifestFormat = 1;
inline constexpr std::size_t kMaxBundleFiles = 200'000;
// Cap on reading a manifest file; the signed opening caps the envelope text alike.
inline constexpr std::uint64_t kMaxBundleManifestBytes = 67'108'864;

// The kinds of bundle (`purpose`).
inline constexpr std::string_view kInstalledClientPurpose = "installed-client";
inline constexpr std::string_view kLinuxWineRuntimePurpose = "linux-wine-runtime";
inline constexpr std::string_view kMacosWineRuntimePurpose = "macos-wine-runtime";

// Files that an installed client must hold at its root: the game-side protection program and the
// native launcher.
inline constexpr std::string_view kIntegrityHostFile = "zep_integrity_host";
inline constexpr std::string_view kNativeLauncherFile = "tarnell-launcher-native";

struct BundleFile {
  std::string path;  // bundle-relative, "/"-separated
  std::uint64_t size = 0;
  std::string sha256;     // 64 lowercase hex
  bool preserve = false;  // part of the bundle, content not verified (runtime bundles only)

  bool operator==(const BundleFile&) const = default;
};

// The protected game client that a runtime bundle carries: its packet container lies beside the
// loader as "<loader folder>/client.assets", and the loader's digest is repeated here.
struct ProtectedPackets {
  std::string container;
  std::string loaderSha256;

  bool operator==(const ProtectedPackets&) const = default;
};

struct BundleManifest {
  std::uint32_t format = 0;
  std::string purpose;
  std::string version;
  std::string executable;  // the loader, bundle-relative
  std::vector<BundleFile> files;
  std::optional<ProtectedPackets> protectedPackets;  // absent and null both mean none

  bool operator==(const BundleManifest&) const = default;
};

// Reads the document text, all of it (white space after it aside). Unknown keys are skipped; a
// key given twice, a missing required key, a wrong JSON type or an integer that is fractional,
// negative or beyond its width fails with the JSON reader's error. Each record may be an array of
// its members in declaration order: all six for a manifest, all but `preserve` for a file.
Result<BundleManifest> read_bundle_manifest(std::string_view text);

// The same reading of a manifest built in memory as a JSON value (by the sealing tool).
Result<BundleManifest> read_runtime_manifest(const nlohmann::json& value);

// Opens a signed bundle manifest (envelope text at most 64 MiB, document 1 byte to 64 MiB) with
// the release key and reads it. Does not check the contract.
Result<BundleManifest> open_signed_bundle_manifest(std::string_view envelope_text, std::string_view key_pem);

// The bundle contract, in this order, the first failure ending it: format 1, the expected purpose
// (one of the three), the version rule, the expected loader byte for byte, 1 to 200,000 files
// ("Некорректный подписанный комплект"); for each file its path (the path check's error), no two
// paths alike without regard to ASCII case, a lowercase hex digest, nothing preserved in an
// installed client ("Некорректный файл комплекта"); letter case and file-versus-folder
// consistency ("Конфликт регистра или файла и каталога"); the loader listed and not preserved
// ("Нет загрузчика в комплекте"); an installed client's protection program and native launcher
// ("Нет Native-лаунчера или нативной защиты в комплекте") and no protected packets; a runtime's
// protected packets beside its loader ("Неверный контракт защищённых пакетов переносимого
// клиента").
Status validate_bundle_contract(const BundleManifest& manifest, std::string_view expected_purpose,
                                std::string_view expected_executable);

}  // namespace tarnell::release
