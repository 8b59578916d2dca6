/*
 * Makes and uses the publisher's Ed25519 signing key through OpenSSL. keygen writes a new key pair
 * into a folder, the private key as PEM and the public key as one base64 line, and sign loads that
 * PEM key and writes a base64 signature beside each named file as file.sig.
 */
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "base/fs.h"
#include "store/store.h"
#include "tools/publish/commands.h"
#include "tools/publish/common.h"

namespace velmorine::publish {
namespace {

namespace fs = std::filesystem;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Result<Pkey> loadKey(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return Fail(PathErr("open", path, errno));
  // The file is closed as soon as the PEM is read; an unreadable key and a key of another type
  // give the same error.
  Pkey key(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) {
    return Fail(NewError(fmt::format("{}: not an Ed25519 private key", path)));
  }
  return key;
}

}  // namespace

Err keygen(const std::string& dir) {
  const std::string priv = JoinPath(dir, "publisher.key");
  // An existing private key stops the run before any key is made, so running keygen twice never
  // replaces the first key.
  if (fs::exists(priv)) return NewError(fmt::format("{} exists; not overwriting a signing key", priv));
  EVP_PKEY* raw = nullptr;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                   EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
    return NewError("keygen: OpenSSL could not make a key");
  }
  Pkey key(raw);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  unsigned char pub[32];
  size_t publen = sizeof pub;
  EVP_PKEY_get_raw_public_key(key.get(), pub, &publen);
  // The private key is written 0600, before the public one.
  RETURN_IF_ERROR(store::WriteAtomic(priv, std::string_view(data, static_cast<size_t>(len)), 0600));
  // 32 raw bytes encode to 44 base64 characters, with a newline after.
  const std::string pubText = base64(std::string_view(reinterpret_cast<char*>(pub), publen)) + "\n";
  RETURN_IF_ERROR(store::WriteAtomic(JoinPath(dir, "publisher.pub"), pubText, 0644));
  std::printf("%s", pubText.c_str());
  return nullptr;
}

Err sign(const std::string& keyPath, const std::vector<std::string>& files) {
  ASSIGN_OR_RETURN(Pkey key, loadKey(keyPath));
  for (const std::string& file : files) {
    ASSIGN_OR_RETURN(std::string doc, ReadFile(file));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char sig[64];
    size_t len = sizeof sig;
    // Ed25519 signs the whole document in one call with no separate digest, hence the null digest
    // and one-shot EVP_DigestSign; the signature is 64 bytes.
    if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(doc.data()), doc.size()) != 1) {
      return NewError(fmt::format("{}: signing failed", file));
    }
    // Files are signed in order; a failure returns at once, and .sig files already written for
    // earlier files stay.
    RETURN_IF_ERROR(store::WriteAtomic(file + ".sig", base64(std::string_view(reinterpret_cast<char*>(sig), len)) + "\n", 0644));
  }
  return nullptr;
}


}  // namespace velmorine::publish
