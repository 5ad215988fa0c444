#pragma once
// The player's decisions about phones: approve a waiting phone (its device key is derived and
// stored), reject it, or revoke a paired one; each ends with a refresh of the host state.

#include <string>
#include <string_view>

#include "streaming/stream_coordinator.hpp"
#include "support/async.hpp"

namespace tarnell::streaming {

enum class Decision { Reject, Approve, Revoke };

inline constexpr std::string_view kConnectFirst = "Сначала подключите устройство";
inline constexpr std::string_view kDeviceNotFound = "Устройство не найдено";
inline constexpr std::string_view kLinkExpired = "Срок действия ссылки истёк";
inline constexpr std::string_view kProofRefused = "Устройство не подтвердило защищённую ссылку";
inline constexpr std::string_view kBadPairingKey = "Неверный ключ Zep Stream";
inline constexpr std::string_view kDeviceLimit = "Достигнут лимит устройств Zep Stream";

// `device` is the id as the page sent it (empty when the page sent none).
Task<Status> decide_stream_device(StreamContext& context, const CancellationToken& cancel, std::string device,
                                  Decision decision);

}  // namespace tarnell::streaming
