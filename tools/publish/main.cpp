// velmorine-publish: the publisher's tool. It builds and signs exactly the
// documents the launcher trusts, with the launcher's own rules, so that the
// two can never disagree.
//
//   velmorine-publish keygen DIR
//   velmorine-publish game --id ID --name NAME --version V --exe PATH --from BUILD_DIR --publish PUB_DIR
//                          [--chunks-above BYTES]   (16 MiB by default; files above it get a chunk index)
//   velmorine-publish catalog --publish PUB_DIR [--cover ID=PICTURE]... ID[=TAGLINE]...
//   velmorine-publish launcher --version V --archive FILE --publish PUB_DIR
//   velmorine-publish sign KEY FILE...
//   velmorine-publish lint FILE [--kind launcher|catalog|game] [--id ID]
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "chunk/index.h"
#include "cover/picture.h"
#include "durable/sha256.h"
#include "manifest/manifest.h"
#include "store/store.h"
#include "trust/trust.h"

using namespace velmorine;
namespace fs = std::filesystem;

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

std::string base64(std::string_view raw) {
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Options after the command: --name value pairs and the rest in order; an
// option given more than once keeps every value in order.
struct Args {
  std::map<std::string, std::string> opts;
  std::map<std::string, std::vector<std::string>> every;
  std::vector<std::string> rest;
  std::optional<std::string> get(const std::string& k) const {
    auto it = opts.find(k);
    return it == opts.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
};

Result<Args> parse(int argc, char** argv, int from) {
  Args a;
  for (int i = from; i < argc; ++i) {
    std::string s = argv[i];
    if (s.starts_with("--")) {
      if (i + 1 >= argc) return Fail(NewError(fmt::format("{} needs a value", s)));
      a.opts[s.substr(2)] = argv[++i];
      a.every[s.substr(2)].push_back(argv[i]);
    } else {
      a.rest.push_back(std::move(s));
    }
  }
  return a;
}

Result<std::string> need(const Args& a, const std::string& k) {
  if (auto v = a.get(k)) return *v;
  return Fail(NewError(fmt::format("missing --{}", k)));
}

// A larger document would be refused by every launcher, and a game's
// refused manifest keeps the whole library from loading.
Err withinLimit(std::string_view doc) {
  if (static_cast<int64_t>(doc.size()) > manifest::kMaxDocument) {
    return NewError(fmt::format("document of {} bytes: launchers fetch at most {}", doc.size(), manifest::kMaxDocument));
  }
  return nullptr;
}

Err keygen(const std::string& dir) {
  const std::string priv = JoinPath(dir, "publisher.key");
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
  RETURN_IF_ERROR(store::WriteAtomic(priv, std::string_view(data, static_cast<size_t>(len)), 0600));
  const std::string pubText = base64(std::string_view(reinterpret_cast<char*>(pub), publen)) + "\n";
  RETURN_IF_ERROR(store::WriteAtomic(JoinPath(dir, "publisher.pub"), pubText, 0644));
  std::printf("%s", pubText.c_str());
  return nullptr;
}

Result<Pkey> loadKey(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return Fail(PathErr("open", path, errno));
  Pkey key(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) {
    return Fail(NewError(fmt::format("{}: not an Ed25519 private key", path)));
  }
  return key;
}

Err sign(const std::string& keyPath, const std::vector<std::string>& files) {
  ASSIGN_OR_RETURN(Pkey key, loadKey(keyPath));
  for (const std::string& file : files) {
    ASSIGN_OR_RETURN(std::string doc, ReadFile(file));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char sig[64];
    size_t len = sizeof sig;
    if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(doc.data()), doc.size()) != 1) {
      return NewError(fmt::format("{}: signing failed", file));
    }
    RETURN_IF_ERROR(store::WriteAtomic(file + ".sig", base64(std::string_view(reinterpret_cast<char*>(sig), len)) + "\n", 0644));
  }
  return nullptr;
}

