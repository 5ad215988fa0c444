/*
 * Decides which addresses may be fetched with a download permit and keeps one permit at hand for
 * them. permit_for first tests the address against the channel's sources with
 * address_within_source, then hands out the cached permit or asks the master account for a new
 * one, which read_download_permit checks before it is stored. An AsyncMutex guards the cache and
 * is held during the request, so callers that arrive meanwhile wait and can use the permit it
 * brings.
 */
#include "account/download_access.hpp"

#include "account/account_reply.hpp"
#include "support/secret.hpp"

namespace tarnell::account {

namespace {

struct PermitAnswer {
  Loose<std::uint64_t> expires_in;
  Loose<std::string> permit;
};

}  // namespace

}  // namespace tarnell::account

// This specialization must be declared before read_account_answer<PermitAnswer> is instantiated
// below, hence the namespace closed and reopened around it.
template <>
struct tarnell::json::Record<tarnell::account::PermitAnswer> {
  static constexpr std::string_view name = "DownloadPermit";
  static constexpr auto members = std::tuple{json::member("expires_in", &tarnell::account::PermitAnswer::expires_in),
                                             json::member("permit", &tarnell::account::PermitAnswer::permit)};
};

namespace tarnell::account {

bool is_valid_permit_text(std::string_view permit) {
  if (permit.size() < 64 || permit.size() > 512) return false;
  for (char c : permit) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path with its "%XY" escapes decoded; none for a broken escape or an escaped NUL. With
// `keep_separators` an escaped "/" or "\\" stays escaped (as "%2F", "%5C"), the way a server
// that does not split segments on them sees the path.
std::optional<std::string> percent_decoded(std::string_view path, bool keep_separators) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out += path[i];
      continue;
    }
    // Two more characters must follow: "%4" has size 2 and is refused, while "%41" has size 3 and
    // passes. Decoding is done once, so "%252e" becomes "%2e" and not a dot.
    if (i + 2 >= path.size()) return std::nullopt;
    const int high = hex_value(path[i + 1]);
    const int low = hex_value(path[i + 2]);
    if (high < 0 || low < 0 || (high == 0 && low == 0)) return std::nullopt;
    const char c = static_cast<char>(high * 16 + low);
    if (keep_separators && c == '/')
      out += "%2F";
    else if (keep_separators && c == '\\')
      out += "%5C";
    else
      out += c;
    i += 2;
  }
  return out;
}

// The path's prefix rule in one reading of the path.
bool within(std::string_view address_path, std::string_view source_path, bool keep_separators) {
  const auto address = percent_decoded(address_path, keep_separators);
  const auto source = percent_decoded(source_path, keep_separators);
  // Dot segments are removed after the decoding, so an escaped ".." is resolved before the
  // prefixes are compared. A broken escape on either side makes the test fail.
  return address && source && remove_dot_segments(*address).starts_with(remove_dot_segments(*source));
}

}  // namespace

std::string remove_dot_segments(std::string_view path) {
  // RFC 3986, section 5.2.4, on whole segments.
  std::string input(path);
  std::string output;
  // in is the part still to be read. "/a/b/../c" moves "/a" and "/b" to output; "/../c" then
  // becomes "/c" and output loses "/b", which gives "/a/c".
  std::string_view in = input;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      // Noted before the prefix is cut off, because nothing is left of a final "/..". It is
      // replaced by "/", so "/a/.." ends as "/".
      const bool last = in == "/..";
      in.remove_prefix(3);
      if (last) in = "/";
      const auto slash = output.rfind('/');
      // With no slash left the whole output goes, so surplus ".." segments stop at the root:
      // "/../x" gives "/x".
      output.erase(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // A segment is taken with its leading slash but without the next one. The search starts at 1
      // to step over the former, so at least one character is consumed and the loop ends.
      const std::size_t next = in.find('/', in.starts_with('/') ? 1 : 0);
      const std::size_t length = next == std::string_view::npos ? in.size() : next;
      output.append(in.substr(0, length));
      in.remove_prefix(length);
    }
  }
  return output;
}

bool address_within_source(const Url& address, const Url& source) {
  // Addresses without a host have no origin and never match.
  if (address.host().empty() || source.host().empty()) return false;
  if (address.scheme() != source.scheme() || address.host() != source.host() ||
      address.effective_port() != source.effective_port())
    return false;
  // The server may or may not split segments on an escaped "/" before it walks the path
  // ("%2e%2e" is ".." either way), so the path must stay inside the source's in both readings.
  return within(address.path(), source.path(), false) && within(address.path(), source.path(), true);
}

