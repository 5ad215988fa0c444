#pragma once
// Two small files of streaming in the data folder: the protected stream tokens of the games this
// launcher started, and the plain record of the stream host it started and the game it streams.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace tarnell::streaming {

inline constexpr std::string_view kStreamTokensFile = "zep-stream-tokens.bin";
inline constexpr std::string_view kHostAttachmentFile = "zep-stream-host.json";
inline constexpr std::uint64_t kStreamTokensCap = 65'536;
inline constexpr std::uint64_t kHostAttachmentCap = 4'096;
inline constexpr std::string_view kBadHostPids = "Неверные PID хоста";

// Game process id to its stream token (64 lowercase hex). The tokens are wiped when the store
// is released.
class StreamTokenStore {
 public:
  StreamTokenStore() = default;
  StreamTokenStore(const StreamTokenStore&) = default;
  StreamTokenStore(StreamTokenStore&&) noexcept = default;
  StreamTokenStore& operator=(const StreamTokenStore& other);
  StreamTokenStore& operator=(StreamTokenStore&& other) noexcept;
  ~StreamTokenStore() { clear(); }

  // Puts the token of a game; a token held before for that pid is wiped.
  void put(std::uint32_t pid, std::string token);
  // Takes a game's entry out (its token is wiped).
  void erase(std::uint32_t pid);
  std::optional<std::string> get(std::uint32_t pid) const;
  void clear();
  bool empty() const { return tokens_.empty(); }
  std::size_t size() const { return tokens_.size(); }
  const std::map<std::uint32_t, std::string>& entries() const { return tokens_; }

 private:
  std::map<std::uint32_t, std::string> tokens_;
};

// The store of the data folder; empty when the file is absent or anything about it is wrong.
StreamTokenStore read_stream_tokens(const std::filesystem::path& data_folder);
// Writes the valid entries protected; an empty store deletes the file instead.
Status write_stream_tokens(const std::filesystem::path& data_folder, const StreamTokenStore& store);

struct HostAttachment {
  std::uint32_t hostPid = 0;
  std::uint32_t gamePid = 0;
  friend bool operator==(const HostAttachment&, const HostAttachment&) = default;
};

std::optional<HostAttachment> read_host_attachment(const std::filesystem::path& data_folder);
Status write_host_attachment(const std::filesystem::path& data_folder, std::uint32_t host_pid, std::uint32_t game_pid);
void remove_host_attachment(const std::filesystem::path& data_folder);

}  // namespace tarnell::streaming