// Copies a file into place through a temporary name, hashing it on the way.
Result<std::string> copyHashed(const std::string& src, const std::string& dst, mode_t mode) {
  ASSIGN_OR_RETURN(Fd in, OpenFile(src, O_RDONLY));
  RETURN_IF_ERROR(MkdirAll(DirName(dst), 0755));
  const std::string tmp = dst + ".publish-tmp";
  ASSIGN_OR_RETURN(Fd out, OpenFile(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0600));
  durable::Sha256 h;
  std::string buf(1 << 20, '\0');
  for (;;) {
    const ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      ::unlink(tmp.c_str());
      return Fail(PathErr("read", src, errno));
    }
    if (n == 0) break;
    const std::string_view chunk(buf.data(), static_cast<size_t>(n));
    if (Err e = WriteAll(out.get(), chunk, tmp)) {
      ::unlink(tmp.c_str());
      return Fail(e);
    }
    h.Update(chunk);
  }
  ::fchmod(out.get(), mode);
  out.reset();
  if (::rename(tmp.c_str(), dst.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return Fail(PathErr("rename", dst, errno));
  }
  return h.HexDigest();
}

Err game(const Args& a) {
  ASSIGN_OR_RETURN(std::string id, need(a, "id"));
  ASSIGN_OR_RETURN(std::string name, need(a, "name"));
  ASSIGN_OR_RETURN(std::string version, need(a, "version"));
  ASSIGN_OR_RETURN(std::string exe, need(a, "exe"));
  ASSIGN_OR_RETURN(std::string from, need(a, "from"));
  ASSIGN_OR_RETURN(std::string pub, need(a, "publish"));
  const std::string platform = a.get("platform").value_or(manifest::Platform());
  if (!fs::is_directory(from)) return NewError(fmt::format("{}: not a directory", from));
  // The catalogue's rules for the id, before anything is written.
  RETURN_IF_ERROR(ErrorOf(manifest::ParseCatalog(fmt::format(R"({{"games":[{{"id":{},"name":"x","manifest":"games/x.json"}}]}})",
                                                              json::QuoteString(id)))));
  struct Item {
    std::string rel;
    int64_t size;
    bool exec;
    std::string index = {};  // the chunk index's path, when it has one
    int64_t indexSize = 0;
    std::string indexSHA = {};
  };
  std::vector<Item> items;
  for (const auto& e : fs::recursive_directory_iterator(from)) {
    if (e.is_directory()) continue;
    if (!e.is_regular_file() || e.is_symlink()) {
      return NewError(fmt::format("{}: only regular files can be published", e.path().string()));
    }
    const std::string rel = fs::relative(e.path(), from).generic_string();
    struct stat st{};
    ::stat(e.path().c_str(), &st);
    items.push_back({rel, static_cast<int64_t>(st.st_size), (st.st_mode & 0111) != 0});
  }
  std::sort(items.begin(), items.end(), [](const Item& x, const Item& y) { return x.rel < y.rel; });
  const std::string base = "files/" + id + "/" + version + "/";
  // Checked before anything is copied, with the launcher's own rules.
  std::string files;
  auto manifestWith = [&](const std::vector<std::string>& digests) {
    files.clear();
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) files += ",\n";
      std::string chunks;
      if (!items[i].index.empty()) {
        chunks = fmt::format(",\"chunks\":{{\"url\":{},\"size\":{},\"sha256\":\"{}\"}}",
                             json::QuoteString(items[i].index), items[i].indexSize, items[i].indexSHA);
      }
      // One line a file, without spaces: a game of tens of thousands of
      // files must stay within the document limit.
      files += fmt::format("{{\"path\":{},\"size\":{},\"sha256\":\"{}\"{}{}}}", json::QuoteString(items[i].rel),
                           items[i].size, digests[i], items[i].exec ? ",\"exec\":true" : "", chunks);
    }
    return fmt::format("{{\n  \"id\": {},\n  \"name\": {},\n  \"version\": {},\n  \"platforms\": {{\n    {}: {{\n      \"base\": {},\n"
                       "      \"exe\": {},\n      \"files\": [\n{}\n      ]\n    }}\n  }}\n}}\n",
                       json::QuoteString(id), json::QuoteString(name), json::QuoteString(version),
                       json::QuoteString(platform), json::QuoteString(base), json::QuoteString(exe), files);
  };
  std::vector<std::string> placeholder(items.size(), std::string(64, '0'));
  // Refused before a byte is copied when it is too large already without
  // its chunk indexes.
  RETURN_IF_ERROR(withinLimit(manifestWith(placeholder)));
  RETURN_IF_ERROR(ErrorOf(manifest::ParseGame(manifestWith(placeholder), id)));
  int64_t above = int64_t{16} << 20;
  if (auto v = a.get("chunks-above")) {
    char* end = nullptr;
    above = std::strtoll(v->c_str(), &end, 10);
    if (v->empty() || *end != '\0' || above < 0) return NewError(fmt::format("--chunks-above {}: not a byte count", Quote(*v)));
  }
  std::set<std::string> listed;
  for (const Item& it : items) listed.insert(it.rel);
  std::vector<std::string> digests;
  for (Item& it : items) {
    const std::string dst = JoinPath(pub, base, it.rel);
    ASSIGN_OR_RETURN(std::string d, copyHashed(JoinPath(from, it.rel), dst, it.exec ? 0755 : 0644));
    digests.push_back(std::move(d));
    if (it.size <= above) continue;
    // The index lies beside the published file, cut from the very bytes
    // published.
    it.index = it.rel + ".vmci";
    if (listed.contains(it.index)) return NewError(fmt::format("{}: the name of {}'s chunk index", it.index, it.rel));
    ASSIGN_OR_RETURN(Fd fd, OpenFile(dst, O_RDONLY | O_CLOEXEC));
    ASSIGN_OR_RETURN(chunk::Index idx, chunk::Make(Context::Background(), fd.get(), dst, chunk::Default()));
    const std::string bytes = chunk::Encode(idx);
    RETURN_IF_ERROR(store::WriteAtomic(JoinPath(pub, base, it.index), bytes, 0644));
    durable::Sha256 h;
    h.Update(bytes);
    it.indexSize = static_cast<int64_t>(bytes.size());
    it.indexSHA = h.HexDigest();
  }
  const std::string doc = manifestWith(digests);
  RETURN_IF_ERROR(withinLimit(doc));
  RETURN_IF_ERROR(ErrorOf(manifest::ParseGame(doc, id)));
  const std::string out = JoinPath(pub, "games", id + ".json");
  RETURN_IF_ERROR(store::WriteAtomic(out, doc, 0644));
  std::printf("%s\n", out.c_str());
  return nullptr;
}

