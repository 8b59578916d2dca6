#include "fuzz/targets.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string_view>

#include "base/fs.h"
#include "base/json.h"
#include "desktop/desktop.h"
#include "fetch/client.h"
#include "manifest/manifest.h"
#include "selfupdate/updater.h"
#include "semver/semver.h"
#include "store/store.h"
#include "trust/trust.h"

namespace velmorine::fuzz {
namespace {

std::string_view view(const uint8_t* d, size_t n) { return std::string_view(reinterpret_cast<const char*>(d), n); }

// A scratch directory of this process, made once.
// Never destroyed: the exit handler that removes it runs after static
// destructors would have.
const std::string& scratch() {
  static const std::string* dir = [] {
    char tmpl[] = "/tmp/vm-fuzz-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    auto* d = new std::string(tmpl);
    std::atexit([] { std::filesystem::remove_all(scratch()); });
    return d;
  }();
  return *dir;
}

void put(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

int launcher(const uint8_t* d, size_t n) {
  auto r = manifest::ParseLauncher(view(d, n));
  if (!r) check(Is(r.error(), manifest::ErrInvalid), "launcher refusals wrap ErrInvalid");
  return 0;
}

int catalog(const uint8_t* d, size_t n) {
  auto r = manifest::ParseCatalog(view(d, n));
  if (!r) check(Is(r.error(), manifest::ErrInvalid), "catalog refusals wrap ErrInvalid");
  return 0;
}

int game(const uint8_t* d, size_t n) {
  auto r = manifest::ParseGame(view(d, n), "demo");
  if (!r) {
    check(Is(r.error(), manifest::ErrInvalid), "game refusals wrap ErrInvalid");
    return 0;
  }
  // What is accepted stays inside the game's directory.
  for (const auto& [key, b] : r->Platforms) {
    for (const auto& f : b.Files) {
      const std::string p = JoinPath("/games/demo", f.Path);
      check(p.starts_with("/games/demo/"), "file paths stay inside the game directory");
    }
  }
  return 0;
}

int version(const uint8_t* d, size_t n) {
  const std::string_view s = view(d, n);
  const size_t cut = s.find('\n');
  auto a = semver::Parse(s.substr(0, cut));
  if (cut != std::string_view::npos) {
    auto b = semver::Parse(s.substr(cut + 1));
    if (a && b) check(semver::Compare(*a, *b) == -semver::Compare(*b, *a), "Compare is antisymmetric");
  }
  return 0;
}

int range(const uint8_t* d, size_t n) {
  (void)fetch::rangeStart(view(d, n));
  return 0;
}

int key(const uint8_t* d, size_t n) {
  (void)trust::ParseKey(view(d, n));
  static const trust::Key k = *trust::ParseKey("11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=");
  const std::string_view s = view(d, n);
  check(k.Verify(s, s) == nullptr || Is(k.Verify(s, s), trust::ErrBadSignature), "Verify gives only ErrBadSignature");
  return 0;
}

int readers(const uint8_t* d, size_t n) {
  const store::Store st(scratch());
  put(scratch() + "/session.json", view(d, n));
  (void)st.LoadSession();
  std::filesystem::create_directories(scratch() + "/games/demo");
  put(scratch() + "/games/demo/installed.json", view(d, n));
  check(static_cast<bool>(st.Receipt("demo")), "an undecodable receipt is no error");
  return 0;
}

int answers(const uint8_t* d, size_t n) {
  // The account service's answers go through the same reader.
  if (auto v = json::Parse(view(d, n))) {
    std::string email, token, code, message;
    (void)json::ReadObject(*v, "", {json::String("email", email), json::String("session", token),
                                    json::String("error", code), json::String("message", message)});
  }
  return 0;
}

int archive(const uint8_t* d, size_t n) {
  const std::string path = scratch() + "/a.tar.gz";
  put(path, view(d, n));
  auto r = selfupdate::extract(path, scratch());
  if (r) {
    std::filesystem::remove(*r);
  } else {
    check(Is(r.error(), selfupdate::ErrInvalidArchive) || As<PathError>(r.error()) != nullptr || r.error() != nullptr,
          "extract fails with an error");
  }
  for (const auto& e : std::filesystem::directory_iterator(scratch())) {
    check(!e.path().filename().string().starts_with(".velmorine-new-"), "no extracted file is left behind");
  }
  return 0;
}

int entry(const uint8_t* d, size_t n) {
  const std::string_view s = view(d, n);
  const std::string v = desktop::escapeValue(desktop::quoteExec(s));
  check(v.find_first_of("\n\t\r") == std::string::npos, "escaped values hold no raw line end or tab");
  return 0;
}

std::string gz(std::initializer_list<unsigned char> bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace

const std::vector<Target>& Targets() {
  static const std::vector<Target> targets = {
      {"launcher", launcher,
       {R"({"id":"launcher","version":"1.2.0","platforms":{"linux-x86_64":{"url":"a/b.tar.gz","size":3,"sha256":"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"}}})"}},
      {"catalog", catalog, {R"({"games":[{"id":"demo","name":"Démo","tagline":"x","manifest":"games/demo.json"}]})"}},
      {"game", game,
       {R"({"id":"demo","version":"1.0.0","platforms":{"linux-x86_64":{"base":"f/","exe":"bin/run","files":[{"path":"bin/run","size":4,"sha256":"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08","exec":true},{"path":"data/Readme.txt","size":0,"sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}]}}})"}},
      {"semver", version, {"1.0.0-alpha.1+b\n1.0.0-alpha.beta", "18446744073709551615.0.0\n1.2.3-01"}},
      {"rangestart", range, {"bytes 100-199/200", "bytes 0-"}},
      {"key", key, {"11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=\n"}},
      {"readers", readers, {R"({"email":"a@b","session":"t","version":"1.0.0","installed_at":"2026-12-15T01:02:03.5Z"})"}},
      {"answers", answers, {R"({"email":"a@b","session":"s","error":"pending","message":"m"})"}},
      {"archive", archive, {gz({0x1f, 0x8b, 0x08, 0x00, 0, 0, 0, 0, 0, 0x03, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0})}},
      {"entry", entry, {"/home/a b/$x/`y`\\z\n"}},
  };
  return targets;
}

}  // namespace velmorine::fuzz
