// The stream-token store and the host attachment file.

#include "streaming/stream_files.hpp"

#include <charconv>
#include <limits>
#include <system_error>

#include "core/paths.hpp"
#include "platform/protected_storage.hpp"
#include "streaming/stream_credential.hpp"
#include "support/hex.hpp"
#include "support/json.hpp"
#include "support/json_writer.hpp"
#include "support/sha256.hpp"

namespace tarnell::streaming {
namespace {

// The entropy of the token store is the digest of this fixed label (27 ASCII characters).
constexpr std::string_view kTokensLabel = "tarnell-zep-stream-tokens-1";
// Editing the label changes the entropy, after which a stored token file no longer opens and reads
// as an empty store.
static_assert(kTokensLabel.size() == 27);

// The digest is computed on the first call and then shared. Unlike the credential's entropy, it
// does not depend on the coordinator address.
const Sha256Digest& tokens_entropy() {
  static const Sha256Digest digest = sha256(kTokensLabel);
  return digest;
}

// Reading and writing both apply this rule, and an entry that breaks it is dropped without failing
// the whole store.
bool valid_entry(std::uint32_t pid, const std::string& token) { return pid != 0 && is_lower_hex(token, 64); }

// A decimal member name that fits 32 bits, without sign or leading zeros beyond "0".
std::optional<std::uint32_t> parse_pid(std::string_view text) {
  // Ten digits are enough for 4294967295, and the limit keeps the 64-bit sum below from
  // overflowing, as it can reach 9999999999 at most.
  if (text.empty() || text.size() > 10) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) value = value * 10 + static_cast<std::uint64_t>(c - '0');
  // 4294967295 still passes, while 4294967296 is refused rather than wrapped to 0 by the cast.
  if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// Reads one flat object of pid names and token strings. A malformed member rejects the whole text,
// whereas a well-formed entry with an unusable value is left for read_stream_tokens to drop.
std::optional<StreamTokenStore> parse_tokens(std::string_view plain) {
  json::Reader r(plain);
  if (!r.begin_object()) return std::nullopt;
  StreamTokenStore store;
  for (;;) {
    std::string_view key;
    // There are three outcomes: an error, the end of the object, or a name placed in key.
    auto more = r.next_key(key);
    if (!more) return std::nullopt;
    if (!*more) break;
    auto pid = parse_pid(key);
    if (!pid || !r.colon()) return std::nullopt;
    std::string token;
    if (!r.read_string(token)) {
      // A failed read may already have stored part of a token.
      wipe_whole(token);
      return std::nullopt;
    }
    // When a pid occurs twice, the later token replaces the earlier one.
    store.put(*pid, std::move(token));
  }
  if (!r.finish()) return std::nullopt;
  return store;
}

}  // namespace

StreamTokenStore& StreamTokenStore::operator=(const StreamTokenStore& other) {
  if (this != &other) {
    // The map assignment may free or reuse the old strings as they are, so they are overwritten
    // first. The self check keeps this from emptying the source.
    clear();
    tokens_ = other.tokens_;
  }
  return *this;
}

StreamTokenStore& StreamTokenStore::operator=(StreamTokenStore&& other) noexcept {
  if (this != &other) {
    clear();
    tokens_ = std::move(other.tokens_);
  }
  return *this;
}

// A new pid starts with an empty slot, on which the wipe does no harm; for a known pid it destroys
// the old token before the move. Nothing is validated here.
void StreamTokenStore::put(std::uint32_t pid, std::string token) {
  auto& slot = tokens_[pid];
  wipe_whole(slot);
  slot = std::move(token);
}

void StreamTokenStore::erase(std::uint32_t pid) {
  auto it = tokens_.find(pid);
  if (it == tokens_.end()) return;
  wipe_whole(it->second);
  tokens_.erase(it);
}

// The caller receives its own copy of the token, which later wipes of the store do not reach.
std::optional<std::string> StreamTokenStore::get(std::uint32_t pid) const {
  auto it = tokens_.find(pid);
  if (it == tokens_.end()) return std::nullopt;
  return it->second;
}

// The map alone would release its strings without overwriting them.
void StreamTokenStore::clear() {
  for (auto& [pid, token] : tokens_) wipe_whole(token);
  tokens_.clear();
}

// Every failure, from a missing file to unreadable JSON, gives an empty store, so callers cannot
// tell these cases apart.
StreamTokenStore read_stream_tokens(const std::filesystem::path& data_folder) {
  auto path = core::safe_join(data_folder, kStreamTokensFile);
  if (!path) return {};
  auto blob = core::read_file_limited(*path, kStreamTokensCap);
  if (!blob) return {};
  auto opened = platform::unprotect_bytes(*blob, tokens_entropy());
  if (!opened) return {};
  std::string plain = std::move(*opened);
  auto parsed = parse_tokens(plain);
  wipe_whole(plain);
  if (!parsed) return {};
  StreamTokenStore kept;
  for (const auto& [pid, token] : parsed->entries())
    if (valid_entry(pid, token)) kept.put(pid, token);
  return kept;
}

Status write_stream_tokens(const std::filesystem::path& data_folder, const StreamTokenStore& store) {
  // An empty store is represented by having no file. The removal is best effort and success is
  // returned either way.
  if (store.empty()) {
    if (auto path = core::safe_join(data_folder, kStreamTokensFile)) {
      std::error_code ec;
      std::filesystem::remove(*path, ec);
    }
    return {};
  }
  std::string plain = "{";
  bool first = true;
  for (const auto& [pid, token] : store.entries()) {
    // Skipping comes before the comma is written, so a dropped entry leaves no stray separator. If
    // all entries are dropped, the file holds "{}".
    if (!valid_entry(pid, token)) continue;
    if (!first) plain += ',';
    first = false;
    // No escaping is needed, because the name is made of digits and the checked token of lowercase
    // hex, as in {"4120":"ab..."}.
    plain += '"';
    plain += std::to_string(pid);
    plain += "\":\"";
    plain += token;
    plain += '"';
  }
  plain += '}';
  auto blob = platform::protect_bytes(plain, tokens_entropy());
  wipe_whole(plain);
  if (!blob) return fail(Error::wrap(std::string(kProtectedStorageError), std::move(blob).error()));
  return core::write_file_atomically(data_folder, kStreamTokensFile, *blob);
}

}  // namespace tarnell::streaming

