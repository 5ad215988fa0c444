/*
 * Checks how a signed document is opened and written: a JSON envelope holds a format number, a
 * Base64 zstd frame and a Base64 RSA-PSS signature made over the compressed frame, not over the
 * text. Opening goes from the length cap through envelope, Base64 and signature to decompression,
 * and a failure at one stage has its own message. The tests alter one part of a good envelope at a
 * time and compare that message. signed_envelope() signs whatever frame it is given, so defects of
 * the frame itself get past the signature stage.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>
#include <string>

#include "release/release_envelope.hpp"
#include "release/release_key.hpp"
#include "release/release_test_helpers.hpp"
#include "support/base64.hpp"

namespace tarnell::release {
namespace {

using test::envelope_json;
using test::generated_release_keys;
using test::pss_sign;
using test::zstd_frame;

// 30 bytes in UTF-8, as each Cyrillic letter takes two. A test below patches the length in the
// frame header and needs it to fit in one byte, so keep the text short.
const std::string kDocument = R"({"hello":"мир","n":[1,2,3]})";

// The frame is signed exactly as given, even when it is not zstd at all. That is how a test gets
// beyond the signature and reaches the decompression checks.
std::string signed_envelope(std::string_view frame, int salt = 32) {
  return envelope_json(frame, pss_sign(generated_release_keys().private_pem, frame, salt));
}

// Uses the public half of the key that signed_envelope() signs with; tests of other keys call
// open_signed_text directly.
Result<std::string> open(std::string_view envelope, const SignedDocumentKind& kind = kPointerDocument) {
  return open_signed_text(envelope, generated_release_keys().public_pem, kind);
}

// Folds success into a marker that is no error text, so one comparison covers both the outcome and
// its reason.
std::string message_of(const Result<std::string>& r) { return r ? std::string("<opened>") : r.error().message; }

TEST(SignedEnvelope, OpensAGoodEnvelopeInBothForms) {
  const std::string frame = zstd_frame(kDocument);
  const std::string sig = pss_sign(generated_release_keys().private_pem, frame);
  auto object = open(envelope_json(frame, sig));
  ASSERT_TRUE(object) << object.error().full_text();
  EXPECT_EQ(*object, kDocument);

  // In the array form the position replaces the names: format, payload, signature.
  const std::string array = "[2, \"" + base64_encode(frame) + "\", \"" + base64_encode(sig) + "\"]";
  EXPECT_EQ(message_of(open(array)), "<opened>");

  // A member of another name is skipped, white space around the value is fine.
  const std::string extra = " {\"note\":{\"x\":[1,null]},\"format\":2,\"signature\":\"" + base64_encode(sig) +
                            "\",\"payload\":\"" + base64_encode(frame) + "\"}\n";
  // The signature stands before the payload here, so this also shows that the order of members
  // does not matter.
  EXPECT_EQ(message_of(open(extra)), "<opened>");
}

TEST(SignedEnvelope, RefusesTamperedDocumentsWithTheirOwnMessage) {
  const auto& keys = generated_release_keys();
  const std::string frame = zstd_frame(kDocument);
  const std::string sig = pss_sign(keys.private_pem, frame);
  const std::string good_payload = base64_encode(frame);
  const std::string good_sig = base64_encode(sig);
  auto with = [](std::string_view payload_b64, std::string_view sig_b64, std::string_view format = "2") {
    return "{\"format\":" + std::string(format) + ",\"payload\":\"" + std::string(payload_b64) + "\",\"signature\":\"" +
           std::string(sig_b64) + "\"}";
  };
  // A single bit is changed and the length stays the same, so only the verification itself can
  // notice it.
  std::string flipped = sig;
  flipped[100] ^= 0x01;
  std::string payload_flipped = frame;
  payload_flipped[payload_flipped.size() / 2] ^= 0x20;
  // Unpacks to the same text but consists of other bytes. It must be refused with the old
  // signature, which shows that the frame is what is signed.
  const std::string same_document_other_frame = test::zstd_frame_with_checksum(kDocument);
  ASSERT_NE(same_document_other_frame, frame);
  std::string lf_payload = good_payload;
  lf_payload.insert(4, "\\n");  // an escaped line break: valid JSON, not Base64
  // A frame whose Base64 needs padding, signed, then written without its padding.
  std::string padded_frame = frame;
  // Base64 has padding only when the length is not a multiple of 3, so spaces are appended to the
  // document until the frame's length fits that need.
  for (int spaces = 1; padded_frame.size() % 3 == 0; ++spaces)
    padded_frame = zstd_frame(kDocument + std::string(spaces, ' '));
  // The last character before the padding has unused low bits that must be zero. With one leftover
  // byte it holds 2 real bits and 4 unused ones, so adding 1, for example A to B, decodes to the
  // same byte but is not canonical. One of the rows below does this.
  std::string unpadded = base64_encode(padded_frame);
  while (unpadded.back() == '=') unpadded.pop_back();
  const std::string padded_sig = base64_encode(pss_sign(keys.private_pem, padded_frame));
  // Control: with its padding this envelope opens, so the rows without it fail for the padding
  // alone.
  ASSERT_TRUE(open(with(base64_encode(padded_frame), padded_sig)));

  // A frame whose header declares one byte more than it holds.
  std::string lying = zstd_frame(kDocument, 3);
  // After the 4 magic bytes comes the descriptor; its top two bits being zero, together with the
  // next check, confirm that byte 5 is the whole content size. It is then raised from 30 to 31.
  // Should the frame layout change, these assertions stop the test before the wrong byte is
  // patched.
  ASSERT_EQ(static_cast<unsigned char>(lying[4]) & 0xC0, 0x00);  // one-byte content size field
  ASSERT_EQ(static_cast<unsigned char>(lying[5]), kDocument.size());
  lying[5] = static_cast<char>(kDocument.size() + 1);

  // A run of one letter compresses to very little, so the envelope stays far below the text cap
  // and the declared size is what gets refused.
  const std::string sized_over = zstd_frame(std::string(kMaxSignedDocumentBytes + 1, 'a'));

  struct Case {
    const char* name;
    std::string envelope;
    const char* message;
  };
  // Several rows keep the signature at its proper 384 bytes, so a length check alone would not do:
  // the left-padded one is a zero byte plus the first 383, and the one of all ones is a number too
  // large for the key. The salt rows are genuine signatures with a salt length other than 32. The
  // rows built by signed_envelope() with the default salt carry valid signatures and fail only at
  // the frame.
  const Case cases[] = {
      {"format 3", with(good_payload, good_sig, "3"), "Неподдерживаемый конверт выпуска"},
      {"format 0", with(good_payload, good_sig, "0"), "Неподдерживаемый конверт выпуска"},
      {"flipped signature bit", with(good_payload, base64_encode(flipped)), "Подпись выпуска не прошла проверку"},
      {"signature one byte short", with(good_payload, base64_encode(sig.substr(1))),
       "Подпись выпуска не прошла проверку"},
      {"signature one byte long", with(good_payload, base64_encode(sig + "x")), "Подпись выпуска не прошла проверку"},
      {"signature left-padded", with(good_payload, base64_encode(std::string(1, '\0') + sig.substr(0, 383))),
       "Подпись выпуска не прошла проверку"},
      {"salt of 20 bytes", signed_envelope(frame, 20), "Подпись выпуска не прошла проверку"},
      {"salt of 0 bytes", signed_envelope(frame, 0), "Подпись выпуска не прошла проверку"},
      {"signature all ones (not below the modulus)", with(good_payload, base64_encode(std::string(384, '\xff'))),
       "Подпись выпуска не прошла проверку"},
      {"payload byte changed", with(base64_encode(payload_flipped), good_sig), "Подпись выпуска не прошла проверку"},
      {"same document, other frame", with(base64_encode(same_document_other_frame), good_sig),
       "Подпись выпуска не прошла проверку"},
      {"payload with a line break", with(lf_payload, good_sig), "Некорректный Base64"},
      {"payload without padding", with(unpadded, padded_sig), "Некорректный Base64"},
      {"signature with a space", with(good_payload, " " + good_sig.substr(1)), "Некорректный Base64"},
      {"payload with trailing bits",
       with(base64_encode(padded_frame).replace(unpadded.size() - 1, 1, 1, static_cast<char>(unpadded.back() + 1)),
            padded_sig),
       "Некорректный Base64"},
      {"streamed frame without size", signed_envelope(test::zstd_frame_without_size(kDocument)),
       "Не указан размер zstd"},
      {"frame declaring 0 bytes", signed_envelope(zstd_frame("")), "Некорректный размер документа"},
      {"frame declaring 64 MiB + 1", signed_envelope(sized_over), "Некорректный размер документа"},
      {"not zstd at all", signed_envelope(kDocument), "Некорректный zstd"},
      {"cut-short frame header", signed_envelope(frame.substr(0, 5)), "Некорректный zstd"},
      {"skippable frame", signed_envelope(std::string("\x50\x2a\x4d\x18\x00\x00\x00\x00", 8)), "Некорректный zstd"},
      {"declared size differs", signed_envelope(lying), "Не удалось распаковать zstd"},
      {"bytes after the frame", signed_envelope(frame + "x"), "Не удалось распаковать zstd"},
      {"empty frame after the frame", signed_envelope(frame + zstd_frame("")), "Не удалось распаковать zstd"},
      {"truncated frame", signed_envelope(frame.substr(0, frame.size() - 3)), "Не удалось распаковать zstd"},
  };
  // The ASSERT ends the loop if an envelope opens, because there is then no error to read.
  for (const auto& c : cases) {
    auto r = open(c.envelope);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name << ": " << r.error().full_text();
  }

  // Signed by another key: the verifier's own reason is kept beneath the fixed sentence.
  auto other = open_signed_text(signed_envelope(frame), test::other_release_keys().public_pem, kPointerDocument);
  // Pins both layers: callers see the fixed sentence, while the cause keeps a non-empty detail for
  // diagnosis.
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, "Подпись выпуска не прошла проверку");
  ASSERT_TRUE(other.error().cause);
  EXPECT_FALSE(other.error().cause->message.empty());
}

TEST(SignedEnvelope, CapsTheTextBeforeParsing) {
  // Padding after the value is white space, which the reader would accept: only the cap refuses.
  const std::string good = signed_envelope(zstd_frame(kDocument));
  // The size must not be below that of the good envelope, or the unsigned subtraction would wrap
  // around.
  auto padded_to = [&](std::size_t size) { return good + std::string(size - good.size(), ' '); };
  // The channel limit is inclusive: 65,536 bytes open and one more is refused. The pointer kind
  // accepts far longer text, up to its own cap.
  EXPECT_EQ(message_of(open(padded_to(65536), kChannelDocument)), "<opened>");
  EXPECT_EQ(message_of(open(padded_to(65537), kChannelDocument)), "Канал слишком большой");
  EXPECT_EQ(message_of(open(padded_to(kMaxSignedDocumentBytes), kPointerDocument)), "<opened>");
  // These three kinds share one cap and one message. The text is not JSON, so a parser run before
  // the length check would give a different error.
  for (const auto* kind : {&kPointerDocument, &kManifestDocument, &kBundleManifestDocument}) {
    // Not even JSON: refused on length alone.
    EXPECT_EQ(message_of(open(std::string(kMaxSignedDocumentBytes + 1, 'x'), *kind)),
              "Превышен размер подписанного документа");
  }
}

TEST(SignedEnvelope, RefusesUnreadableEnvelopesAndKeys) {
  const std::string frame = zstd_frame(kDocument);
  const std::string sig = base64_encode(pss_sign(generated_release_keys().private_pem, frame));
  const std::string payload = base64_encode(frame);
  // Each entry is wrong in its structure or number form while its Base64 parts, where present, are
  // good. 4294967298 is 2^32 + 2 and would turn into the valid 2 if it were cut to 32 bits; 2.0
  // and 2e0 equal 2 in value but are not written as integers.
  const std::string bad[] = {
      "",
      "null",
      "{\"format\":\"2\",\"payload\":\"" + payload + "\",\"signature\":\"" + sig + "\"}",
      "{\"format\":2.0,\"payload\":\"" + payload + "\",\"signature\":\"" + sig + "\"}",
      "{\"format\":2e0,\"payload\":\"" + payload + "\",\"signature\":\"" + sig + "\"}",
      "{\"format\":-2,\"payload\":\"" + payload + "\",\"signature\":\"" + sig + "\"}",
      "{\"format\":4294967298,\"payload\":\"" + payload + "\",\"signature\":\"" + sig + "\"}",
      "{\"format\":2,\"payload\":\"" + payload + "\"}",
      "{\"format\":2,\"format\":2,\"payload\":\"" + payload + "\",\"signature\":\"" + sig + "\"}",
      "{\"format\":2,\"payload\":null,\"signature\":\"" + sig + "\"}",
      "[2,\"" + payload + "\"]",
      "[2,\"" + payload + "\",\"" + sig + "\",1]",
      "{\"format\":2,\"payload\":\"" + payload + "\",\"signature\":\"" + sig + "\"} x",
      "{\"format\":2,\"payload\":\"" + payload + "\",\"signature\":\"" + sig + "\"",
  };
  // Messages of the stages after reading. Meeting one of them would mean that a malformed envelope
  // had been read and passed on.
  const std::set<std::string> own_messages = {"Неподдерживаемый конверт выпуска", "Подпись выпуска не прошла проверку",
                                              "Некорректный Base64", "<opened>"};
  for (const auto& text : bad) {
    auto r = open(text);
    EXPECT_FALSE(r) << text.substr(0, 60);
    EXPECT_FALSE(own_messages.contains(message_of(r))) << text.substr(0, 60) << ": " << message_of(r);
    // Reading alone refuses the text as well, without a key or a signature check.
    EXPECT_FALSE(read_envelope(text)) << text.substr(0, 60);
  }

  const std::string good = envelope_json(frame, pss_sign(generated_release_keys().private_pem, frame));
  // The envelope is good, so the key is the only thing at fault: empty, not PEM, a private key in
  // place of the public one, and PEM armour around bytes that are no key.
  for (const std::string& key : {std::string(), std::string("not a key"), generated_release_keys().private_pem,
                                 std::string("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n")}) {
    auto r = open_signed_text(good, key, kPointerDocument);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Ключ выпуска не читается");
  }
}

TEST(SignedEnvelope, WriteEnvelopeRoundTrips) {
  const auto& keys = generated_release_keys();
  auto private_key = read_private_key_pem(keys.private_pem);
  ASSERT_TRUE(private_key) << private_key.error().full_text();
  // Keys are given out of order, and there are a nested object, a null and a non-ASCII letter, to
  // pin the exact text that gets signed.
  const nlohmann::json document = {{"zeta", 1}, {"alpha", {{"b", "в"}, {"a", nullptr}}}, {"list", {1, 2, 3}}};
  auto envelope = write_envelope(document, *private_key);
  ASSERT_TRUE(envelope) << envelope.error().full_text();

  auto parsed = nlohmann::json::parse(*envelope);
  // These 12 characters fix the format number as the first member. The parsed object cannot show
  // this, since it sorts its keys.
  EXPECT_EQ(envelope->substr(0, 12), "{\"format\":2,");
  EXPECT_EQ(parsed.size(), 3u);
  EXPECT_EQ(base64_decode(parsed["signature"].get<std::string>())->size(), 384u);

  auto text = open(*envelope);
  ASSERT_TRUE(text) << text.error().full_text();
  // Compact, with sorted keys on both levels and the Cyrillic letter unescaped.
  EXPECT_EQ(*text, R"({"alpha":{"a":null,"b":"в"},"list":[1,2,3],"zeta":1})");
  EXPECT_EQ(nlohmann::json::parse(*text), document);

  // Signatures are fresh (random salt) yet both verify.
  auto again = write_envelope(document, *private_key);
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *envelope);
  EXPECT_TRUE(open(*again));

  auto public_only = read_public_key_pem(keys.public_pem);
  ASSERT_TRUE(public_only);
  // A public key cannot sign, and the string below is not valid UTF-8, which the JSON library
  // rejects by throwing. Both must come back as a failed result and not as an exception.
  EXPECT_FALSE(write_envelope(document, *public_only));
  EXPECT_FALSE(write_envelope(nlohmann::json("\xff"), *private_key));
}

TEST(SignedEnvelope, BuiltInKeyOfTestBuildsIsTheRepositoryTestKey) {
  if (built_in_release_key().empty()) GTEST_SKIP() << "this build embeds no release key";
  // The length is checked on its own before the text, so a changed line break or a cut key shows
  // up as a number.
  const auto keys = test::repository_test_keys();
  // The built-in text is the PEM file without its final line break: 624 characters.
  EXPECT_EQ(built_in_release_key().size(), 624u);
  EXPECT_EQ(std::string(built_in_release_key()) + "\n", keys.public_pem);
  // Seals with the private half and opens with the built-in text, which shows that the key reader
  // copes with PEM lacking its final line break.
  auto text = open_signed_text(test::seal_text(kDocument, keys.private_pem), built_in_release_key(), kPointerDocument);
  ASSERT_TRUE(text) << text.error().full_text();
  EXPECT_EQ(*text, kDocument);
}

}  // namespace
}  // namespace tarnell::release