Result<DownloadPermit> read_download_permit(std::string_view answer, std::chrono::steady_clock::time_point now) {
  if (!answer_is_object(answer)) return fail(std::string(kBadPermitTerm));
  auto read = read_account_answer<PermitAnswer>(answer);
  if (!read) return fail(std::move(read).error());
  // Integers only: 60.0 is a number of JSON but not an integer.
  const auto& seconds = read->expires_in.value;
  // Both limits are inclusive. The test is made on the unsigned value, before the cast to a signed
  // type below.
  if (!seconds || *seconds < static_cast<std::uint64_t>(kMinPermitSeconds) ||
      *seconds > static_cast<std::uint64_t>(kMaxPermitSeconds))
    return fail(std::string(kBadPermitTerm));
  if (!read->permit.value || !is_valid_permit_text(*read->permit.value)) {
    if (read->permit.value) wipe_secret(*read->permit.value);
    return fail(std::string(kBadPermit));
  }
  // The permit counts as expired kPermitMarginSeconds before the site's own term ends, so that one
  // handed out from the cache still has some time left.
  return DownloadPermit{std::move(*read->permit.value),
                        now + std::chrono::seconds(static_cast<std::int64_t>(*seconds) - kPermitMarginSeconds)};
}

DownloadAccess::DownloadAccess(AccountClient client, std::string session, std::string channel, std::vector<Url> sources,
                               Clock clock)
    : client_(std::move(client)),
      session_(std::move(session)),
      channel_(std::move(channel)),
      sources_(std::move(sources)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      // The lock outlives any one runtime; a waiting task resumes on its own executor.
      cache_lock_(asio::system_executor()) {}

DownloadAccess::~DownloadAccess() {
  wipe_secret(session_);
  if (cache_) wipe_secret(cache_->permit);
}

Result<std::shared_ptr<DownloadAccess>> DownloadAccess::create(AccountClient client, std::string session,
                                                               std::string channel,
                                                               const std::vector<std::string>& sources, Clock clock) {
  std::vector<Url> parsed;
  parsed.reserve(sources.size());
  for (const auto& source : sources) {
    auto url = Url::parse(source);
    if (!url) {
      // No object will own the session after this return, so it is wiped here. One address that
      // does not parse refuses the whole list.
      wipe_secret(session);
      return fail(std::move(url).error());
    }
    parsed.push_back(std::move(*url));
  }
  return std::shared_ptr<DownloadAccess>(new DownloadAccess(std::move(client), std::move(session), std::move(channel),
                                                            std::move(parsed), std::move(clock)));
}

Task<Result<std::string>> DownloadAccess::permit_for(const Url& address_ref, const CancellationToken& stop_ref) {
  const Url address = address_ref;
  const CancellationToken stop = stop_ref;
  bool inside = false;
  // An empty source list leaves this false, so the request is refused without taking the lock or
  // asking the site.
  for (const auto& source : sources_) inside = inside || address_within_source(address, source);
  if (!inside) co_return fail(std::string(kOutsideClosedChannel));

  auto locked = co_await race(stop, cache_lock_.lock());
  if (!locked) co_return fail(std::move(locked).error());
  AsyncMutex::Guard guard = std::move(*locked);
  if (cache_ && clock_() < cache_->valid_until) co_return cache_->permit;

  const core::Form form{{"channel", channel_}};
  const std::optional<core::Form> body = form;
  // A view into session_, so this object must stay alive until the request has finished.
  const std::optional<std::string_view> session = session_;
  auto answer = co_await call_master_account_text(client_, stop, kDownloadPermitAction, session, body);
  if (!answer) co_return fail(std::move(answer).error());
  ScopedWipe wipe_answer{*answer};
  auto permit = read_download_permit(*answer, clock_());
  if (!permit) co_return fail(std::move(permit).error());
  // The old permit is wiped only after its successor has been read; a failed request leaves it in
  // the cache.
  if (cache_) wipe_secret(cache_->permit);
  cache_ = std::move(*permit);
  co_return cache_->permit;
}

}  // namespace tarnell::account
