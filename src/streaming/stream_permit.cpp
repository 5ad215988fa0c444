// The stream registration permit of the master-account site.

#include "streaming/stream_permit.hpp"
#include "streaming/stream_errors.hpp"

#include "streaming/stream_credential.hpp"

namespace tarnell::streaming {

// Obtains the permit that lets this PC register as a stream host. The account is checked and
// turned into a form before the supplied call is awaited, so a bad account never reaches it. The
// permit is then moved out of the JSON answer into a SecretText, which wipes its text on
// destruction and before taking another. The first failing step ends the request with its own
// error.
SecretText& SecretText::operator=(SecretText&& other) noexcept {
  if (this != &other) {
    wipe_whole(text_);
    text_ = std::move(other.text_);
  }
  return *this;
}

SecretText::~SecretText() { wipe_whole(text_); }

Result<core::Form> stream_permit_form(std::uint16_t server, std::string_view login) {
  if (server > 9999 || login.size() < 4 || login.size() > 16)
    return fail(stream_error(kBadGameAccount, StreamFailure::Identity));
  for (char c : login)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')))
      return fail(stream_error(kBadGameAccount, StreamFailure::Identity));
  return core::Form{{"server", std::to_string(server)}, {"login", std::string(login)}};
}

Result<SecretText> read_stream_permit(json::Value& answer) {
  if (!answer.is_object()) return fail(stream_error(kNoPermit, StreamFailure::Identity));
  auto it = answer.find("permit");
  if (it == answer.end() || !it->is_string()) return fail(stream_error(kNoPermit, StreamFailure::Identity));
  std::string permit = std::move(it->get_ref<std::string&>());
  bool ok = permit.size() <= kMaxPermitLength;
  for (char c : permit)
    if (!(c == '.' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) ok = false;
  if (!ok) {
    // The refused text is not yet in a SecretText, so nothing else would wipe it.
    wipe_whole(permit);
    return fail(stream_error(kBadPermit, StreamFailure::Identity));
  }
  return SecretText(std::move(permit));
}

Task<Result<SecretText>> request_stream_permit(MasterAccountCall call, const CancellationToken& cancel_ref,
                                               std::uint16_t server, std::string login) {
  // The task keeps its own token, sharing the caller's state, because the reference may end while
  // the call is suspended. The copy is made when the body first runs, so the reference must last
  // until then.
  CancellationToken cancel = cancel_ref;
  auto form = stream_permit_form(server, login);
  if (!form) co_return fail(std::move(form).error());
  auto answer = co_await call(kPermitAction, std::move(*form), cancel);
  if (!answer) co_return fail(std::move(answer).error());
  co_return read_stream_permit(*answer);
}

}  // namespace tarnell::streaming
