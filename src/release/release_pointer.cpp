/*
 * Opens, writes and checks the pointer that leads a client to a release manifest. The checks build
 * on each other: validate_pointer covers the form, check_publication_term runs it first and then
 * judges the dates, sequence and purpose, and check_pointer_not_expired finally compares the end
 * of the term with the clock. Opening runs none of them, so a caller must choose the check it
 * needs.
 */
#include "release/release_pointer.hpp"

#include <nlohmann/json.hpp>

#include <memory>

#include "core/net.hpp"
#include "release/release_envelope.hpp"
#include "support/hex.hpp"
#include "support/unicode.hpp"

namespace tarnell::release {
namespace {

constexpr std::uint64_t kBelow2To63 = std::uint64_t{1} << 63;

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::unexpected<Error> bad_pointer() { return fail("Некорректный указатель выпуска"); }
std::unexpected<Error> bad_term() { return fail("Указатель клиента имеет неверный срок публикации"); }

}  // namespace

Result<Pointer> open_signed_pointer(std::string_view envelope_text, std::string_view key_pem) {
  return open_signed_document(envelope_text, key_pem, kPointerDocument, read_pointer);
}

// An absent expiry or purpose is written as null, so both keys are present in the output.
nlohmann::json write_pointer_json(const Pointer& p) {
  nlohmann::json notes = nlohmann::json::object();
  for (const auto& [language, lines] : p.notes) notes[language] = lines;
  return nlohmann::json{
      {"format", p.format},
      {"version", p.version},
      {"manifest", p.manifest},
      {"manifestSha256", p.manifestSha256},
      {"totalSize", p.totalSize},
      {"packedSize", p.packedSize},
      {"created", p.created},
      {"sequence", p.sequence},
      {"expires", p.expires ? nlohmann::json(*p.expires) : nlohmann::json(nullptr)},
      {"purpose", p.purpose ? nlohmann::json(*p.purpose) : nlohmann::json(nullptr)},
      {"notes", std::move(notes)},
  };
}

// The first character must be a letter or digit: "1.2.0-rc+1" passes, while "..", "-1" and an
// empty id fail.
bool is_valid_release_id(std::string_view id) {
  if (id.empty() || id.size() > 40 || !is_ascii_alnum(id[0])) return false;
  for (char c : id.substr(1))
    if (!is_ascii_alnum(c) && c != '.' && c != '-' && c != '+' && c != '_') return false;
  return true;
}

Status validate_release_notes(const ReleaseNotes& notes) {
  const auto bad = [] { return fail("Некорректное описание выпуска"); };
  if (notes.size() > 8) return bad();
  for (const auto& [language, lines] : notes) {
    if (language != "en" && language != "uk" && language != "ru") return bad();
    if (lines.size() > 40) return bad();
    for (const auto& line : lines) {
      // The limit counts UTF-16 units, so a character outside the basic plane takes two and 150 of
      // them fill a line. Text without a UTF-16 length is refused.
      auto length = utf16_length(line);
      if (!length || *length > 300) return bad();
    }
  }
  return {};
}

Status validate_pointer(const Pointer& p) {
  TARNELL_TRY(parse_rfc3339(p.created));
  // The manifest path must be the one built from the digest, so the two fields cannot name
  // different documents.
  if (p.format != kPointerFormat || !is_valid_release_id(p.version) || !is_lower_hex(p.manifestSha256, 64) ||
      p.manifest != "releases/" + p.manifestSha256 + ".json" || p.totalSize >= kBelow2To63 ||
      p.packedSize >= kBelow2To63)
    return bad_pointer();
  return validate_release_notes(p.notes);
}

// Returns the end of the term without comparing it with `now`; an expired pointer still succeeds
// here.
Result<UtcTime> check_publication_term(const Pointer& p, UtcTime now) {
  TARNELL_TRY(validate_pointer(p));
  const UtcTime created = TARNELL_TRY(parse_rfc3339(p.created));
  // validate_pointer accepts a pointer without an expiry, so its absence is caught here, before
  // the value is read.
  if (!p.expires) return fail("Указатель клиента требует обновления на сервере");
  const UtcTime expires = TARNELL_TRY(parse_rfc3339(*p.expires));
  if (p.sequence < 1 || p.sequence >= kBelow2To63) return bad_term();
  if (!p.purpose || *p.purpose != kClientPurpose) return bad_term();
  if (!(expires > created)) return bad_term();
  // A term of exactly the maximum length passes.
  if (expires > created.plus_seconds(kMaxPublicationTermSeconds)) return bad_term();
  // A creation time slightly ahead of the local clock is tolerated, up to and including
  // kClockSkewSeconds.
  if (created > now.plus_seconds(kClockSkewSeconds)) return bad_term();
  return expires;
}

Result<UtcTime> check_publication_term(const Pointer& p) { return check_publication_term(p, utc_now()); }

Status check_pointer_not_expired(const Pointer& p, UtcTime now) {
  const UtcTime expires = TARNELL_TRY(check_publication_term(p, now));
  // A pointer whose expiry equals `now` already counts as expired. This error carries the code
  // that is_publication_expired looks for; the term errors above do not.
  if (!(expires > now)) return fail(publication_expired_error());
  return {};
}

Status check_pointer_not_expired(const Pointer& p) {
  const UtcTime now = utc_now();
  return check_pointer_not_expired(p, now);
}

Error publication_expired_error() { return Error("Срок публикации клиента истёк", "PublicationExpired"); }

bool is_publication_expired(const Error& error) { return error.has_code("PublicationExpired"); }

// Results keep the order of the sources, and the first unacceptable source fails the whole call.
// An empty list gives an empty result.
Result<std::vector<std::string>> next_client_release_base(std::span<const std::string> sources) {
  std::vector<std::string> out;
  for (const std::string& source : sources) {
    auto url = TARNELL_TRY(core::require_https_url(source));
    // Any "?" before the fragment is a query, an empty one included.
    const std::string_view before_fragment = std::string_view(source).substr(0, source.find('#'));
    const std::string_view tail = "/latest.json";
    if (url.query() || before_fragment.find('?') != std::string_view::npos || !url.path().ends_with(tail))
      return fail("Некорректный закрытый канал клиента");
    // Resolving "." drops the last path segment: /client/latest.json becomes /client/.
    auto folder = TARNELL_TRY(url.resolve("."));
    out.push_back(folder.href());
  }
  return out;
}

}  // namespace tarnell::release
