// velmorine-publish: the publisher's tool. It builds and signs exactly the
// documents the launcher trusts, with the launcher's own rules, so that the
// two can never disagree.
//
//   velmorine-publish keygen DIR
//   velmorine-publish game --id ID --name NAME --version V --exe PATH --from BUILD_DIR --publish PUB_DIR
//                          [--chunks-above BYTES]   (16 MiB by default; files above it get a chunk index)
//                          [--force]                (replace the files of a version published already)
//   velmorine-publish prune --publish PUB_DIR [--delete]
//   velmorine-publish catalog --publish PUB_DIR [--cover ID=PICTURE]... [--no-cover ID]... [--remove ID]...
//                             [--offline ID]... [--online ID]...
//                             [ID[=TAGLINE]]...   (games of the current catalogue keep what it says)
//   velmorine-publish launcher --archive FILE --publish PUB_DIR [--version V]
//                          (the version is the one the build was made as)
//   velmorine-publish sign KEY FILE...
//   velmorine-publish lint FILE [--kind launcher|catalog|game] [--id ID]
//   velmorine-publish verify [PUB_DIR] --key PUBLIC_KEY [--url BASE [--ca FILE]]
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "chunk/index.h"
#include "manifest/manifest.h"
#include "store/store.h"
#include "tools/publish/buildversion.h"
#include "tools/publish/commands.h"
#include "tools/publish/common.h"

using namespace velmorine;
using namespace velmorine::publish;
namespace fs = std::filesystem;

namespace {

Err launcher(const Args& a) {
  ASSIGN_OR_RETURN(std::string archive, need(a, "archive"));
  ASSIGN_OR_RETURN(std::string pub, need(a, "publish"));
  // The version the build itself was made as: a launcher announced under
  // another one never sees itself updated and fetches it again at every
  // start.
  ASSIGN_OR_RETURN(std::string built, publish::ArtifactVersion(archive));
  const std::string version = a.get("version").value_or(built);
  if (version != built) {
    return NewError(fmt::format("{} holds a launcher built as {}, not {}", archive, built, version));
  }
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
    // Launchers would take it; what the publisher could never undo is told
    // here, before signing.
    RETURN_IF_ERROR(checkSequence(c.Sequence, clockSequence()));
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
    if (Err e = ExeMarked(b)) return Wrap(e, fmt::format("{}: {}", platform, Text(e)));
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
               "                              [--chunks-above BYTES] [--force]\n"
               "       velmorine-publish prune --publish PUB_DIR [--delete]\n"
               "       velmorine-publish catalog --publish PUB_DIR [--cover ID=PICTURE]... [--no-cover ID]... [--remove ID]...\n"
               "                                 [--offline ID]... [--online ID]... [ID[=TAGLINE]]...\n"
               "       velmorine-publish launcher --archive FILE --publish PUB_DIR [--version V]\n"
               "       velmorine-publish sign KEY FILE...\n"
               "       velmorine-publish lint FILE [--kind launcher|catalog|game] [--id ID]\n"
               "       velmorine-publish verify [PUB_DIR] --key PUBLIC_KEY [--url BASE [--ca FILE]]\n");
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
  } else if (cmd == "prune") {
    err = prune(*args);
  } else if (cmd == "verify") {
    auto faults = verify(*args);
    if (!faults) {
      err = faults.error();
    } else if (*faults > 0) {
      std::fprintf(stderr, "%d %s\n", *faults, *faults == 1 ? "fault" : "faults");
      return 1;
    } else {
      std::printf("ok\n");
    }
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
