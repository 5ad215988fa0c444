// The page that the browser shows when it comes back from the account site: self-contained (its
// pictures and type faces inline as data: addresses), in the launcher's interface language,
// with a policy that admits nothing but its own script and styles.

#include <array>
#include <string>
#include <string_view>

#include "account/authorization.hpp"
#include "support/base64.hpp"
#include "support/sha256.hpp"

namespace tarnell::account {

namespace assets {
extern const std::string_view kBackdropWebp;
extern const std::string_view kLogoPng;
extern const std::string_view kCormorantLatin;
extern const std::string_view kCormorantCyrillic;
extern const std::string_view kManropeLatin;
extern const std::string_view kManropeCyrillic;
}  // namespace assets

namespace {

// Rows of kTexts fill these fields by position. All of them are string views, so two texts in the
// wrong order would still compile.
struct PageTexts {
  std::string_view code;
  std::string_view success_heading;
  std::string_view failure_heading;
  std::string_view success_text;
  std::string_view return_hint;
  std::string_view failure_text;
};

// English stands first because texts_for falls back to row 0. The count of 7 must grow with a new
// language: a row too many does not compile, while a row too few leaves one with empty texts.
constexpr std::array<PageTexts, 7> kTexts{{
    {"en", "Sign-in confirmed", "Couldn’t complete sign-in", "You can close this tab.", "Return to the launcher",
     "Try signing in again from the Tarnell launcher."},
    {"ru", "Вход подтверждён", "Не удалось завершить вход", "Эту вкладку можно закрыть.", "Вернуться в лаунчер",
     "Повторите вход из лаунчера Tarnell."},
    {"uk", "Вхід підтверджено", "Не вдалося завершити вхід", "Цю вкладку можна закрити.", "Повернутися до лаунчера",
     "Повторіть вхід із лаунчера Tarnell."},
    {"es", "Inicio de sesión confirmado", "No se pudo iniciar sesión", "Puedes cerrar esta pestaña.",
     "Volver al lanzador", "Vuelve a iniciar sesión desde el lanzador de Tarnell."},
    {"pt", "Login confirmado", "Não foi possível entrar", "Você pode fechar esta aba.", "Voltar ao launcher",
     "Tente entrar novamente pelo launcher do Tarnell."},
    {"zh", "登录已确认", "未能完成登录", "可以关闭此标签页。", "返回启动器", "请在 Tarnell 启动器中重新登录。"},
    {"ko", "로그인이 확인되었습니다", "로그인을 완료하지 못했습니다", "이 탭을 닫아도 됩니다.", "런처로 돌아가기",
     "Tarnell 런처에서 다시 로그인하세요."},
}};

// The match is exact, so "RU" and "ru-RU" both give the English row. The reference points into the
// static table and stays valid.
const PageTexts& texts_for(std::string_view language) {
  if (language.size() == 2)
    for (const auto& texts : kTexts)
      if (texts.code == language) return texts;
  return kTexts[0];
}

// These exact bytes go between the script tags and into the hash of sign_in_page_policy. A space
// added around the script in the page alone would make the browser refuse to run it.
constexpr std::string_view kScript = "history.replaceState(null, '', '/');";

// Two subsets of each face: Latin with general punctuation, and Cyrillic with Ukrainian Ґ.
constexpr std::string_view kLatinRange = "U+0000-00FF,U+2000-206F";
// The browser chooses a subset for each character: Ж (U+0416) comes from the Cyrillic one and the
// apostrophe ’ (U+2019) from the Latin one. Chinese and Korean characters are in neither range and
// fall through to the next family in kStyle's font lists.
constexpr std::string_view kCyrillicRange = "U+0400-045F,U+0490-0491";

// Two calls with the same family and weight but different ranges add up to one face. The family
// and the range go into the style sheet unescaped, so they must not contain quotes or braces.
void append_font(std::string& out, std::string_view family, int weight, std::string_view bytes,
                 std::string_view range) {
  out += "@font-face{font-family:'";
  out += family;
  out += "';font-style:normal;font-weight:";
  out += std::to_string(weight);
  out += ";font-display:swap;src:url(data:font/woff2;base64,";
  out += base64_encode(bytes);
  out += ") format('woff2');unicode-range:";
  out += range;
  out += "}";
}

// The dark colours are the default; the light ones apply to a page in the light theme, and to one
// in the automatic theme when the browser prefers light.
constexpr std::string_view kDarkTokens =
    ":root{color-scheme:dark;--ink:#0b0f14;--header:rgba(9,12,17,.82);--panel:rgba(14,19,26,.9);--text:#ece6d8;"
    "--muted:#a9a294;--gold:#c9a45c;--edge:rgba(201,164,92,.55);--rule:rgba(236,230,216,.14);--bad:#d0665a;"
    "--scene-top:rgba(7,10,14,.35);--scene-bottom:rgba(7,10,14,.92)}";
// This block has no selector of its own, because page_html places it behind two: one for the light
// theme and one inside the media query for the automatic theme.
constexpr std::string_view kLightTokens =
    "{color-scheme:light;--ink:#f3efe6;--header:rgba(250,247,240,.86);"
    "--panel:rgba(255,252,246,.93);--text:#1d1a15;--muted:#5f584c;--gold:#98712c;--edge:rgba(152,113,44,.55);"
    "--rule:rgba(29,26,21,.14);--bad:#a8392d;--scene-top:rgba(243,239,230,.25);--scene-bottom:rgba(243,239,230,.9)}";

// Colours come from the variables of the token blocks, so a new variable needs a value in both.
// The class names must agree with page_html. In the narrow layout the card is moved to column 1,
// since column 2 would otherwise be created again beside it.
constexpr std::string_view kStyle = R"css(
*{box-sizing:border-box}
html,body{height:100%;margin:0}
body{display:grid;grid-template-rows:auto 1fr;background:var(--ink);color:var(--text);
font:400 1rem/1.55 Manrope,system-ui,sans-serif;position:relative;overflow-x:hidden}
.scenery{position:fixed;inset:0;width:100%;height:100%;object-fit:cover;z-index:-2}
body::before{content:"";position:fixed;inset:0;z-index:-1;
background:linear-gradient(180deg,var(--scene-top),var(--scene-bottom)),
linear-gradient(90deg,transparent 40%,var(--scene-bottom))}
.top{display:flex;align-items:center;padding:.9rem 1.6rem;background:var(--header);border-bottom:1px solid var(--rule)}
.top img{height:2.2rem;width:auto}
main{display:grid;grid-template-columns:1fr minmax(20rem,28rem);align-items:center;padding:2rem 3rem}
.card{grid-column:2;position:relative;padding:2.2rem 2rem 1.8rem;background:var(--panel);border:1px solid var(--edge)}
.card::before,.card::after{content:"";position:absolute;width:.9rem;height:.9rem;border-color:var(--gold);border-style:solid}
.card::before{top:-1px;left:-1px;border-width:2px 0 0 2px}
.card::after{bottom:-1px;right:-1px;border-width:0 2px 2px 0}
.status{width:2.6rem;height:2.6rem;margin-bottom:1.1rem;display:grid;place-items:center;transform:rotate(45deg);
border:2px solid var(--gold);color:var(--gold);font-weight:700}
.status span{transform:rotate(-45deg)}
.failure .status{border-color:var(--bad);color:var(--bad)}
h1{margin:0 0 .6rem;font:500 2.1rem/1.15 'Cormorant Garamond',Georgia,serif}
p{margin:0;color:var(--muted)}
.return-hint{margin-top:1.4rem;padding-top:1rem;border-top:1px solid var(--rule);display:flex;gap:.8rem;
align-items:center;justify-content:space-between;color:var(--text)}
kbd{display:inline-flex;gap:.3rem;align-items:center;font:inherit;color:var(--muted)}
kbd span{padding:.1rem .5rem;border:1px solid var(--rule);border-bottom-width:2px;border-radius:4px;color:var(--text)}
@media (max-width:46rem){main{grid-template-columns:1fr;padding:1.4rem}.card{grid-column:1}}
)css";

// Bytes of multi-byte UTF-8 characters are all 0x80 or above, so they match no case and pass
// through whole. The single quote is left as it is, so the output does not belong in a
// single-quoted attribute.
void append_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
}

