/*
 * Reads secret lines from a terminal or from piped standard input and zeroes its working buffers
 * as it goes. console_io picks the source: a terminal goes byte by byte through read_hidden_line,
 * which handles the editing keys itself, and anything else goes through one shared LineReader.
 * That reader keeps the bytes after a line feed for the next call, so two piped lines can answer
 * two prompts. Both paths gather text in a SecretBuffer, demand valid UTF-8 and hand the caller a
 * copy that the caller must wipe.
 */
#include "startup/cli_console.hpp"

#include <cerrno>
#include <optional>

#include "support/unicode.hpp"
#include "support/secret.hpp"

namespace tarnell::startup {

namespace {

constexpr std::string_view kLineTooLong = "Слишком длинная строка stdin";
constexpr std::string_view kMissingInput = "Не хватает данных stdin";

// A growing text that never leaves a copy of its bytes behind: before it reallocates, shrinks or
// dies, the bytes it gives up are zeroed.
class SecretBuffer {
 public:
  // Room for at least 256 bytes up front, so an ordinary line never has to move.
  SecretBuffer() { text_.reserve(256); }
  ~SecretBuffer() { clear(); }
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;

  bool empty() const { return text_.empty(); }
  std::string_view view() const { return text_; }

  void append(std::string_view bytes) {
    // Growth is done by hand because std::string would free its old block with the bytes still in
    // it. With 200 bytes held, 100 arriving and a capacity of 256, the new block gets room for
    // 600.
    if (text_.size() + bytes.size() > text_.capacity()) {
      std::string bigger;
      bigger.reserve(2 * (text_.size() + bytes.size()));
      // Copy, wipe, swap, in this order: wiping first would lose the text, and swapping first
      // would wipe the new block.
      bigger.append(text_);
      wipe_secret(text_);
      text_.swap(bigger);
    }
    text_.append(bytes);
  }
  void truncate(std::size_t size) {
    if (size >= text_.size()) return;
    // resize only moves the end and leaves the cut bytes in the spare capacity, so they are zeroed
    // first.
    wipe_memory(text_.data() + size, text_.size() - size);
    text_.resize(size);
  }
  void clear() { wipe_secret(text_); }
  // A copy for the caller; the buffer itself is wiped.
  std::string take() {
    std::string out(text_);
    clear();
    return out;
  }

 private:
  std::string text_;
};

// Continuation bytes have the form 10xxxxxx: 0xBF is one, the lead byte 0xD0 is not.
bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Start of the last whole character of `text` (which is valid UTF-8).
std::size_t last_char_start(std::string_view text) {
  // Steps back over continuation bytes to a lead or ASCII byte: for 61 D0 BF the result is 1. An
  // empty text gives 0.
  std::size_t i = text.size();
  while (i > 0) {
    --i;
    if (!is_continuation(static_cast<unsigned char>(text[i]))) break;
  }
  return i;
}

std::optional<char32_t> decode_last(std::string_view text, std::size_t start) {
  std::size_t pos = start;
  return next_code_point(text, pos);
}

// Ctrl+W: trailing white space, then the word before it back to (not including) a blank.
std::size_t erase_word_position(std::string_view text) {
  // "one two  " gives 4, which leaves "one " with its blank; a text of blanks alone gives 0.
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = last_char_start(text.substr(0, end));
    auto cp = decode_last(text.substr(0, end), start);
    if (!cp || !is_unicode_space(*cp)) break;
    end = start;
  }
  while (end > 0) {
    std::size_t start = last_char_start(text.substr(0, end));
    auto cp = decode_last(text.substr(0, end), start);
    if (cp && is_unicode_space(*cp)) break;
    end = start;
  }
  return end;
}

// Bytes a UTF-8 sequence with this lead byte has in all; 0 for a byte that cannot start one.
std::size_t sequence_length(unsigned char lead) {
  // C0 and C1 could only begin overlong forms, and F5 upwards would pass U+10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// EINTR goes with the error so that a caller can tell an interrupt from other failures by number.
Error interrupted_error() {
  Error e("interrupted", "interrupted");
  e.os_error = EINTR;
  return e;
}

Error end_of_input_error() { return Error("unexpected end of file", "unexpectedEof"); }

}  // namespace

// Skips whole valid characters and describes the first bad spot by index and length, never by the
// bytes themselves, which may be secret. The generic text at the end is reached only when nothing
// invalid was found.
std::string utf8_error_text(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t at = pos;
    if (next_code_point(bytes, pos)) continue;
    // Length of the longest prefix at `at` that could still begin a valid sequence.
    auto lead = static_cast<unsigned char>(bytes[at]);
    std::size_t need = sequence_length(lead);
    std::size_t matched = 1;
    if (need != 0) {
      while (matched < need && at + matched < bytes.size()) {
        auto b = static_cast<unsigned char>(bytes[at + matched]);
        // The second byte has a narrower range after four leads: E0 and F0 exclude overlong forms,
        // ED excludes surrogates, and F4 stops at U+10FFFF.
        unsigned char lo = 0x80, hi = 0xBF;
        if (matched == 1) {
          if (lead == 0xE0) lo = 0xA0;
          if (lead == 0xED) hi = 0x9F;
          if (lead == 0xF0) lo = 0x90;
          if (lead == 0xF4) hi = 0x8F;
        }
        if (b < lo || b > hi) break;
        ++matched;
      }
      // 61 E2 82 is incomplete from index 1, because the text ends while a third byte is still
      // due. In 61 E2 82 41 the same two bytes are followed by a wrong one and count as invalid.
      if (matched < need && at + matched == bytes.size())
        return "incomplete utf-8 byte sequence from index " + std::to_string(at);
    }
    return "invalid utf-8 sequence of " + std::to_string(matched) + " bytes from index " + std::to_string(at);
  }
  return "invalid utf-8";
}

