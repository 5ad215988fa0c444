#pragma once
// The stream registration permit: the master-account action that allows this PC to register
// as a stream host for the selected game account.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/net.hpp"
#include "support/async.hpp"
#include "support/error.hpp"
#include "support/json.hpp"

namespace tarnell::streaming {

inline constexpr std::string_view kPermitAction = "streampermit";
inline constexpr std::string_view kBadGameAccount = "Неверный игровой аккаунт";
inline constexpr std::string_view kNoPermit = "Не получен допуск к регистрации Stream";
inline constexpr std::string_view kBadPermit = "Некорректный допуск к регистрации Stream";
inline constexpr std::size_t kMaxPermitLength = 256;

// The master-account call with the signed-in session: the action and its form, giving the
// accepted answer. The session controller binds it to the account client and the session.
using MasterAccountCall =
    std::function<Task<Result<json::Value>>(std::string_view action, core::Form form, const CancellationToken& cancel)>;

// A text that is wiped when it is released (the permit).
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string text) : text_(std::move(text)) {}
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) {}
  SecretText& operator=(SecretText&& other) noexcept;
  ~SecretText();
  std::string_view view() const { return text_; }

 private:
  std::string text_;
};

// The permit form: server 0..9999 and a login of 4 to 16 characters a-z, 0-9; else
// "Неверный игровой аккаунт".
Result<core::Form> stream_permit_form(std::uint16_t server, std::string_view login);

// The permit out of the action's answer.
Result<SecretText> read_stream_permit(json::Value& answer);

// Checks the form, calls the action and reads the permit.
Task<Result<SecretText>> request_stream_permit(MasterAccountCall call, const CancellationToken& cancel,
                                               std::uint16_t server, std::string login);

}  // namespace tarnell::streaming
