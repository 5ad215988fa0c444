#pragma once
// Errors are values. Every failure carries the fixed sentence the user sees, optionally a code
// (a launcher refusal, a service code) and the operating-system error, and may wrap its cause.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tarnell {

struct Error {
  std::string message;                 // the fixed user text, outermost first
  std::optional<std::string> code;     // e.g. "busy", "sessionExpired", a service code
  int os_error = 0;                    // errno of the failed call, 0 when none
  int http_status = 0;                 // status of a refused HTTP reply, 0 when none
  std::shared_ptr<const Error> cause;  // what led to this error, if anything

  Error() = default;
  explicit Error(std::string text) : message(std::move(text)) {}
  Error(std::string text, std::string error_code) : message(std::move(text)), code(std::move(error_code)) {}

  // An operating-system error: the message is strerror's text unless one is given.
  static Error from_os(int errnum, std::string_view context = {});
  // Wraps `inner` as the cause of a new error with its own sentence.
  static Error wrap(std::string text, Error inner);

  bool is_not_found() const;  // ENOENT (a missing file or folder on the way)
  bool is_cancelled() const;  // code "cancelled"
  bool has_code(std::string_view c) const { return code && *code == c; }

  // The path of the file that a file operation on the way failed on, when one was recorded.
  std::optional<std::string> file_path() const;
  // The message, followed by ": " and the file's path when one was recorded: what a player sees
  // of a failure that names no file of its own.
  std::string message_with_file() const;

  // "outer: cause: cause ..." for logs and reports; the user sees `message` alone.
  std::string full_text() const;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }
inline std::unexpected<Error> fail_os(int errnum, std::string_view context = {}) {
  return std::unexpected(Error::from_os(errnum, context));
}

// The code of the cause that records the path of the file a file operation failed on.
inline constexpr std::string_view kFilePathCode = "filePath";

// The error used when a cancellation token ends an operation.
Error cancelled_error();

}  // namespace tarnell

// Propagates the error of an expression of type Result<T>/Status, else yields its value.
#define TARNELL_TRY(expr)                                                                     \
  ({                                                                                          \
    auto&& tarnell_try_result_ = (expr);                                                      \
    if (!tarnell_try_result_) return std::unexpected(std::move(tarnell_try_result_).error()); \
    std::move(tarnell_try_result_).value();                                                   \
  })
