#include "trust/trust.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

namespace velmorine::trust {
namespace {

std::string base64(std::string_view raw) {
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// A fresh key pair made in-process: the public key's text and a signer.
struct Signer {
  EVP_PKEY* pkey = nullptr;
  Signer() {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(c);
    EVP_PKEY_keygen(c, &pkey);
    EVP_PKEY_CTX_free(c);
  }
  ~Signer() { EVP_PKEY_free(pkey); }
  std::string publicText() const {
    unsigned char pub[32];
    size_t len = sizeof pub;
    EVP_PKEY_get_raw_public_key(pkey, pub, &len);
    return base64(std::string_view(reinterpret_cast<char*>(pub), len));
  }
  std::string sign(std::string_view data) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey);
    unsigned char sig[64];
    size_t len = sizeof sig;
    EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    EVP_MD_CTX_free(ctx);
    return base64(std::string_view(reinterpret_cast<char*>(sig), len));
  }
};

TEST(ParseKey, TextForms) {
  Signer s;
  EXPECT_TRUE(ParseKey(s.publicText()));
  EXPECT_TRUE(ParseKey("  " + s.publicText() + "\n"));
  EXPECT_TRUE(Embedded()) << Embedded().error()->text();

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
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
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
  EXPECT_FALSE(DecodeBase64("aGVs bG8="));
  EXPECT_FALSE(DecodeBase64("aGVsbG8"));
  EXPECT_FALSE(DecodeBase64("aGVsbG8=aGVs"));
  EXPECT_FALSE(DecodeBase64("a==="));
}

}  // namespace
}  // namespace velmorine::trust
