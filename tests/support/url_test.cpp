#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/url.hpp"

namespace tarnell {
namespace {

TEST(Url, NormalisesSchemeHostAndPath) {
  struct Case {
    const char* in;
    const char* href;
    const char* scheme;
    const char* host;
    const char* path;
  };
  const Case cases[] = {
      {"HTTPS://Example.COM", "https://example.com/", "https", "example.com", "/"},
      {"http://LOCALHOST:8080/a/b?x=1", "http://localhost:8080/a/b?x=1", "http", "localhost", "/a/b"},
      {"http://[::1]/x", "http://[::1]/x", "http", "[::1]", "/x"},
      {"https://127.0.0.1:443/", "https://127.0.0.1/", "https", "127.0.0.1", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = Url::parse(c.in);
    ASSERT_TRUE(u) << u.error().full_text();
    EXPECT_EQ(u->href(), c.href);
    EXPECT_EQ(u->scheme(), c.scheme);
    EXPECT_EQ(u->host(), c.host);
    EXPECT_EQ(u->path(), c.path);
  }
}

TEST(Url, DetectsUserPasswordQueryAndFragment) {
  auto u = Url::parse("https://bob:secret@example.com:8443/p?q=1#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->user(), "bob");
  ASSERT_TRUE(u->password());
  EXPECT_EQ(*u->password(), "secret");
  EXPECT_EQ(u->port(), 8443);
  EXPECT_EQ(u->query(), "q=1");
  EXPECT_EQ(u->fragment(), "frag");
  EXPECT_EQ(u->origin(), "https://example.com:8443");

  auto plain = Url::parse("https://example.com/p");
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->user().empty());
  EXPECT_FALSE(plain->password());
  EXPECT_FALSE(plain->query());
  EXPECT_FALSE(plain->fragment());
  EXPECT_EQ(plain->effective_port(), 443);
}

TEST(Url, EmptyQueryAndFragmentArePresentAndEmptyUserInfoIsDropped) {
  struct Case {
    const char* in;
    std::optional<std::string> query, fragment;
    const char* href;
  };
  const Case cases[] = {
      {"https://example.com#", std::nullopt, "", "https://example.com/"},
      {"https://example.com/?", "", std::nullopt, "https://example.com/"},
      {"https://example.com/?#", "", "", "https://example.com/"},
      {"https://example.com/#a?b", std::nullopt, "a?b", "https://example.com/#a?b"},
      {"https://example.com/p?x#", "x", "", "https://example.com/p?x"},
      {"https://:@example.com/", std::nullopt, std::nullopt, "https://example.com/"},
      {"https://@example.com:8443/", std::nullopt, std::nullopt, "https://example.com:8443/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = Url::parse(c.in);
    ASSERT_TRUE(u) << u.error().full_text();
    EXPECT_EQ(u->query(), c.query);
    EXPECT_EQ(u->fragment(), c.fragment);
    EXPECT_EQ(u->href(), c.href);
    EXPECT_TRUE(u->user().empty());
    EXPECT_FALSE(u->password());
  }
  auto base = Url::parse("https://site.example/p?");
  ASSERT_TRUE(base);
  auto only_fragment = base->resolve("#x");
  ASSERT_TRUE(only_fragment);
  EXPECT_EQ(only_fragment->query(), "");  // the base's empty query is kept
  EXPECT_EQ(only_fragment->fragment(), "x");
  auto other_path = base->resolve("q#");
  ASSERT_TRUE(other_path);
  EXPECT_FALSE(other_path->query());
  EXPECT_EQ(other_path->fragment(), "");
  auto user_info = base->resolve("https://:@other.example/");
  ASSERT_TRUE(user_info);
  EXPECT_EQ(user_info->href(), "https://other.example/");
}

TEST(Url, RefusesRelativeAndMalformedInput) {
  for (const char* bad : {"/relative/path", "example.com/x", "", "https://exa mple.com/", "http://[::1/"}) {
    SCOPED_TRACE(bad);
    auto u = Url::parse(bad);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().message, "Некорректный адрес");
    EXPECT_TRUE(u.error().cause);
  }
}

TEST(Url, ResolvesReferencesAsRfc3986) {
  auto base = Url::parse("https://site.example/base/dir/");
  ASSERT_TRUE(base);
  struct Case {
    const char* ref;
    const char* out;
  };
  const Case cases[] = {
      {"launcher/config", "https://site.example/base/dir/launcher/config"},
      {"../up", "https://site.example/base/up"},
      {"/root", "https://site.example/root"},
      {"//other.example/x", "https://other.example/x"},
      {"?q=2", "https://site.example/base/dir/?q=2"},
      {"http://elsewhere.example/", "http://elsewhere.example/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    auto r = base->resolve(c.ref);
    ASSERT_TRUE(r) << r.error().full_text();
    EXPECT_EQ(r->href(), c.out);
  }
  auto no_slash = Url::parse("https://site.example/base/file");
  ASSERT_TRUE(no_slash);
  EXPECT_EQ(no_slash->resolve("other")->href(), "https://site.example/base/other");
}

TEST(Url, ComparesOrigins) {
  auto a = Url::parse("https://h.example/a");
  auto b = Url::parse("https://h.example:443/b");
  auto c = Url::parse("https://h.example:444/a");
  auto d = Url::parse("http://h.example/a");
  ASSERT_TRUE(a && b && c && d);
  EXPECT_TRUE(a->same_origin(*b));
  EXPECT_FALSE(a->same_origin(*c));
  EXPECT_FALSE(a->same_origin(*d));
  EXPECT_TRUE(Url::parse("http://[::1]:9/")->is_loopback_host());
  EXPECT_FALSE(Url::parse("http://127.0.0.2/")->is_loopback_host());
}

}  // namespace
}  // namespace tarnell
