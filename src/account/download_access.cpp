#include "account/download_access.hpp"

#include "support/secret.hpp"

namespace tarnell::account {

bool is_valid_permit_text(std::string_view permit) {
  if (permit.size() < 64 || permit.size() > 512) return false;
  for (char c : permit) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool address_within_source(const Url& address, const Url& source) {
  // Addresses without a host have no origin and never match.
  if (address.host().empty() || source.host().empty()) return false;
  if (address.scheme() != source.scheme() || address.host() != source.host() ||
      address.effective_port() != source.effective_port())
    return false;
  return address.path().starts_with(source.path());
}

Result<DownloadPermit> read_download_permit(const nlohmann::json& answer, std::chrono::steady_clock::time_point now) {
  const nlohmann::json* expires = nullptr;
  const nlohmann::json* permit = nullptr;
  if (answer.is_object()) {
    if (auto it = answer.find("expires_in"); it != answer.end()) expires = &*it;
    if (auto it = answer.find("permit"); it != answer.end()) permit = &*it;
  }
  // Integers only: 60.0 is a number of JSON but not an integer.
  std::optional<std::int64_t> seconds;
  if (expires && expires->is_number_unsigned()) {
    const auto v = expires->get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(kMaxPermitSeconds)) seconds = static_cast<std::int64_t>(v);
  } else if (expires && expires->is_number_integer()) {
    seconds = expires->get<std::int64_t>();
  }
  if (!seconds || *seconds < kMinPermitSeconds || *seconds > kMaxPermitSeconds) return fail(std::string(kBadPermitTerm));
  if (!permit || !permit->is_string() || !is_valid_permit_text(permit->get_ref<const std::string&>()))
    return fail(std::string(kBadPermit));
  return DownloadPermit{permit->get<std::string>(), now + std::chrono::seconds(*seconds - kPermitMarginSeconds)};
}

DownloadAccess::DownloadAccess(AccountClient client, std::string session, std::string channel, std::vector<Url> sources)
    : client_(std::move(client)),
      session_(std::move(session)),
      channel_(std::move(channel)),
      sources_(std::move(sources)),
      // The lock outlives any one runtime; a waiting task resumes on its own executor.
      cache_lock_(asio::system_executor()) {}

DownloadAccess::~DownloadAccess() {
  wipe_secret(session_);
  if (cache_) wipe_secret(cache_->permit);
}

Result<std::shared_ptr<DownloadAccess>> DownloadAccess::create(AccountClient client, std::string session,
                                                               std::string channel,
                                                               const std::vector<std::string>& sources) {
  std::vector<Url> parsed;
  parsed.reserve(sources.size());
  for (const auto& source : sources) {
    auto url = Url::parse(source);
    if (!url) {
      wipe_secret(session);
      return fail(std::move(url).error());
    }
    parsed.push_back(std::move(*url));
  }
  return std::shared_ptr<DownloadAccess>(
      new DownloadAccess(std::move(client), std::move(session), std::move(channel), std::move(parsed)));
}

Task<Result<std::string>> DownloadAccess::permit_for(const Url& address_ref, const CancellationToken& stop_ref) {
  const Url address = address_ref;
  const CancellationToken stop = stop_ref;
  bool inside = false;
  for (const auto& source : sources_) inside = inside || address_within_source(address, source);
  if (!inside) co_return fail(std::string(kOutsideClosedChannel));

  auto locked = co_await race(stop, cache_lock_.lock());
  if (!locked) co_return fail(std::move(locked).error());
  AsyncMutex::Guard guard = std::move(*locked);
  if (cache_ && std::chrono::steady_clock::now() < cache_->valid_until) co_return cache_->permit;

  const core::Form form{{"channel", channel_}};
  const std::optional<core::Form> body = form;
  const std::optional<std::string_view> session = session_;
  auto answer = co_await call_master_account(client_, stop, kDownloadPermitAction, session, body);
  if (!answer) co_return fail(std::move(answer).error());
  auto permit = read_download_permit(*answer, std::chrono::steady_clock::now());
  if (!permit) co_return fail(std::move(permit).error());
  if (cache_) wipe_secret(cache_->permit);
  cache_ = std::move(*permit);
  co_return cache_->permit;
}

}  // namespace tarnell::account
