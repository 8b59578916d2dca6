/*
 * Checks key parsing, signature verification and the base64 decoder against keys made in the
 * process by the test support Signer.
 */
#include "trust/trust.h"

#include <gtest/gtest.h>

#include "tests/support/signer.h"

namespace velmorine::trust {
namespace {

using testing::Base64;

// In-process keys, with the raw base64 of signatures as these tests want.
struct Signer : testing::Signer {
  std::string publicText() const { return PublicText(); }
  std::string sign(std::string_view data) const {
    std::string s = Sign(data);
    // Drops the last character of Sign's text.
    s.pop_back();
    return s;
  }
};

std::string base64(std::string_view raw) { return Base64(raw); }

TEST(ParseKey, TextForms) {
  Signer s;
  EXPECT_TRUE(ParseKey(s.publicText()));
  EXPECT_TRUE(ParseKey("  " + s.publicText() + "\n"));
  EXPECT_TRUE(Embedded()) << Embedded().error()->text();

  // A 32-byte key is 44 characters ending in one =: 43 leave a group unfinished, ! is no base64
  // symbol, and =A puts padding before a data symbol, each reported at the byte shown.
  const std::string key = s.publicText();
  struct Case {
    std::string text, want;
  } cases[] = {
      // Well-formed base64 of the wrong length.
      {base64(std::string(31, 'x')), "trust: public key is 31 bytes, want 32"},
      {base64(std::string(33, 'x')), "trust: public key is 33 bytes, want 32"},
      {key.substr(0, 43), "trust: decode public key: illegal base64 data at input byte 43"},
      {"!" + key.substr(1), "trust: decode public key: illegal base64 data at input byte 0"},
      {key.substr(0, 42) + "=A", "trust: decode public key: illegal base64 data at input byte 43"},
  };
  for (const auto& c : cases) {
    auto k = ParseKey(c.text);
    ASSERT_FALSE(k) << c.text;
    EXPECT_EQ(k.error()->text(), c.want);
  }
}

TEST(Verify, GoodAndBadSignatures) {
  Signer s;
  const Key k = *ParseKey(s.publicText());
  const std::string doc = R"({"games":[]})";
  const std::string sig = s.sign(doc);
  EXPECT_EQ(k.Verify(doc, sig), nullptr);
  EXPECT_EQ(k.Verify(doc, sig + "\n"), nullptr);
  EXPECT_EQ(k.Verify(doc, "  " + sig + " \r\n"), nullptr);

  Signer other;
  std::string flipped = sig;
  // Changing the symbol to A, or to B when it already is A, always alters the signature.
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  // A failed check is a non-null error, turned into ok, so every entry must read ok.
  const std::string bad[] = {
      k.Verify(doc + "\n", sig) ? "ok" : "",                          // the document changed
      Key(*ParseKey(other.publicText())).Verify(doc, sig) ? "ok" : "",  // another key
      k.Verify(doc, flipped) ? "ok" : "",
      k.Verify(doc, base64(std::string(63, 'x'))) ? "ok" : "",
      k.Verify(doc, base64(std::string(65, 'x'))) ? "ok" : "",
      k.Verify(doc, "not base64") ? "ok" : "",
      k.Verify(doc, "") ? "ok" : "",
  };
  for (const auto& b : bad) EXPECT_EQ(b, "ok");
  EXPECT_EQ(k.Verify(doc, "garbage"), ErrBadSignature);
}

TEST(DecodeBase64, SkipsLineBreaksOnly) {
  EXPECT_EQ(DecodeBase64("aGVs\nbG8=").value(), "hello");
  EXPECT_EQ(DecodeBase64("aGVsbA==").value(), "hell");
  EXPECT_EQ(DecodeBase64("").value(), "");
  // Only line breaks are skipped: a space, missing padding, data after padding and padding in the
  // second place are rejected.
  EXPECT_FALSE(DecodeBase64("aGVs bG8="));
  EXPECT_FALSE(DecodeBase64("aGVsbG8"));
  EXPECT_FALSE(DecodeBase64("aGVsbG8=aGVs"));
  EXPECT_FALSE(DecodeBase64("a==="));
}

}  // namespace
}  // namespace velmorine::trust