// A game's picture as the launcher will take it: a PNG or JPEG within its
// bounds (one it would leave aside is refused here instead), with its size
// and digest.
struct Picture {
  std::string bytes, sha256, ext;
};

Result<Picture> readPicture(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return Fail(PathErr("stat", path, errno));
  if (!S_ISREG(st.st_mode) || st.st_size > cover::kMaxBytes) {
    return Fail(NewError(fmt::format("{}: a picture is a file of at most {} bytes", path, cover::kMaxBytes)));
  }
  Picture p;
  ASSIGN_OR_RETURN(p.bytes, ReadFile(path));
  // Decoded whole, as the launcher will: a header alone passes a picture
  // cut short or one whose data inflates past its sides.
  if (!cover::Decode(p.bytes, cover::kMaxSide, cover::kMaxSide)) {
    return Fail(NewError(fmt::format("{}: not a whole PNG or JPEG of at most {} pixels a side", path, cover::kMaxSide)));
  }
  durable::Sha256 h;
  h.Update(p.bytes);
  p.sha256 = h.HexDigest();
  p.ext = p.bytes.starts_with("\x89PNG") ? ".png" : ".jpg";
  return p;
}

Err catalog(const Args& a) {
  ASSIGN_OR_RETURN(std::string pub, need(a, "publish"));
  // The pictures, by game: each checked before anything is written.
  std::map<std::string, Picture> pictures;
  if (auto it = a.every.find("cover"); it != a.every.end()) {
    for (const std::string& arg : it->second) {
      const size_t eq = arg.find('=');
      if (eq == std::string::npos || eq == 0) return NewError(fmt::format("--cover {}: want ID=PICTURE", Quote(arg)));
      ASSIGN_OR_RETURN(Picture p, readPicture(arg.substr(eq + 1)));
      if (!pictures.emplace(arg.substr(0, eq), std::move(p)).second) {
        return NewError(fmt::format("--cover names {} twice", Quote(arg.substr(0, eq))));
      }
    }
  }
  std::string entries;
  std::vector<std::pair<std::string, const Picture*>> copies;
  for (const std::string& arg : a.rest) {
    const size_t eq = arg.find('=');
    const std::string id = arg.substr(0, eq);
    const std::string tagline = eq == std::string::npos ? "" : arg.substr(eq + 1);
    const std::string rel = "games/" + id + ".json";
    ASSIGN_OR_RETURN(std::string doc, ReadFile(JoinPath(pub, rel)));
    ASSIGN_OR_RETURN(manifest::Game g, manifest::ParseGame(doc, id));
    std::string cover;
    if (auto p = pictures.find(id); p != pictures.end()) {
      // Named by its digest: a new picture is a new file, never one a
      // cache between the server and the player still holds.
      const std::string url = "covers/" + id + "-" + p->second.sha256.substr(0, 16) + p->second.ext;
      cover = fmt::format(", \"cover\": {{\"url\": {}, \"size\": {}, \"sha256\": \"{}\"}}", json::QuoteString(url),
                          p->second.bytes.size(), p->second.sha256);
      copies.emplace_back(url, &p->second);
    }
    if (!entries.empty()) entries += ",\n";
    entries += fmt::format("    {{\"id\": {}, \"name\": {}, \"tagline\": {}, \"manifest\": {}{}}}", json::QuoteString(id),
                           json::QuoteString(g.Name), json::QuoteString(tagline), json::QuoteString(rel), cover);
  }
  for (const auto& [id, p] : pictures) {
    if (std::find(a.rest.begin(), a.rest.end(), id) == a.rest.end() &&
        std::none_of(a.rest.begin(), a.rest.end(), [&id](const std::string& r) { return r.starts_with(id + "="); })) {
      return NewError(fmt::format("--cover names {}, which the catalogue does not list", Quote(id)));
    }
  }
  const std::string doc = "{\n  \"games\": [\n" + entries + (entries.empty() ? "" : "\n") + "  ]\n}\n";
  RETURN_IF_ERROR(withinLimit(doc));
  RETURN_IF_ERROR(ErrorOf(manifest::ParseCatalog(doc)));
  // The pictures before the catalogue that names them.
  for (const auto& [url, p] : copies) {
    RETURN_IF_ERROR(MkdirAll(DirName(JoinPath(pub, url)), 0755));
    RETURN_IF_ERROR(store::WriteAtomic(JoinPath(pub, url), p->bytes, 0644));
  }
  const std::string out = JoinPath(pub, "games.json");
  RETURN_IF_ERROR(store::WriteAtomic(out, doc, 0644));
  std::printf("%s\n", out.c_str());
  return nullptr;
}