LineReader::~LineReader() { wipe_memory(buffer_.data(), buffer_.size()); }

Result<std::string_view> LineReader::buffered() {
  // Reads from the source only when everything held is used up. The returned view points into
  // buffer_ and holds until the next refill; callers advance begin_ themselves.
  if (begin_ == end_) {
    begin_ = end_ = 0;
    auto got = source_(std::span<char>(buffer_.data(), buffer_.size()));
    if (!got) return fail(std::move(got).error());
    // Zero bytes mean the end of input, which is an error here: a last line without its line feed
    // is not returned.
    if (*got == 0) return fail(std::string(kMissingInput));
    end_ = *got;
  }
  return std::string_view(buffer_.data() + begin_, end_ - begin_);
}

Status LineReader::discard_rest_of_line() {
  while (discarding_) {
    std::string_view available = TARNELL_TRY(buffered());
    std::size_t lf = available.find('\n');
    std::size_t take = lf == std::string_view::npos ? available.size() : lf + 1;
    wipe_memory(buffer_.data() + begin_, take);
    begin_ += take;
    // The flag changes only after a successful read, so a source failure midway leaves the
    // skipping to be resumed by the next call.
    discarding_ = lf == std::string_view::npos;
  }
  return {};
}

Result<std::string> LineReader::read_line() {
  // Held for the whole line, so two threads cannot each receive part of it.
  std::lock_guard lock(mutex_);
  TARNELL_TRY(discard_rest_of_line());
  SecretBuffer line;
  bool complete = false;
  while (!complete) {
    std::string_view available = TARNELL_TRY(buffered());
    std::size_t lf = available.find('\n');
    std::size_t take = lf == std::string_view::npos ? available.size() : lf + 1;
    // The line feed counts towards the limit, because take includes it.
    bool too_long = line.view().size() + take > kMaxStdinLine;
    // Consumes up to one byte past the limit: with a limit of 100 and 10 bytes held, take is 91.
    // The held size never exceeds the limit, so the subtraction cannot wrap.
    if (too_long)
      take = kMaxStdinLine + 1 - line.view().size();
    else
      line.append(available.substr(0, take));
    // Only after the append, since the view being copied points at these same bytes.
    wipe_memory(buffer_.data() + begin_, take);
    begin_ += take;
    if (too_long) {
      // The rest of the line, up to its line feed, is no line of its own: the next read drops it.
      discarding_ = lf == std::string_view::npos || take < lf + 1;
      return fail(std::string(kLineTooLong));
    }
    complete = lf != std::string_view::npos;
  }
  // Drops the whole run of line endings, so "pw\r\r\n" gives "pw" and a bare line feed gives an
  // empty line, not an error.
  std::size_t size = line.view().size();
  while (size > 0 && (line.view()[size - 1] == '\n' || line.view()[size - 1] == '\r')) --size;
  line.truncate(size);
  if (!is_valid_utf8(line.view())) return fail(utf8_error_text(line.view()));
  return line.take();
}

LineReader& standard_input_reader() {
  // One reader for the process: a read may take in more than one line, and a second reader would
  // miss what the first still holds.
  static LineReader reader([](std::span<char> buffer) { return platform::read_standard_input(buffer); });
  return reader;
}

