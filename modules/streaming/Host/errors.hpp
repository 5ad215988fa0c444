#pragma once
// Error types of the stream host: the coordinator's refusals and transport failures with their
// retry class, and the operating-system failures that end the program without a loop retry.

#include <stdexcept>
#include <string>

namespace zep {

// A coordinator request failed: an HTTP status outside 200..299, or the transport (status 0).
class CoordinatorError : public std::runtime_error {
 public:
  // From a status: "Zep coordinator HTTP <n>", retryable for 408, 429 and 500 and above.
  static CoordinatorError fromStatus(int status);
  // From a transport failure with its fixed message.
  static CoordinatorError transport(const std::string& message, bool retryable);

  int status() const { return status_; }
  bool retryable() const { return retryable_; }

 private:
  CoordinatorError(const std::string& message, int status, bool retryable)
      : std::runtime_error(message), status_(status), retryable_(retryable) {}
  int status_;
  bool retryable_;
};

// An operating-system failure that the coordinator loop does not retry: it ends the program
// with exit code 1 (after the shutdown steps, so the game holds no input of the phone).
class PlatformError : public std::exception {
 public:
  explicit PlatformError(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

}  // namespace zep
