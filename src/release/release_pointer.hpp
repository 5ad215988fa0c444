#pragma once
// The client release pointer `latest.json`: the small signed document naming the current game
// client release, its notes and the term of its publication.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "support/error.hpp"
#include "support/rfc3339.hpp"

namespace tarnell::release {

inline constexpr std::uint32_t kPointerFormat = 2;
inline constexpr std::string_view kClientPurpose = "tarnell-client";
// Longest publication term (93 days) and how far `created` may lie ahead of the clock.
inline constexpr std::int64_t kMaxPublicationTermSeconds = 8'035'200;
inline constexpr std::int64_t kClockSkewSeconds = 600;

// Release notes: language code to lines, ordered by language code.
using ReleaseNotes = std::map<std::string, std::vector<std::string>>;

struct Pointer {
  std::uint32_t format = 0;
  std::string version;         // release id
  std::string manifest;        // "releases/<manifestSha256>.json"
  std::string manifestSha256;  // of the manifest's envelope text
  std::uint64_t totalSize = 0;
  std::uint64_t packedSize = 0;
  std::string created;  // RFC 3339
  std::uint64_t sequence = 0;
  std::optional<std::string> expires;  // RFC 3339
  std::optional<std::string> purpose;
  ReleaseNotes notes;

  friend bool operator==(const Pointer&, const Pointer&) = default;
};

// Reads the document text (the whole of it, white space after it aside). Unknown keys are
// skipped; a key twice (a language inside `notes` aside, where the later one wins), a missing
// required key or a wrong type fails with the JSON reader's error. An array of 7 to 11 members
// in declaration order is read as well.
Result<Pointer> read_pointer(std::string_view text);

// Opens a signed `latest.json` (envelope cap 64 MiB) with the release key and reads it.
Result<Pointer> open_signed_pointer(std::string_view envelope_text, std::string_view key_pem);

// The pointer as a JSON object of its eleven members (`expires` and `purpose` null when absent).
nlohmann::json write_pointer_json(const Pointer& pointer);

// 1 to 40 bytes: an ASCII letter or digit first, then letters, digits, ".", "-", "+", "_".
bool is_valid_release_id(std::string_view id);

// At most 8 languages among "en", "uk", "ru"; at most 40 lines each, each at most 300 UTF-16
// code units. Fails with "Некорректное описание выпуска".
Status validate_release_notes(const ReleaseNotes& notes);

// The shape of a pointer: `created` a date-time (the time parser's error), then format, id,
// digest, manifest path and sizes ("Некорректный указатель выпуска"), then the notes.
Status validate_pointer(const Pointer& pointer);

// The pointer's publication term: valid shape, an `expires` ("Указатель клиента требует
// обновления на сервере" when absent), sequence 1 to 2^63 - 1, purpose "tarnell-client", a term
// of more than 0 and at most 93 days, `created` at most 10 minutes ahead of `now`
// ("Указатель клиента имеет неверный срок публикации"). Returns the expiry.
Result<UtcTime> check_publication_term(const Pointer& pointer, UtcTime now);
Result<UtcTime> check_publication_term(const Pointer& pointer);

// The term holds and the expiry lies strictly after `now`; else the error "Срок публикации
// клиента истёк" with the code "PublicationExpired" (see is_publication_expired).
Status check_pointer_not_expired(const Pointer& pointer, UtcTime now);
Status check_pointer_not_expired(const Pointer& pointer);

Error publication_expired_error();
bool is_publication_expired(const Error& error);

// The folder address of each release source (each the https address of a `latest.json`, no
// query), in order; the first bad source ends the list with its error ("Некорректный закрытый
// канал клиента" for a query or another file name).
Result<std::vector<std::string>> next_client_release_base(std::span<const std::string> sources);

}  // namespace tarnell::release
