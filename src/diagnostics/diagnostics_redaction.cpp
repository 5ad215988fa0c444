#include <pcre2.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "diagnostics/diagnostics.hpp"
#include "support/unicode.hpp"

namespace tarnell::diagnostics {

namespace {

constexpr std::size_t kMaxCharacters = 32768;
constexpr std::string_view kReplacement = "[redacted]";
// Generous for the fixed patterns on 32,768 characters, small enough to stop a runaway match.
constexpr std::uint32_t kMatchLimit = 50'000'000;
constexpr std::uint32_t kDepthLimit = 100'000;

// Applied in this order; each works on the output of the one before.
constexpr const char* kPatterns[] = {
    R"((?i)\b(?:[A-Za-z]+[_-])?(?:password|passwd|pwd|token|ticket|secret|authorization|cookie|key|session|credential|csrf|clientKey|launchInstance|ZEP_LAUNCH_TOKEN)\b["']?\s*[=:]\s*[^\r\n]+)",
    // An upper-case name of several words whose later word names a secret (AWS_SECRET_ACCESS_KEY,
    // MY_APP_API_TOKEN), which the word boundaries of the first pattern pass over.
    R"(\b[A-Z][A-Z0-9]*(?:_[A-Z0-9]+)*_(?:SECRET(?:_[A-Z0-9]+)*|TOKEN|KEY|PASSWORD)\b["']?\s*[=:]\s*[^\r\n]+)",
    R"((?i)\bBearer\s+\S+)",
    R"((?i)\b[a-f0-9]{48,}\b)",
    R"([A-Za-z0-9+/=_-]{80,})",
    R"((?i)[A-Z0-9._%+\-]+@[A-Z0-9.\-]+\.[A-Z]{2,})",
    R"((?i)https?://[^\s<>"']+)",
    // A Windows program under the runtime sees the Linux home through a drive: Z:\home\<name>.
    R"((?i)(?:[A-Z]:[\\/](?:Users|Games|home)[\\/]|/(?:Users|home)/)[^\r\n"']+)",
    R"([\x00-\x08\x0b\x0c\x0e-\x1f])",
};

struct CodeDeleter {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
struct ContextDeleter {
  void operator()(pcre2_match_context* c) const { pcre2_match_context_free(c); }
};

struct Patterns {
  std::vector<std::unique_ptr<pcre2_code, CodeDeleter>> codes;
  std::unique_ptr<pcre2_match_context, ContextDeleter> context;
};

const Patterns& patterns() {
  static const Patterns compiled = [] {
    Patterns p;
    for (const char* text : kPatterns) {
      int err = 0;
      PCRE2_SIZE offset = 0;
      pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text), PCRE2_ZERO_TERMINATED,
                                       PCRE2_UTF | PCRE2_UCP | PCRE2_NO_UTF_CHECK, &err, &offset, nullptr);
      if (code == nullptr) {
        // The list is fixed; a pattern that does not compile is a fault of the program.
        std::fprintf(stderr, "redaction pattern %s does not compile at %zu\n", text, static_cast<std::size_t>(offset));
        std::abort();
      }
      pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // without JIT the interpreter runs
      p.codes.emplace_back(code);
    }
    p.context.reset(pcre2_match_context_create(nullptr));
    pcre2_set_match_limit(p.context.get(), kMatchLimit);
    pcre2_set_depth_limit(p.context.get(), kDepthLimit);
    return p;
  }();
  return compiled;
}

// Replaces every match; none when the engine gave up (a limit), so the caller can fail closed.
std::optional<std::string> replace_all(pcre2_code* code, pcre2_match_context* context, const std::string& in) {
  std::vector<PCRE2_UCHAR> out(in.size() + 256);
  for (int attempt = 0; attempt < 2; ++attempt) {
    PCRE2_SIZE out_len = out.size();
    int rc = pcre2_substitute(code, reinterpret_cast<PCRE2_SPTR>(in.data()), in.size(), 0,
                              PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH | PCRE2_NO_UTF_CHECK, nullptr,
                              context, reinterpret_cast<PCRE2_SPTR>(kReplacement.data()), kReplacement.size(),
                              out.data(), &out_len);
    if (rc >= 0) return std::string(reinterpret_cast<const char*>(out.data()), out_len);
    if (rc == PCRE2_ERROR_NOMEMORY && attempt == 0) {
      out.resize(out_len + 1);
      continue;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

void init_redaction_patterns() { (void)patterns(); }

std::string sanitize_report_text(std::string_view text, std::size_t cap) {
  // The first 32,768 characters, as valid UTF-8.
  std::string valid = to_valid_utf8(text);
  std::size_t pos = 0, count = 0;
  while (pos < valid.size() && count < kMaxCharacters) {
    next_code_point(valid, pos);
    ++count;
  }
  valid.resize(pos);

  // Every pattern in turn.
  const Patterns& p = patterns();
  for (const auto& code : p.codes) {
    auto replaced = replace_all(code.get(), p.context.get(), valid);
    if (!replaced) {
      // The engine stopped at a limit: nothing of the text is kept rather than a secret.
      valid.assign(kReplacement);
      break;
    }
    valid = std::move(*replaced);
  }

  // At most `cap` bytes, never splitting a character.
  if (valid.size() > cap) {
    std::size_t cut = cap;
    while (cut > 0 && (static_cast<unsigned char>(valid[cut]) & 0xC0) == 0x80) --cut;
    valid.resize(cut);
  }
  return valid;
}

}  // namespace tarnell::diagnostics
