/*
 * Checks how a release pointer is read, first from plain JSON text and then from a signed
 * envelope. The tests share required_members, which gives the seven required members without
 * braces, so that each test can add further members and close the object itself. Reading settles
 * types, missing members and repeated ones; validate_pointer and check_publication_term judge the
 * values of a pointer already read. The last test seals text with a private key, opens it with the
 * matching public key and follows the pointer through writing and reading again.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "release/release_envelope.hpp"
#include "release/release_key.hpp"
#include "release/release_pointer.hpp"
#include "release/release_test_helpers.hpp"
#include "support/rfc3339.hpp"

namespace tarnell::release {
namespace {

// 64 hex digits, used both in the manifest path and as manifestSha256, so that the two agree.
const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Keep "format" first: the refusal test cuts the text at the first comma to replace or drop that
// member.
std::string required_members() {
  return R"("format":2,"version":"1.0.0","manifest":"releases/)" + kDigest + R"(.json","manifestSha256":")" + kDigest +
         R"(","totalSize":10,"packedSize":8,"created":"2030-01-01T00:00:00Z")";
}

TEST(PointerReader, ReadsEveryMemberAndDefaults) {
  // Two things are tolerated here: the unknown member "future", nested values included, and a
  // language repeated inside notes. A repeated member of the pointer itself is refused, as a later
  // test shows.
  const std::string full = "{" + required_members() +
                           R"(,"sequence":7,"expires":"2030-02-01T00:00:00Z","purpose":"tarnell-client",)"
                           R"("notes":{"ru":["а","б"],"en":["x"],"en":["y"]},"future":{"a":[1,2,{}]}})";
  auto p = read_pointer(full);
  ASSERT_TRUE(p) << p.error().full_text();
  EXPECT_EQ(p->format, 2u);
  EXPECT_EQ(p->version, "1.0.0");
  EXPECT_EQ(p->manifestSha256, kDigest);
  EXPECT_EQ(p->totalSize, 10u);
  EXPECT_EQ(p->packedSize, 8u);
  EXPECT_EQ(p->sequence, 7u);
  EXPECT_EQ(p->expires, "2030-02-01T00:00:00Z");
  EXPECT_EQ(p->purpose, "tarnell-client");
  EXPECT_EQ(p->notes, (ReleaseNotes{{"en", {"y"}}, {"ru", {"а", "б"}}}));  // the later "en" wins

  auto minimal = read_pointer("{" + required_members() + "}");
  ASSERT_TRUE(minimal) << minimal.error().full_text();
  EXPECT_EQ(minimal->sequence, 0u);
  EXPECT_FALSE(minimal->expires);
  EXPECT_FALSE(minimal->purpose);
  EXPECT_TRUE(minimal->notes.empty());

  // For expires and purpose null means the same as leaving them out, and white space after the
  // document is accepted.
  auto nulls = read_pointer("{" + required_members() + R"(,"expires":null,"purpose":null})" + " \n\t");
  ASSERT_TRUE(nulls) << nulls.error().full_text();
  EXPECT_FALSE(nulls->expires);
  EXPECT_TRUE(validate_pointer(*nulls));
  // Reading and validation accept a pointer without expiry and sequence, but the publication check
  // refuses it even at the very moment of its creation.
  auto term = check_publication_term(*nulls, *parse_rfc3339("2030-01-01T00:00:00Z"));
  ASSERT_FALSE(term);
  EXPECT_EQ(term.error().message, "Указатель клиента требует обновления на сервере");
}

TEST(PointerReader, ReadsTheArrayForm) {
  // Members are taken by position, in the order of required_members. Sequence, expires, purpose
  // and notes may follow, which makes seven to eleven elements.
  const std::string seven =
      R"([2,"1.0.0","releases/)" + kDigest + R"(.json",")" + kDigest + R"(",10,8,"2030-01-01T00:00:00Z")";
  auto short_form = read_pointer(seven + "]");
  ASSERT_TRUE(short_form) << short_form.error().full_text();
  EXPECT_EQ(short_form->sequence, 0u);
  auto object_form = read_pointer("{" + required_members() + "}");
  EXPECT_EQ(*short_form, *object_form);

  auto full = read_pointer(seven + R"(,3,"2030-02-01T00:00:00Z","tarnell-client",{"en":["hi"]}])");
  ASSERT_TRUE(full) << full.error().full_text();
  EXPECT_EQ(full->sequence, 3u);
  EXPECT_EQ(full->notes.at("en").at(0), "hi");

  // Six elements: created is missing.
  EXPECT_FALSE(read_pointer(R"([2,"1.0.0","releases/)" + kDigest + R"(.json",")" + kDigest + R"(",10,8])"));
  // Unlike an unknown member of an object, an element past the eleventh is refused.
  EXPECT_FALSE(read_pointer(seven + R"(,3,null,null,{},"twelfth"])"));
}

TEST(PointerReader, RefusesWrongTypesAndDuplicates) {
  const std::string req = required_members();
  // Each text differs from a readable pointer in one point. Null is refused for sequence and
  // notes, though expires and purpose take it. 18446744073709551616 is 2^64 and 4294967296 is
  // 2^32, each one above the largest value of a 64-bit or 32-bit unsigned number. The last text
  // puts named members into an array, which is not JSON.
  const std::string bad[] = {
      "{" + req + R"(,"sequence":null})",
      "{" + req + R"(,"notes":null})",
      "{" + req + R"(,"sequence":-1})",
      "{" + req + R"(,"sequence":1.0})",
      "{" + req + R"(,"sequence":18446744073709551616})",
      "{" + req + R"(,"expires":5})",
      "{" + req + R"(,"notes":{"en":"line"}})",
      "{" + req + R"(,"notes":{"en":[1]}})",
      "{" + req + R"(,"format":2})",
      "{" + req + R"(,"created":"2030-01-01T00:00:00Z"})",
      R"({"format":4294967296,)" + req.substr(req.find(',') + 1) + "}",
      R"({"format":"2",)" + req.substr(req.find(',') + 1) + "}",
      "{" + req.substr(req.find(',') + 1) + "}",  // no format
      "{" + req + "} {}",
      "[" + req + "]",
  };
  for (const auto& text : bad) EXPECT_FALSE(read_pointer(text)) << text;
}

TEST(PointerReader, OpensASignedPointerEndToEnd) {
  const auto& keys = test::generated_release_keys();
  const std::string document = "{" + required_members() + R"(,"sequence":1,"expires":"2030-02-01T00:00:00Z"})";
  auto pointer = open_signed_pointer(test::seal_text(document, keys.private_pem), keys.public_pem);
  ASSERT_TRUE(pointer) << pointer.error().full_text();
  EXPECT_EQ(pointer->sequence, 1u);

  // Signed and sized but not a pointer: the JSON reader's error, not one of the envelope's.
  auto wrong = open_signed_pointer(test::seal_text(R"({"format":2})", keys.private_pem), keys.public_pem);
  ASSERT_FALSE(wrong);
  // Looks for a part of the message only, so the reader may add details such as a position.
  EXPECT_NE(wrong.error().message.find("missing field"), std::string::npos) << wrong.error().message;
  auto not_json =
      open_signed_pointer(test::seal_text("{" + required_members() + "} x", keys.private_pem), keys.public_pem);
  ASSERT_FALSE(not_json);
  EXPECT_NE(not_json.error().message.find("trailing characters"), std::string::npos) << not_json.error().message;

  // A pointer written by write_envelope and its JSON value opens to the same pointer.
  auto private_key = read_private_key_pem(keys.private_pem);
  ASSERT_TRUE(private_key);
  // The text written here need not equal the document sealed above; what has to survive is the
  // pointer, compared as a whole below.
  auto envelope = write_envelope(write_pointer_json(*pointer), *private_key);
  ASSERT_TRUE(envelope);
  auto again = open_signed_pointer(*envelope, keys.public_pem);
  ASSERT_TRUE(again) << again.error().full_text();
  EXPECT_EQ(*again, *pointer);

  // The build's own key, whose private half the tests keep.
  if (!built_in_release_key().empty()) {
    const auto repo = test::repository_test_keys();
    // Seals the same document with another key pair, so the result must equal the pointer opened
    // with the generated keys. A build whose own key is empty skips this part.
    auto built_in = open_signed_pointer(test::seal_text(document, repo.private_pem), built_in_release_key());
    ASSERT_TRUE(built_in) << built_in.error().full_text();
    EXPECT_EQ(*built_in, *pointer);
  }
}

}  // namespace
}  // namespace tarnell::release
