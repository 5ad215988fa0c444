// The compiled form of the fixed patterns: PCRE2 with UTF and UCP. PCRE2_DOLLAR_ENDONLY makes "$"
// match only at the true end, so a name ending in a line feed does not pass an anchored check.

#include "diagnostics/diagnostic_patterns.hpp"

#include <pcre2.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace tarnell::diagnostics {

namespace {
constexpr std::uint32_t kMatchLimit = 10'000'000;
constexpr std::uint32_t kDepthLimit = 100'000;
}  // namespace

struct TextPattern::Compiled {
  pcre2_code* code = nullptr;
  pcre2_match_context* context = nullptr;
  ~Compiled() {
    pcre2_match_context_free(context);
    pcre2_code_free(code);
  }
};

TextPattern::TextPattern(std::string_view pattern) {
  auto c = std::make_shared<Compiled>();
  int err = 0;
  PCRE2_SIZE offset = 0;
  c->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                          PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &err, &offset, nullptr);
  if (c->code == nullptr) {
    std::fprintf(stderr, "pattern %s does not compile at %zu\n", std::string(pattern).c_str(),
                 static_cast<std::size_t>(offset));
    std::abort();
  }
  pcre2_jit_compile(c->code, PCRE2_JIT_COMPLETE);  // without JIT the interpreter runs
  c->context = pcre2_match_context_create(nullptr);
  pcre2_set_match_limit(c->context, kMatchLimit);
  pcre2_set_depth_limit(c->context, kDepthLimit);
  compiled_ = std::move(c);
}

bool TextPattern::matches(std::string_view text) const {
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(compiled_->code, nullptr);
  if (data == nullptr) return false;
  // Invalid UTF-8 is refused by the engine itself (a negative result): no match.
  int rc = pcre2_match(compiled_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data,
                       compiled_->context);
  pcre2_match_data_free(data);
  return rc >= 0;
}

}  // namespace tarnell::diagnostics
