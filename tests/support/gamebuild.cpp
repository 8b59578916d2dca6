/*
 * Builds game content for tests: a SHA-256 hex digest, a gzip tar holding one executable, and a
 * JSON manifest listing each file's size, digest, exec flag and chunk index. Publish puts every
 * file, and its index if any, under files/<id>/<version>/, which matches the manifest's base. It
 * then publishes the manifest at games/<id>.json. Payload gives repeatable bytes from a seed.
 */
#include "tests/support/gamebuild.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

namespace velmorine::testing {

std::string Sha256Hex(const std::string& data) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    // Two lowercase digits per byte, high nibble first, so 0xAB becomes "ab" and a digest becomes
    // 64 characters.
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

std::string LauncherArchive(const std::string& binary) {
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_add_filter_gzip(a);
  // The archive is written into this fixed buffer of the binary's size plus 1 MiB. Afterwards,
  // used holds the bytes actually written, and the buffer is cut down to that.
  std::string out(binary.size() + (1 << 20), '\0');
  size_t used = 0;
  archive_write_open_memory(a, out.data(), out.size(), &used);
  archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, "velmorine");
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0755);
  archive_entry_set_size(e, static_cast<int64_t>(binary.size()));
  archive_write_header(a, e);
  archive_write_data(a, binary.data(), binary.size());
  archive_entry_free(e);
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

std::string GameBuild::Manifest() const {
  std::string files_json;
  // The files come in the map's key order, so the same build always yields the same manifest
  // bytes.
  for (const auto& [path, f] : files) {
    if (!files_json.empty()) files_json += ",";
    files_json += R"({"path":")" + path + R"(","size":)" + std::to_string(f.content.size()) + R"(,"sha256":")" +
                  Sha256Hex(f.content) + "\"" + (f.exec ? R"(,"exec":true)" : "");
    if (!f.index.empty()) {
      // The chunk index's URL is relative: the file's own path with ".vmci" added, where Publish
      // puts it.
      files_json += R"(,"chunks":{"url":")" + path + R"(.vmci","size":)" + std::to_string(f.index.size()) +
                    R"(,"sha256":")" + Sha256Hex(f.index) + "\"}";
    }
    files_json += "}";
  }
  return R"({"id":")" + id + R"(","name":"Demo","version":")" + version + R"(","platforms":{"linux-x86_64":{"base":"files/)" +
         id + "/" + version + R"(/","exe":")" + exe + R"(","files":[)" + files_json + "]}}}";
}

std::string GameBuild::Publish(FakePublisher& pub) const {
  for (const auto& [path, f] : files) {
    pub.Put("files/" + id + "/" + version + "/" + path, f.content);
    if (!f.index.empty()) pub.Put("files/" + id + "/" + version + "/" + path + ".vmci", f.index);
  }
  const std::string doc = Manifest();
  pub.Publish("games/" + id + ".json", doc);
  return doc;
}

}  // namespace velmorine::testing

namespace velmorine::testing {

std::string Payload(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  // The multiply-and-add keeps seed 0 from starting xorshift at zero, where it would stay: 0
  // becomes 1.
  seed = seed * 2654435761u + 1;
  for (char& c : s) {
    seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
    // Each byte is the low eight bits of the state after one xorshift step, using shifts 13, 17
    // and 5.
    c = static_cast<char>(seed);
  }
  return s;
}

}  // namespace velmorine::testing
