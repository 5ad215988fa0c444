/*
 * Asks the master-account site about game accounts in three coroutines: one lists them, one reads
 * the last played character, one creates an account. In each, the inputs are checked first, then a
 * form goes out through call_master_account_text, and the answer is read into a private struct by
 * the JSON descriptions below. A second pass checks the values themselves before they reach the
 * caller's type. The coroutines share no state: each keeps its own copy of the session and wipes
 * it when it ends.
 */
#include "account/game_accounts.hpp"

#include <set>
#include <utility>

#include "account/account_reply.hpp"
#include "support/base64.hpp"
#include "support/hex.hpp"
#include "support/secret.hpp"

namespace tarnell::account {

namespace {

// Class names by language; unlike a plain map, a language named twice is refused.
struct ClassNames {
  std::map<std::string, std::string> names;
};

// Holds what the site sent, with nothing but the JSON types settled; character_ok must accept it
// before a field is handed on.
struct CharacterWire {
  std::string login;
  std::string name;
  std::uint16_t level = 0;
  ClassNames classNames;
  std::optional<std::string> portrait;
  std::optional<std::string> portraitCrop;
};

// An empty `character` is a normal answer, meaning no character, and not an error.
struct CharacterAnswer {
  std::optional<CharacterWire> character;
};

// `delegated` stays a raw JSON value because fetch_game_accounts picks its usable entries by hand,
// skipping the others without failing the whole list.
struct AccountsAnswer {
  std::vector<std::string> accounts;
  StrictValue delegated;
  Loose<std::string> last_account;
};

struct CreatedAnswer {
  Loose<std::string> login;
};

}  // namespace

}  // namespace tarnell::account

namespace tarnell::json {

// This and the descriptions below must stand before the functions that read these types: a
// template specialization has to be declared before its first use.
template <>
struct Bind<account::ClassNames> {
  static constexpr std::string_view expected = "a map";
  static Status read(Reader& r, account::ClassNames& out) {
    TARNELL_TRY(r.begin_object(expected));
    out.names.clear();
    std::string_view key;
    while (TARNELL_TRY(r.next_key(key))) {
      std::string name(key);
      // Checked before the colon and the value are read, while the reader can still report the
      // error at the repeated key. For {"en":"A","en":"B"} reading stops at the second "en".
      if (out.names.contains(name)) return fail(r.error_at_key("duplicate field `" + name + "`"));
      TARNELL_TRY(r.colon());
      std::string text;
      TARNELL_TRY(r.read_string(text));
      out.names.emplace(std::move(name), std::move(text));
    }
    return {};
  }
};

// The portrait members are optional, so a character without a picture still reads; a missing
// login, name, level or class map fails the answer.
template <>
struct Record<account::CharacterWire> {
  using T = account::CharacterWire;
  static constexpr std::string_view name = "LastCharacter";
  static constexpr auto members =
      std::tuple{json::required("login", &T::login),     json::required("name", &T::name),
                 json::required("level", &T::level),     json::required("classNames", &T::classNames),
                 json::member("portrait", &T::portrait), json::member("portraitCrop", &T::portraitCrop)};
};

template <>
struct Record<account::CharacterAnswer> {
  static constexpr std::string_view name = "CharacterAnswer";
  static constexpr auto members = std::tuple{json::member("character", &account::CharacterAnswer::character)};
};

template <>
struct Record<account::AccountsAnswer> {
  using T = account::AccountsAnswer;
  static constexpr std::string_view name = "GameAccounts";
  static constexpr auto members =
      std::tuple{json::required("accounts", &T::accounts), json::member("delegated", &T::delegated),
                 json::member("last_account", &T::last_account)};
};

template <>
struct Record<account::CreatedAnswer> {
  static constexpr std::string_view name = "CreatedAccount";
  static constexpr auto members = std::tuple{json::member("login", &account::CreatedAnswer::login)};
};

}  // namespace tarnell::json

