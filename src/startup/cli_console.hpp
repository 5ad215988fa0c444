#pragma once
// Console input of the command-line modes. Secrets (game passwords, the master-account session)
// never come from the command line: they are typed at a prompt that shows nothing, or, when
// standard input is not a terminal, read as single lines of standard input.
//
// Every function here blocks its thread: call them from a blocking task, never on an async
// worker. The texts returned are secrets; the caller wipes them (wipe_secret) once used.

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/console.hpp"
#include "support/error.hpp"

namespace tarnell::startup {

inline constexpr std::size_t kMaxStdinLine = 4096;  // bytes, line feed included

inline constexpr std::string_view kPasswordPrompt = "Игровой пароль: ";
inline constexpr std::string_view kPasswordRepeatPrompt = "Повтор пароля: ";
inline constexpr std::string_view kSessionPrompt = "Сессия МА: ";

// The text of the UTF-8 decoder's refusal of `bytes` (which must be invalid UTF-8).
std::string utf8_error_text(std::string_view bytes);

// Buffered line reader over a byte source. One process-wide instance serves standard input, so
// two calls consume two consecutive lines even when the first read buffered more than its line.
// Consumed bytes are zeroed in the buffer as soon as they are taken.
class LineReader {
 public:
  using Source = std::function<Result<std::size_t>(std::span<char>)>;
  explicit LineReader(Source source) : source_(std::move(source)) {}
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // One line without its line end (every trailing CR and LF removed). Errors: the line with its
  // line feed exceeds 4,096 bytes ("Слишком длинная строка stdin"), the input ends before a line
  // feed ("Не хватает данных stdin"), the line is not UTF-8, or the source's read error. The rest
  // of a line refused as too long is dropped by the next call, up to and with its line feed.
  Result<std::string> read_line();

 private:
  // The bytes buffered and not yet taken, read from the source when there are none; the end of
  // the input is "Не хватает данных stdin".
  Result<std::string_view> buffered();
  // Drops what is left of a line refused as too long; the input may end on the way.
  Status discard_rest_of_line();

  std::mutex mutex_;
  Source source_;
  std::array<char, 8192> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool discarding_ = false;  // the last line was too long and its line feed is still to come
};

// The reader of the process's standard input.
LineReader& standard_input_reader();

// The prompt that shows nothing of what is typed, on an opened terminal. Keys: Enter ends the
// line; Backspace/Delete remove the last character; Ctrl+U clears; Ctrl+W removes the last word;
// escape sequences (arrow keys and the like) are skipped; Ctrl+C ends with "interrupted" after
// raising the console interrupt; Ctrl+D on an empty line ends with "unexpected end of file".
// The terminal's settings are restored before this returns, on every path.
Result<std::string> read_hidden_line(platform::TerminalSession& terminal, std::string_view prompt);

// Asks on the terminal when standard input is one, else reads one line of standard input (and
// writes no prompt).
Result<std::string> console_io(std::string_view prompt);

// The game password and its repetition; the repetition is asked only when the first read
// succeeded. The two are not compared here.
Result<std::pair<std::string, std::string>> read_game_password_pair();

}  // namespace tarnell::startup
