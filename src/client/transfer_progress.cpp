/*
 * Turns a progress record into JSON text by appending to one string, without building a document
 * tree. Strings go through the JSON writer's escaping, numbers through std::to_chars, and absent
 * optional values become null, which keeps them distinct from 0.
 */
#include "client/transfer_progress.hpp"

#include <charconv>
#include <cmath>

#include "support/json_writer.hpp"

namespace tarnell::client {
namespace {

template <class Number>
void append_number(std::string& out, Number value) {
  // 32 characters are enough for the longest values: 20 digits for a 64-bit integer, 24 characters
  // for a shortest-form double. The error code of to_chars is therefore not looked at.
  char buffer[32];
  if constexpr (std::is_floating_point_v<Number>) {
    // JSON has no infinity or NaN, which to_chars would write as bare words.
    if (!std::isfinite(value)) value = 0;
  }
  // Shortest text that reads back as the same value; integers without a fraction.
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out.append(buffer, end);
}

// The key is written unescaped, so it must need no escaping; `first` leaves out the comma.
void append_key(std::string& out, std::string_view key, bool first = false) {
  if (!first) out += ',';
  out += '"';
  out += key;
  out += "\":";
}

void append_optional(std::string& out, const std::optional<std::uint64_t>& value) {
  if (value)
    append_number(out, *value);
  else
    out += "null";
}

}  // namespace

// Writes no braces, so a caller can put further members after these in the same object.
void append_transfer_progress_members(std::string& out, const TransferProgress& p) {
  append_key(out, "phase", true);
  json::append_string(out, p.phase);
  append_key(out, "done");
  append_number(out, p.done);
  append_key(out, "total");
  append_number(out, p.total);
  append_key(out, "speed");
  append_number(out, p.speed);
  append_key(out, "eta");
  // An unknown eta of -1 is finite and goes out as -1.
  append_number(out, p.eta);
  append_key(out, "file");
  if (p.file)
    json::append_string(out, *p.file);
  else
    out += "null";
  append_key(out, "filesDone");
  append_number(out, p.filesDone);
  append_key(out, "filesTotal");
  append_number(out, p.filesTotal);
  append_key(out, "fileDone");
  append_number(out, p.fileDone);
  append_key(out, "fileTotal");
  append_number(out, p.fileTotal);
  append_key(out, "waitingForNetwork");
  out += p.waitingForNetwork ? "true" : "false";
  append_key(out, "transferId");
  json::append_string(out, p.transferId);
  append_key(out, "elapsedSeconds");
  append_number(out, p.elapsedSeconds);
  append_key(out, "networkBytes");
  append_number(out, p.networkBytes);
  append_key(out, "diskBytes");
  append_number(out, p.diskBytes);
  append_key(out, "downloadDone");
  append_optional(out, p.downloadDone);
  append_key(out, "downloadTotal");
  append_optional(out, p.downloadTotal);
}

std::string transfer_progress_json(const TransferProgress& progress) {
  std::string out;
  out.reserve(320);
  out += '{';
  append_transfer_progress_members(out, progress);
  out += '}';
  return out;
}

}  // namespace tarnell::client