// The specialization has to stand before the parse and to_text calls below, which use it for the
// member names.
template <>
struct tarnell::json::Record<tarnell::streaming::HostAttachment> {
  static constexpr std::string_view name = "HostAttachment";
  static constexpr bool strict = false;
  static constexpr auto members = std::tuple{json::required("hostPid", &tarnell::streaming::HostAttachment::hostPid),
                                             json::required("gamePid", &tarnell::streaming::HostAttachment::gamePid)};
};

namespace tarnell::streaming {

std::optional<HostAttachment> read_host_attachment(const std::filesystem::path& data_folder) {
  auto path = core::safe_join(data_folder, kHostAttachmentFile);
  if (!path) return std::nullopt;
  auto text = core::read_file_limited(*path, kHostAttachmentCap);
  if (!text) return std::nullopt;
  auto attachment = json::parse<HostAttachment>(*text);
  // The parse result is tested first, since the pids can be read only from a successful parse. A
  // record with either pid 0 counts as no attachment, matching what write_host_attachment refuses.
  if (!attachment || attachment->hostPid == 0 || attachment->gamePid == 0) return std::nullopt;
  return *attachment;
}

Status write_host_attachment(const std::filesystem::path& data_folder, std::uint32_t host_pid, std::uint32_t game_pid) {
  // A host pid of 0 is refused as well: such a record could never name a host to stop.
  if (game_pid == 0 || host_pid == 0) return fail(std::string(kBadHostPids));
  // The host pid comes first in the initializer; both are plain 32-bit numbers, so the compiler
  // would not notice a swap.
  const std::string text = json::to_text(HostAttachment{host_pid, game_pid});
  return core::write_file_atomically(data_folder, kHostAttachmentFile, text);
}

void remove_host_attachment(const std::filesystem::path& data_folder) {
  auto path = core::safe_join(data_folder, kHostAttachmentFile);
  if (!path) return;
  std::error_code ec;
  std::filesystem::remove(*path, ec);
}

}  // namespace tarnell::streaming