Err launcher(const Args& a) {
  ASSIGN_OR_RETURN(std::string version, need(a, "version"));
  ASSIGN_OR_RETURN(std::string archive, need(a, "archive"));
  ASSIGN_OR_RETURN(std::string pub, need(a, "publish"));
  const std::string rel = "releases/" + version + "/" + BaseName(archive);
  struct stat st{};
  if (::stat(archive.c_str(), &st) != 0) return PathErr("stat", archive, errno);
  ASSIGN_OR_RETURN(std::string sha, copyHashed(archive, JoinPath(pub, rel), 0644));
  const std::string doc = fmt::format(
      "{{\n  \"id\": \"launcher\",\n  \"version\": {},\n  \"released_at\": {},\n  \"platforms\": {{\n    {}: {{\"url\": {}, \"size\": {}, \"sha256\": \"{}\"}}\n  }}\n}}\n",
      json::QuoteString(version), json::QuoteString(FormatRFC3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()))),
      json::QuoteString(manifest::Platform()), json::QuoteString(rel), st.st_size, sha);
  RETURN_IF_ERROR(withinLimit(doc));
  RETURN_IF_ERROR(ErrorOf(manifest::ParseLauncher(doc)));
  const std::string out = JoinPath(pub, "launcher.json");
  RETURN_IF_ERROR(store::WriteAtomic(out, doc, 0644));
  std::printf("%s\n", out.c_str());
  return nullptr;
}

