#pragma once
// The runtime-bundle signing mode: lists every file of a prepared Wine runtime folder with its
// size and SHA-256, signs the manifest with the release private key and writes it as
// "runtime-manifest.json" at the folder's root, then checks the folder as the launcher will.

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/files.hpp"
#include "release/bundle_manifest.hpp"
#include "release/release_signature.hpp"
#include "support/error.hpp"

namespace tarnell::release {

inline constexpr std::string_view kRuntimeManifestName = "runtime-manifest.json";
inline constexpr std::string_view kBundleConfigName = "launcher.json";
inline constexpr std::uint64_t kMaxBundleConfigBytes = 65'536;
inline constexpr std::uint64_t kMaxSealingKeyBytes = 32'768;
// The release key is RSA of 3072 bits; a sealing key must be at least that and be its private half.
inline constexpr std::size_t kMinSealingKeyBits = 3072;

inline constexpr std::string_view kSealUsage =
    "seal-runtime: --bundle <каталог> --key <PEM вне комплекта> --version <версия> --platform linux-x64|osx-arm64";

struct SealOptions {
  std::filesystem::path bundle;
  std::filesystem::path key;
  std::string purpose;  // from the platform
  std::string version;
};

// The four options, each exactly once and in any order, with the path, platform and version
// rules; the first failure wins. The key must lie outside the bundle however the two paths are
// spelt ("." components and repeated "/" included). Nothing is read from the disk beyond the
// paths' own checks.
Result<SealOptions> read_seal_options(std::span<const std::string> arguments);

// `wineExecutable` of the bundle's launcher.json (at most 64 KiB, a JSON object): "Нет Wine в
// конфигурации" when it is no object or has no such string; read and JSON errors stand.
Result<std::string> read_bundle_wine_executable(const std::filesystem::path& bundle);

// Every file of the bundle, sorted by path in byte order, each with its size and SHA-256 and
// `preserve` false. Walked through folder handles opened beneath the bundle: a link met anywhere
// is refused ("Ссылки и junction не поддерживаются"), as is anything that is neither a folder
// nor a plain file (a FIFO, a socket, a device). A path that is not UTF-8 fails with "Неверное
// имя файла", one that the relative-path rule refuses with that rule's error, and a 200,001st
// file with "Слишком много файлов"; each error names the entry. A file that is `key_file` itself
// (the same file under another name, a hard link) fails with "Закрытый ключ должен быть вне
// комплекта": the key is never listed, so never shipped.
Result<std::vector<BundleFile>> list_bundle_files(const std::filesystem::path& bundle,
                                                  const std::optional<platform::FileInfo>& key_file = std::nullopt);

// The manifest document as it is signed (format 1, no protected packets).
nlohmann::json runtime_manifest_value(std::string_view purpose, std::string_view version, std::string_view executable,
                                      const std::vector<BundleFile>& files);

// Reads the key file (at most 32 KiB, UTF-8, PEM PKCS#8 or PKCS#1: "Неверный ключ подписи"
// otherwise) and requires it to be the private half of `release_key_pem` with a modulus of at
// least 3072 bits ("Ключ не соответствует закреплённому ключу Tarnell"). The file's text is
// wiped from memory once it is decoded.
Result<RsaKey> read_sealing_key(const std::filesystem::path& key_file, std::string_view release_key_pem);

// What checks a sealed folder against its runtime-manifest.json the way the launcher does at run
// time. The signing tool sits below the bundle verification, so the program hands it in.
using SealedBundleCheck = std::function<Status(const std::filesystem::path& bundle, std::string_view release_key_pem,
                                               std::string_view purpose, std::string_view executable)>;

// The whole mode with `release_key_pem` as the key the launcher trusts: the options, the bundle's
// launcher.json, no manifest yet, the files, the contract, the key, the signed envelope (opened
// again before it is written), the new runtime-manifest.json (created, never replaced, flushed)
// and `check` on the sealed folder; then the success line on standard output. Nothing in the
// bundle is changed before the manifest is written; a manifest written half is removed again.
Status seal_runtime_bundle(std::span<const std::string> arguments, std::string_view release_key_pem,
                           const SealedBundleCheck& check);

}  // namespace tarnell::release
