/*
 * Builds errors from operating-system codes or from other errors, and answers questions about them
 * by looking at the error itself or walking its chain of causes.
 */
#include "support/error.hpp"

#include <cerrno>
#include <cstring>

namespace tarnell {

Error Error::from_os(int errnum, std::string_view context) {
  char buffer[256];
  // The GNU strerror_r returns the text and may leave buffer unused, so the returned pointer is
  // read.
  const char* text = strerror_r(errnum, buffer, sizeof buffer);
  Error e;
  if (context.empty())
    e.message = text;
  else
    e.message = std::string(context) + ": " + text;
  e.os_error = errnum;
  return e;
}

Error Error::wrap(std::string text, Error inner) {
  Error e(std::move(text));
  // Copied before inner is moved away. The code is not copied, so a wrapped cancellation no longer
  // answers is_cancelled.
  e.os_error = inner.os_error;
  e.http_status = inner.http_status;
  e.cause = std::make_shared<const Error>(std::move(inner));
  return e;
}

bool Error::is_not_found() const { return os_error == ENOENT; }

bool Error::is_cancelled() const { return has_code("cancelled"); }

std::string Error::full_text() const {
  std::string out = message;
  for (const Error* c = cause.get(); c != nullptr; c = c->cause.get()) {
    out += ": ";
    out += c->message;
  }
  return out;
}

std::optional<std::string> Error::file_path() const {
  for (const Error* c = this; c != nullptr; c = c->cause.get())
    if (c->has_code(kFilePathCode)) return c->message;
  return std::nullopt;
}

std::string Error::message_with_file() const {
  auto path = file_path();
  // Avoids naming the path twice.
  if (!path || message.ends_with(*path)) return message;
  return message + ": " + *path;
}

Error cancelled_error() { return Error("Операция отменена", "cancelled"); }

}  // namespace tarnell
