// SHA-256 through OpenSSL's EVP interface, which uses the CPU's SHA
// extensions where there are any.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

namespace velmorine::durable {

class Sha256 {
 public:
  Sha256();
  void Update(std::string_view data);
  void Reset();
  // 64 lowercase hexadecimal digits of what was fed so far.
  std::string HexDigest() const;

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

}  // namespace velmorine::durable
