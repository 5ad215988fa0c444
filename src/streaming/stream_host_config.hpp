#pragma once
// The one configuration line that starts the stream host: the coordinator, the host credential,
// the game and its stream token, and the keys of the approved phones, in a fixed member order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process.hpp"
#include "streaming/stream_coordinator.hpp"
#include "support/error.hpp"

namespace tarnell::streaming {

inline constexpr std::string_view kGameNotRunning = "Игра не запущена";
inline constexpr std::string_view kPairAgain = "Привяжите телефон заново через QR-код";
inline constexpr std::string_view kBadStreamToken = "Неверный ключ игровой сессии трансляции";
inline constexpr std::string_view kRestartGame = "Перезапустите игру из лаунчера для включения трансляции";
inline constexpr std::string_view kNoConfigChannel = "Нет канала конфигурации";
inline constexpr std::string_view kBadPathText = "Путь к игре не в кодировке UTF-8";
// What the stream host reads before the line end.
inline constexpr std::size_t kHostConfigLimit = 16'384;
inline constexpr std::string_view kHostConfigTooLarge = "Конфигурация трансляции слишком большая";

// A line of secrets: wiped when released.
class HostConfigLine {
 public:
  explicit HostConfigLine(std::string text) : text_(std::move(text)) {}
  HostConfigLine(const HostConfigLine&) = delete;
  HostConfigLine& operator=(const HostConfigLine&) = delete;
  HostConfigLine(HostConfigLine&& other) noexcept : text_(std::move(other.text_)) {}
  HostConfigLine& operator=(HostConfigLine&&) = delete;
  ~HostConfigLine() { wipe_whole(text_); }
  std::string_view text() const { return text_; }

 private:
  std::string text_;
};

// {"service","hostId","token","pid","executable","streamToken","pairedDeviceKeys"} in that
// order, compact, without a line end; refused in a fixed order when something is missing. For a
// game under the Windows runtime `executable` is the runtime's loader, the image of the game's
// process, and `wine_program` the Windows program it runs, written as "wineProgram" after it.
Result<HostConfigLine> write_host_config(const StreamContext& context, std::uint32_t pid, std::string_view executable,
                                         std::string_view stream_token, std::string_view wine_program = {});

// The chosen window's stream token, or "Перезапустите игру из лаунчера для включения трансляции".
Result<std::string> require_game_stream_token(std::optional<std::string> token);

// The started host's standard input, or "Нет канала конфигурации".
template <class Pipe>
Result<Pipe> require_config_channel(std::optional<Pipe> pipe) {
  if (!pipe) return fail(std::string(kNoConfigChannel));
  return std::move(*pipe);
}

// Hands the line to the started host: the line, one line feed, then its standard input is
// closed so that the host sees the end of input. "Нет канала конфигурации" when the host was
// started without a pipe.
Status send_host_config(platform::PipeEnd& host_stdin, const HostConfigLine& line);

}  // namespace tarnell::streaming