// The result goes into an attribute unescaped, which works because only three fixed words can come
// out: "Light", for instance, becomes "auto".
std::string_view theme_name(std::string_view theme) {
  return theme == "light" || theme == "dark" ? theme : std::string_view("auto");
}

std::string page_html(const PageTexts& texts, std::string_view theme, bool success) {
  const std::string_view heading = success ? texts.success_heading : texts.failure_heading;
  std::string page = "<!doctype html><html lang=\"";
  // Taken from the table row, not from the caller's language, so the attribute names the language
  // in which the page is really written.
  page += texts.code;
  page += "\" data-theme=\"";
  page += theme_name(theme);
  page +=
      "\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" content=\"width=device-width,initial-scale=1\"><title>";
  append_escaped(page, heading);
  page += " · Tarnell</title><script>";
  page += kScript;
  page += "</script><style>";
  append_font(page, "Cormorant Garamond", 500, assets::kCormorantLatin, kLatinRange);
  append_font(page, "Cormorant Garamond", 500, assets::kCormorantCyrillic, kCyrillicRange);
  append_font(page, "Manrope", 400, assets::kManropeLatin, kLatinRange);
  append_font(page, "Manrope", 400, assets::kManropeCyrillic, kCyrillicRange);
  // The plain :root block sets the dark values. The two light selectors also carry an attribute,
  // which makes them more specific, so they win where they match; with the theme "dark" neither
  // does.
  page += kDarkTokens;
  page += ":root[data-theme=light]";
  page += kLightTokens;
  page += "@media (prefers-color-scheme:light){:root[data-theme=auto]";
  page += kLightTokens;
  page += "}";
  page += kStyle;
  page += "</style></head><body><img class=\"scenery\" alt=\"\" src=\"data:image/webp;base64,";
  page += base64_encode(assets::kBackdropWebp);
  page += "\"><header class=\"top\"><img alt=\"Tarnell\" src=\"data:image/png;base64,";
  page += base64_encode(assets::kLogoPng);
  page += "\"></header><main><section class=\"card ";
  page += success ? "success" : "failure";
  page += "\" aria-labelledby=\"result\"><div class=\"status\" aria-hidden=\"true\"><span>";
  page += success ? "✓" : "!";
  page += "</span></div><h1 id=\"result\">";
  append_escaped(page, heading);
  page += "</h1><p>";
  append_escaped(page, success ? texts.success_text : texts.failure_text);
  page += "</p>";
  if (success) {
    page += "<p class=\"return-hint\">";
    append_escaped(page, texts.return_hint);
    page += " <kbd><span>Alt</span>+<span>Tab</span></kbd></p>";
  }
  page += "</section></main></body></html>";
  return page;
}

}  // namespace