namespace tarnell::account {

namespace {

constexpr std::size_t kMaxCharacterText = 512;
constexpr std::string_view kPngSignature{"\x89PNG\r\n\x1a\n", 8};

// Counts bytes, not letters: a Cyrillic letter takes two bytes in UTF-8, so 512 bytes hold at most
// 256 of them.
bool text_length_ok(std::string_view text) { return !text.empty() && text.size() <= kMaxCharacterText; }

bool character_ok(const CharacterWire& c, std::string_view login) {
  if (c.login != login || !text_length_ok(c.name) || c.level < 1 || c.level > 127) return false;
  // Exactly three entries, together with the three lookups below, means en, ru and uk and nothing
  // else: a map of en, ru, uk and de fails here, one of en, ru and de fails at uk.
  if (c.classNames.names.size() != 3) return false;
  for (const char* language : {"en", "ru", "uk"}) {
    auto it = c.classNames.names.find(language);
    if (it == c.classNames.names.end() || !text_length_ok(it->second)) return false;
  }
  return true;
}

// The portrait as a data: address, or none when anything about it is wrong.
Task<std::optional<std::string>> fetch_portrait(const AccountClient& client, const CancellationToken& cancel,
                                                std::string path) {
  // The path comes from the answer, so its shape is checked before it is resolved, and the origin
  // of the resolved address once more before the request. The session is not a parameter here, so
  // the picture request cannot carry it.
  if (!is_portrait_path(path)) co_return std::nullopt;
  auto address = client.site.resolve(path);
  if (!address || !address->same_origin(client.site)) co_return std::nullopt;
  core::RequestOptions options;
  options.time_limit = kPortraitTimeLimit;
  const std::optional<core::Form> no_form;
  auto reply = co_await core::send_api_request(client.api, address->href(), no_form, kPortraitCap, std::nullopt, cancel,
                                               options);
  // A failed request, a status outside 200 to 299 and a body that is not a PNG all end alike, as
  // no portrait; the caller is not told which it was.
  if (!reply || reply->status < 200 || reply->status > 299 || !is_png(reply->body)) co_return std::nullopt;
  co_return "data:image/png;base64," + base64_encode(reply->body);
}

}  // namespace

// Capitals are refused, not folded to lower case: "hero1" passes, "Hero1" does not.
bool is_game_login(std::string_view login) {
  if (login.size() < 4 || login.size() > 16) return false;
  for (char c : login)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

bool is_game_password(std::string_view password) {
  if (password.size() < 6 || password.size() > 16) return false;
  // The range leaves out the space, control characters and every byte of a non-ASCII letter. Such
  // bytes fail whether `char` is signed (below '!') or unsigned (above '~').
  for (char c : password)
    if (c < '!' || c > '~') return false;
  return true;
}

bool is_portrait_path(std::string_view path) {
  if (!path.starts_with('/')) return false;
  const std::string_view rest = path.substr(1);
  if (rest.size() < 4 || rest.size() > 256 || !rest.ends_with(".png")) return false;
  // "%" is not in the alphabet, so a dot segment cannot hide behind an escape such as "%2e%2e";
  // "?" and "#" are out too.
  for (char c : rest) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '/';
    if (!ok) return false;
  }
  // Walks the segments between slashes. "/a/b.png" gives "a" and "b.png" and passes; "/a/../b.png"
  // stops at "..". "//host/x.png" stops at its empty first segment, which matters because an
  // address starting with "//" names another host when resolved.
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = rest.find('/', start);
    const std::string_view segment = rest.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool is_png(std::string_view bytes) { return bytes.starts_with(kPngSignature); }

Task<Result<GameAccounts>> fetch_game_accounts(const AccountClient& client, const CancellationToken& cancel,
                                               std::string_view session_view, std::uint16_t server,
                                               std::optional<std::string_view> last_login) {
  std::string session(session_view);
  // Declared after `session`, so it is destroyed first and wipes a string that still exists, on
  // every way out of the coroutine. `bearer` below is only a view of that string, so `session`
  // must stay unchanged until the call is over.
  ScopedWipe wipe_session{session};
  if (server >= kServerLimit) co_return fail(std::string(kBadServer));
  std::optional<core::Form> form = core::Form{{"server", std::to_string(server)}};
  if (last_login) {
    if (!is_game_login(*last_login)) co_return fail(std::string(kBadGameAccount));
    form->emplace("last_account", std::string(*last_login));
  }
  const std::optional<std::string_view> bearer = session;
  auto body = co_await call_master_account_text(client, cancel, "gameaccounts", bearer, form);
  if (!body) co_return fail(std::move(body).error());
  auto answer = read_account_answer<AccountsAnswer>(*body);
  if (!answer) co_return fail(std::move(answer).error());

  GameAccounts result;
  if (answer->accounts.size() > kMaxGameAccounts) co_return fail(std::string(kBadGameAccountList));
  // Holds views into `answer->accounts`, which must not be changed or moved while the set is in
  // use.
  std::set<std::string_view> seen;
  // `insert(...).second` is false for a login already in the set, so one bad or repeated login
  // refuses the whole list.
  for (const auto& login : answer->accounts)
    if (!is_game_login(login) || !seen.insert(login).second) co_return fail(std::string(kBadGameAccountList));
  const auto& delegated = answer->delegated.value;
  if (delegated.is_object()) {
    for (const auto& [login, grant] : delegated.items()) {
      // Delegations only add to the list: an entry for a login not in `accounts`, or one without a
      // string `character`, is skipped and the rest are kept.
      if (!seen.contains(login) || !grant.is_object()) continue;
      auto character = grant.find("character");
      if (character == grant.end() || !character->is_string()) continue;
      result.delegated.emplace(login, character->get<std::string>());
    }
  }
  // Set by the member's presence alone. If the answer names a login that is not in the list, this
  // is true while `result.last_account` stays empty.
  result.last_account_given = answer->last_account.present;
  if (answer->last_account.value && seen.contains(*answer->last_account.value))
    result.last_account = *answer->last_account.value;
  // Moved last, after the final lookup in `seen`.
  result.accounts = std::move(answer->accounts);
  co_return result;
}

Task<Result<std::optional<LastCharacter>>> fetch_last_character(const AccountClient& client_ref,
                                                                const CancellationToken& cancel_ref,
                                                                std::string_view session_view, std::uint16_t server,
                                                                std::string_view login_view) {
  // Both are used again after the call, for the portrait: copies that live as long as this does.
  const AccountClient client = client_ref;
  const CancellationToken cancel = cancel_ref;
  std::string session(session_view);
  ScopedWipe wipe_session{session};
  const std::string login(login_view);
  if (server >= kServerLimit || !is_game_login(login)) co_return fail(std::string(kBadGameAccount));
  const std::optional<core::Form> form = core::Form{{"server", std::to_string(server)}, {"login", login}};
  const std::optional<std::string_view> bearer = session;
  auto body = co_await call_master_account_text(client, cancel, "lastcharacter", bearer, form);
  if (!body) co_return fail(std::move(body).error());
  // An answer that is not a JSON object counts as no character, whereas create_game_account treats
  // the same case as an error.
  if (!answer_is_object(*body)) co_return std::optional<LastCharacter>();
  auto answer = read_account_answer<CharacterAnswer>(*body);
  if (!answer) co_return fail(std::move(answer).error());
  if (!answer->character) co_return std::optional<LastCharacter>();
  CharacterWire& wire = *answer->character;
  // Must come before the moves below and before the portrait request, so a refused character costs
  // no second request.
  if (!character_ok(wire, login)) co_return fail(std::string(kBadCharacterAnswer));

  LastCharacter character;
  character.login = std::move(wire.login);
  character.name = std::move(wire.name);
  character.level = wire.level;
  character.classNames = std::move(wire.classNames.names);
  character.portraitCrop = std::move(wire.portraitCrop);
  // Fetched last and never fatal: on failure `portrait` is empty and the character is returned
  // without it.
  if (wire.portrait) character.portrait = co_await fetch_portrait(client, cancel, std::move(*wire.portrait));
  co_return std::optional<LastCharacter>(std::move(character));
}

Task<Result<std::string>> create_game_account(const AccountClient& client, const CancellationToken& cancel,
                                              std::string_view session_view, std::uint16_t server,
                                              std::string_view login, std::string_view password,
                                              std::string_view confirmation, std::string_view operation) {
  std::string session(session_view);
  ScopedWipe wipe_session{session};
  // Everything is checked before anything is sent; the confirmation byte for byte.
  if (server >= kServerLimit || !is_game_login(login) || !is_game_password(password) || confirmation != password ||
      !is_lower_hex(operation, 32))
    co_return fail(std::string(kInvalidGameAccount));
  // Kept apart from the form, whose values are overwritten after the call, because the answer's
  // login is compared with it.
  const std::string requested(login);
  std::optional<core::Form> form = core::Form{{"server", std::to_string(server)},
                                              {"login", requested},
                                              {"password", std::string(password)},
                                              {"password_confirmation", std::string(confirmation)},
                                              {"operation", std::string(operation)}};
  const std::optional<std::string_view> bearer = session;
  auto body = co_await call_master_account_text(client, cancel, "createaccount", bearer, form);
  // Runs before the result is looked at, so the password and its confirmation are wiped after a
  // failed call as well.
  for (auto& [name, value] : *form) wipe_memory(value.data(), value.size());
  if (!body) co_return fail(std::move(body).error());
  if (!answer_is_object(*body)) co_return fail(std::string(kBadCreationAnswer));
  auto answer = read_account_answer<CreatedAnswer>(*body);
  if (!answer) co_return fail(std::move(answer).error());
  // The site must repeat the login exactly: for "hero1", an answer with "hero2" or with no usable
  // login fails. By then the request has been answered, so this error does not prove that no
  // account was created.
  if (!answer->login.value || *answer->login.value != requested) co_return fail(std::string(kBadCreationAnswer));
  co_return requested;
}

}  // namespace tarnell::account