Result<std::string> read_hidden_line(platform::TerminalSession& terminal, std::string_view prompt) {
  SecretBuffer text;
  // Any early return wipes `text` through its destructor and restores the terminal below.
  struct Restore {
    platform::TerminalSession& t;
    // The result is dropped because a destructor cannot report it. Paths that restore explicitly
    // come through here again, so restore must tolerate a second call.
    ~Restore() { (void)t.restore(); }
  } restore{terminal};

  TARNELL_TRY(terminal.write(prompt));
  auto next = [&]() -> Result<std::optional<unsigned char>> { return terminal.read_byte(); };

  for (;;) {
    auto byte = TARNELL_TRY(next());
    if (!byte) return fail(end_of_input_error());
    unsigned char b = *byte;
    switch (b) {
      case '\r':
      case '\n':
        // Writing and restoring come before take, so a terminal failure is reported and the text
        // is wiped instead of returned.
        TARNELL_TRY(terminal.write("\n"));
        TARNELL_TRY(terminal.restore());
        return text.take();
      case 8:
      case 127:
        // Removes all bytes of the last character, so a two-byte Cyrillic letter goes with one key
        // press.
        if (!text.empty()) text.truncate(last_char_start(text.view()));
        continue;
      case 21:  // Ctrl+U
        text.clear();
        continue;
      case 23:  // Ctrl+W
        text.truncate(erase_word_position(text.view()));
        continue;
      case 27: {  // escape: a CSI or SS3 sequence is skipped to its final byte
        auto after = TARNELL_TRY(next());
        if (!after) return fail(end_of_input_error());
        // The introducer is handled before the loop because '[' and 'O' are themselves in the
        // final-byte range. The up arrow, 27 '[' 'A', ends at 'A'; Delete, 27 '[' '3' '~', ends at
        // '~'.
        if (*after == '[' || *after == 'O') {
          for (;;) {
            auto c = TARNELL_TRY(next());
            if (!c) return fail(end_of_input_error());
            if (*c >= 64 && *c <= 126) break;
          }
        }
        continue;
      }
      case 3: {  // Ctrl+C
        // The text is wiped and the terminal restored before the interrupt is raised, since the
        // signal may end the process without running destructors. The error below serves a process
        // that survives it.
        text.clear();
        TARNELL_TRY(terminal.write("\n"));
        TARNELL_TRY(terminal.restore());
        TARNELL_TRY(platform::raise_console_interrupt());
        return fail(interrupted_error());
      }
      case 4:  // Ctrl+D
        // Ends the input only on an empty line; after typed text the key does nothing.
        if (text.empty()) return fail(end_of_input_error());
        continue;
      default: break;
    }
    // Other control characters, Tab among them, are ignored.
    if (b < 32) continue;
    if (b < 0x80) {
      char c = static_cast<char>(b);
      text.append(std::string_view(&c, 1));
      continue;
    }
    // A multibyte character: collect its continuation bytes and decode it whole.
    char seq[4] = {static_cast<char>(b), 0, 0, 0};
    std::size_t need = sequence_length(b);
    std::size_t have = 1;
    while (have < need) {
      auto c = TARNELL_TRY(next());
      if (!c) return fail(end_of_input_error());
      seq[have++] = static_cast<char>(*c);
      // The wrong byte is stored before the loop stops, so the error text can tell a broken
      // sequence from one cut short.
      if (!is_continuation(*c)) break;
    }
    std::string_view sv(seq, have);
    std::size_t pos = 0;
    auto cp = need == 0 ? std::nullopt : next_code_point(sv, pos);
    // A byte that cannot lead a sequence has need 0 and fails here without reading further.
    if (!cp || pos != have) {
      // Built before the wipe, because sv looks into seq.
      std::string message = utf8_error_text(sv);
      wipe_memory(seq, sizeof seq);
      return fail(std::move(message));
    }
    if (*cp >= 0x80 && *cp <= 0x9F) {  // C1 control characters are ignored
      wipe_memory(seq, sizeof seq);
      continue;
    }
    text.append(sv);
    wipe_memory(seq, sizeof seq);
  }
}

Result<std::string> console_io(std::string_view prompt) {
  // The prompt is written only to a terminal; piped input gets none.
  if (platform::standard_input_is_terminal()) {
    auto terminal = TARNELL_TRY(platform::TerminalSession::open());
    return read_hidden_line(terminal, prompt);
  }
  return standard_input_reader().read_line();
}

Result<std::pair<std::string, std::string>> read_game_password_pair() {
  std::string password = TARNELL_TRY(console_io(kPasswordPrompt));
  auto repeated = console_io(kPasswordRepeatPrompt);
  if (!repeated) {
    // The first password is already a plain string that no destructor zeroes, so it is wiped by
    // hand when the second read fails.
    wipe_secret(password);
    return fail(std::move(repeated).error());
  }
  // The two entries are returned as read; comparing them is left to the caller, and so is wiping
  // them.
  return std::pair<std::string, std::string>(std::move(password), std::move(*repeated));
}

}  // namespace tarnell::startup
