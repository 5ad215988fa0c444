#pragma once
// Fixed regular expressions run on text that comes from outside (file names, game logs): UTF-8
// with Unicode classes, "$" only at the very end of the text, and a match limit.

#include <memory>
#include <string_view>

namespace tarnell::diagnostics {

class TextPattern {
 public:
  // Compiles a pattern of the program; one that does not compile ends the program.
  explicit TextPattern(std::string_view pattern);
  // Whether the pattern matches anywhere in `text` (valid UTF-8 or not). A match that hits the
  // engine's limit counts as none.
  bool matches(std::string_view text) const;

 private:
  struct Compiled;
  std::shared_ptr<const Compiled> compiled_;
};

}  // namespace tarnell::diagnostics