std::string_view sign_in_page_script() { return kScript; }

std::string sign_in_page_policy() {
  const Sha256Digest digest = [] {
    Sha256 hash;
    hash.update(kScript);
    return hash.finish();
  }();
  std::string policy = "default-src 'none'; script-src 'sha256-";
  // A policy source takes the base64 form of the 32 raw digest bytes, which is 44 characters, not
  // the hex text.
  policy += base64_encode(std::span<const std::uint8_t>(digest));
  // The style sheet, pictures and fonts are inline, so styles are admitted as inline and the other
  // two from data: addresses; default-src 'none' shuts out other kinds of loading.
  policy +=
      "'; style-src 'unsafe-inline'; img-src data:; font-src data:; frame-ancestors 'none'; base-uri 'none'; "
      "form-action 'none'";
  return policy;
}

std::string sign_in_result_page(std::string_view language, std::string_view theme, bool success) {
  // The page is built first because its size goes into the headers. size() counts bytes, as
  // Content-Length requires: the four letters of "Вход" count as 8.
  const std::string page = page_html(texts_for(language), theme, success);
  std::string answer = "HTTP/1.1 ";
  answer += success ? "200 OK" : "503 Service Unavailable";
  answer +=
      "\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer"
      "\r\nX-Content-Type-Options: nosniff\r\nContent-Security-Policy: ";
  answer += sign_in_page_policy();
  answer += "\r\nConnection: close\r\nContent-Length: ";
  answer += std::to_string(page.size());
  answer += "\r\n\r\n";
  answer += page;
  return answer;
}

}  // namespace tarnell::account