Err lint(const Args& a) {
  if (a.rest.size() != 1) return NewError("lint needs one file");
  const std::string file = a.rest[0];
  ASSIGN_OR_RETURN(std::string doc, ReadFile(file));
  RETURN_IF_ERROR(withinLimit(doc));
  std::string kind = a.get("kind").value_or("");
  if (kind.empty()) kind = BaseName(file) == "launcher.json" ? "launcher" : BaseName(file) == "games.json" ? "catalog" : "game";
  if (kind == "launcher") return ErrorOf(manifest::ParseLauncher(doc));
  if (kind == "catalog") {
    ASSIGN_OR_RETURN(manifest::Catalog c, manifest::ParseCatalog(doc));
    // Each picture, in the publish tree the catalogue heads, is the one it
    // names and one the launcher will draw.
    for (const manifest::Entry& e : c.Games) {
      if (!e.Cover) continue;
      const std::string path = JoinPath(DirName(file), e.Cover->URL);
      auto p = readPicture(path);
      if (!p) return Wrap(p.error(), fmt::format("game {} cover: {}", e.ID, p.error()->text()));
      if (static_cast<int64_t>(p->bytes.size()) != e.Cover->Size || p->sha256 != e.Cover->SHA256) {
        return NewError(fmt::format("game {} cover: {} does not match its size and sha256", e.ID, path));
      }
    }
    return nullptr;
  }
  if (kind != "game") return NewError(fmt::format("unknown kind {}", Quote(kind)));
  std::string id = a.get("id").value_or("");
  if (id.empty()) {
    // Without --id the document's own id is the one it must declare.
    if (auto v = json::Parse(doc); v && v->is_object() && v->contains("id") && (*v)["id"].is_string()) id = (*v)["id"];
  }
  ASSIGN_OR_RETURN(manifest::Game g, manifest::ParseGame(doc, id));
  // A game document in PUB/games/ has its files under PUB: the chunk
  // indexes found there must be the ones it names, and well formed.
  const std::string pub = DirName(DirName(file));
  for (const auto& [platform, b] : g.Platforms) {
    for (const manifest::File& f : b.Files) {
      if (!f.HasChunks()) continue;
      const std::string path = JoinPath(pub, b.Base, f.Chunks.URL);
      if (!fs::exists(path)) continue;
      ASSIGN_OR_RETURN(std::string data, ReadFile(path));
      if (auto idx = chunk::Open(data, f.Chunks.Size, f.Chunks.SHA256, f.Size); !idx) {
        return Wrap(idx.error(), fmt::format("{}: {}", path, Text(idx.error())));
      }
    }
  }
  return nullptr;
}

int usage() {
  std::fprintf(stderr,
               "usage: velmorine-publish keygen DIR\n"
               "       velmorine-publish game --id ID --name NAME --version V --exe PATH --from BUILD_DIR --publish PUB_DIR\n"
               "                              [--chunks-above BYTES]\n"
               "       velmorine-publish catalog --publish PUB_DIR [--cover ID=PICTURE]... ID[=TAGLINE]...\n"
               "       velmorine-publish launcher --version V --archive FILE --publish PUB_DIR\n"
               "       velmorine-publish sign KEY FILE...\n"
               "       velmorine-publish lint FILE [--kind launcher|catalog|game] [--id ID]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string cmd = argv[1];
  auto args = parse(argc, argv, 2);
  Err err;
  if (!args) {
    err = args.error();
  } else if (cmd == "keygen" && args->rest.size() == 1) {
    err = keygen(args->rest[0]);
  } else if (cmd == "game") {
    err = game(*args);
  } else if (cmd == "catalog") {
    err = catalog(*args);
  } else if (cmd == "launcher") {
    err = launcher(*args);
  } else if (cmd == "sign" && args->rest.size() >= 2) {
    err = sign(args->rest[0], std::vector<std::string>(args->rest.begin() + 1, args->rest.end()));
  } else if (cmd == "lint") {
    err = lint(*args);
    if (!err) std::printf("ok\n");
  } else {
    return usage();
  }
  if (err) {
    std::fprintf(stderr, "%s\n", err->text().c_str());
    return 1;
  }
  return 0;
}
