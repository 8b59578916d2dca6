/*
 * Decodes standard padded base64 strictly and uses it to read the publisher's 32-byte Ed25519
 * public key and to check detached signatures with OpenSSL. ParseKey and Verify both trim white
 * space and then go through DecodeBase64; Embedded parses the key compiled into the program.
 */
#include "trust/trust.h"

#include <openssl/evp.h>

#include <memory>

#include <fmt/format.h>

#include "base/text.h"
#include "buildinfo.h"

namespace velmorine::trust {
namespace {

// Deleters so the OpenSSL objects are freed on every return from Verify.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Value of a base64 alphabet character, 0 to 63, or -1 for anything else; the caller gives '=' its
// own mark, -2.
int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Err corrupt(size_t at) { return NewError(fmt::format("illegal base64 data at input byte {}", at)); }

}  // namespace

Result<std::string> DecodeBase64(std::string_view text) {
  // OpenSSL's decoder is lenient about padding and stray characters; the
  // documents' signatures are checked strictly, so this is done by hand.
  std::string out;
  out.reserve(text.size() / 4 * 3);
  int quad[4];
  size_t at[4];
  int n = 0;
  bool ended = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') continue;
    // After a padded group nothing but line breaks may follow.
    if (ended) return Fail(corrupt(i));
    at[n] = i;
    quad[n] = c == '=' ? -2 : sextet(c);
    if (quad[n] == -1) return Fail(corrupt(i));
    // Symbols are decoded in groups of four; at keeps each symbol's input position, line breaks
    // counted, so an error points at the offending byte.
    if (++n < 4) continue;
    n = 0;
    if (quad[0] < 0) return Fail(corrupt(at[0]));
    if (quad[1] < 0) return Fail(corrupt(at[1]));
    // xx== gives one byte and xxx= two; for bA== that is (27 << 2) | (0 >> 4) = 108, an l.
    if (quad[2] == -2) {
      if (quad[3] != -2) return Fail(corrupt(at[3]));
      out += static_cast<char>((quad[0] << 2) | (quad[1] >> 4));
      ended = true;
    } else if (quad[3] == -2) {
      out += static_cast<char>((quad[0] << 2) | (quad[1] >> 4));
      out += static_cast<char>(((quad[1] & 0xF) << 4) | (quad[2] >> 2));
      ended = true;
    } else {
      out += static_cast<char>((quad[0] << 2) | (quad[1] >> 4));
      out += static_cast<char>(((quad[1] & 0xF) << 4) | (quad[2] >> 2));
      out += static_cast<char>(((quad[2] & 0x3) << 6) | quad[3]);
    }
  }
  // One to three symbols left over mean a cut-off group, reported at the end of the input.
  if (n != 0) return Fail(corrupt(text.size()));
  return out;
}

Result<Key> ParseKey(std::string_view text) {
  auto raw = DecodeBase64(TrimSpace(text));
  if (!raw) return Fail(Prefix("trust: decode public key", raw.error()));
  if (raw->size() != 32) {
    return Fail(NewError(fmt::format("trust: public key is {} bytes, want {}", raw->size(), 32)));
  }
  std::array<uint8_t, 32> pub;
  std::copy(raw->begin(), raw->end(), pub.begin());
  return Key(pub);
}

Result<Key> Embedded() { return ParseKey(buildinfo::kPublicKey); }

Err Key::Verify(std::string_view data, std::string_view signature) const {
  auto sig = DecodeBase64(TrimSpace(signature));
  // An Ed25519 signature is 64 bytes; a decode error is reported as a bad signature too.
  if (!sig || sig->size() != 64) return ErrBadSignature;
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub_.data(), pub_.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return ErrBadSignature;
  // Ed25519 takes no digest, hence the null digest type and the one-shot EVP_DigestVerify.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return ErrBadSignature;
  const int ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                                  reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return ok == 1 ? nullptr : ErrBadSignature;
}

}  // namespace velmorine::trust
