/*
 * Wraps one OpenSSL Ed25519 key, generated fresh or read from a PEM file and freed by the
 * destructor, and gives its raw public key and its signatures as base64.
 */
#include "tests/support/signer.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <stdexcept>

namespace velmorine::testing {

std::string Base64(std::string_view raw) {
  // Room for 4 characters per started group of 3 bytes plus the NUL that EVP_EncodeBlock writes:
  // 32 bytes take 45, of which 44 are kept.
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

Signer::Signer() {
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  EVP_PKEY_keygen_init(c);
  EVP_PKEY_keygen(c, &pkey_);
  EVP_PKEY_CTX_free(c);
}

Signer::Signer(const std::string& pemFile) {
  if (FILE* f = std::fopen(pemFile.c_str(), "r")) {
    pkey_ = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
  }
  if (pkey_ == nullptr) throw std::runtime_error("cannot read " + pemFile);
}

Signer::~Signer() { EVP_PKEY_free(pkey_); }

std::string Signer::PublicText() const {
  unsigned char pub[32];
  size_t len = sizeof pub;
  EVP_PKEY_get_raw_public_key(pkey_, pub, &len);
  return Base64(std::string_view(reinterpret_cast<char*>(pub), len));
}

std::string Signer::Sign(std::string_view data) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // No digest is named: Ed25519 signs the whole message in the single EVP_DigestSign call.
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey_);
  unsigned char sig[64];
  size_t len = sizeof sig;
  EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  EVP_MD_CTX_free(ctx);
  // 64 signature bytes give 88 base64 characters before the newline.
  return Base64(std::string_view(reinterpret_cast<char*>(sig), len)) + "\n";
}

}  // namespace velmorine::testing
