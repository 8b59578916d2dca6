// An Ed25519 key pair made in-process, to sign test documents.
#pragma once

#include <string>
#include <string_view>

typedef struct evp_pkey_st EVP_PKEY;

namespace velmorine::testing {

class Signer {
 public:
  Signer();
  // The key pair of a PEM private key file (the development key).
  explicit Signer(const std::string& pemFile);
  ~Signer();
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;

  // The public key as the launcher embeds it: 44 base64 characters.
  std::string PublicText() const;
  // The detached signature file's content: base64 of 64 bytes and a newline.
  std::string Sign(std::string_view data) const;

 private:
  EVP_PKEY* pkey_ = nullptr;
};

std::string Base64(std::string_view raw);

}  // namespace velmorine::testing
