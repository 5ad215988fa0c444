#pragma once
// The protected-client contract of a release: which built-in profile the client is, the files its
// loader depends on with their pinned digests, and the container of its packets. Part of manifest
// validation; a release that breaks it is refused before anything is downloaded.

#include <array>
#include <cstdint>
#include <string_view>

#include "release/release_manifest.hpp"
#include "support/error.hpp"

namespace tarnell::release {

struct PinnedFile {
  std::string_view name;    // inside the profile's system folder
  std::string_view sha256;  // 64 lowercase hex
};

struct ProtectedProfile {
  std::string_view name;           // the `profile` of the contract
  std::string_view system_folder;  // client-relative
  std::array<PinnedFile, 4> pinned;
};

// The two built-in profiles, "tarnell606" (folder "system") and "tarnell591" ("system-tarnell").
const std::array<ProtectedProfile, 2>& protected_profiles();
// The profile of that exact name, or null.
const ProtectedProfile* find_protected_profile(std::string_view name);

inline constexpr std::uint32_t kZepsys05 = 5;
inline constexpr std::size_t kMaxPackets = 50'000;
inline constexpr std::size_t kMaxPacketsFrom4 = 51'537;  // container format 4 and above
inline constexpr std::uint64_t kMinContainerIndexBytes = 112;
inline constexpr std::uint64_t kMaxContainerIndexBytes = 3'145'840;
inline constexpr std::uint64_t kMinPacketBytes = 48;
inline constexpr std::uint64_t kMaxPacketBytes = 131'120;

// Checks the contract against the manifest, in this order: the profile ("Неизвестный защищённый
// профиль"); formats, release, container, loader path and an integrity section ("Неверный
// контракт защищённого клиента"); for ZEPSYS05 a localization and exactly the packet folder
// "<container>.blocks" ("ZEPSYS05: нет языкового состава/пакетов"); the eight required static
// files ("Отсутствует обязательный статический файл <path>"); the packets and their files; no
// open protected file in the system folder ("Открытый защищаемый файл").
Status validate_protected_client(const Manifest& manifest, const Protected& contract);

}  // namespace tarnell::release
