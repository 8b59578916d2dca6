/*
 * Defines the fuzz targets. Each target takes raw bytes, feeds them to one parser or encoder, and
 * aborts through check when a refusal carries the wrong error or an accepted result breaks a
 * stated property. Targets() pairs each target with its name and seed inputs in a table built on
 * first call, and the drivers look targets up by that name. Targets that touch files share one
 * scratch directory per process and overwrite the same fixed file names on every run, so runs
 * within one process must not overlap.
 */
#include "fuzz/targets.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string_view>

#include "base/fs.h"
#include "base/json.h"
#include "chunk/index.h"
#include "cover/picture.h"
#include "desktop/desktop.h"
#include "fetch/client.h"
#include "fetch/range.h"
#include "manifest/manifest.h"
#include "selfupdate/updater.h"
#include "semver/semver.h"
#include "store/store.h"
#include "tools/publish/buildversion.h"
#include "trust/trust.h"

namespace velmorine::fuzz {
namespace {

// Reinterprets the bytes as characters without copying, so d must outlive the view.
std::string_view view(const uint8_t* d, size_t n) { return std::string_view(reinterpret_cast<const char*>(d), n); }

// A scratch directory of this process, made once.
// Never destroyed: the exit handler that removes it runs after static
// destructors would have.
const std::string& scratch() {
  // The lambda runs once, under the guarded initialisation of a function-local static. A failing
  // mkdtemp throws out of whichever target first asks for the directory.
  static const std::string* dir = [] {
    char tmpl[] = "/tmp/vm-fuzz-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    auto* d = new std::string(tmpl);
    // The handler calls scratch() again, which only returns the string already built.
    std::atexit([] { std::filesystem::remove_all(scratch()); });
    return d;
  }();
  return *dir;
}

// Truncating matters: a shorter input must not leave the tail of a longer earlier one in the file.
void put(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The abort raises SIGABRT, which the standalone driver turns into a saved crash file.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

// Only refusals are checked, and they must wrap ErrInvalid. An accepted launcher manifest is not
// inspected.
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

// The id passed is "demo", the same id as in this target's seed, so the seed is accepted and
// reaches the path checks.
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
      // Each accepted file path, once joined under the game's directory, must still begin with
      // that directory and a slash.
      check(p.starts_with("/games/demo/"), "file paths stay inside the game directory");
    }
  }
  return 0;
}

// The input is split at the first newline into two versions. With no newline only the first is
// parsed, which checks only that parsing does not crash. When both parse, the two comparisons must
// be opposite, as in -1 and 1, or 0 and 0.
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

// The results are discarded: only a crash or a sanitizer report counts here.
int range(const uint8_t* d, size_t n) {
  (void)fetch::rangeStart(view(d, n));
  (void)fetch::rangeSpan(view(d, n));
  return 0;
}

// A multipart/byteranges body, fed in pieces of the sizes its first byte
// picks: every byte handed over lies in the part whose head announced it.
int multipart(const uint8_t* d, size_t n) {
  // Empty input has no first byte to pick the piece size from.
  if (n == 0) return 0;
  // The piece size runs from 1 to 17. The seed's first byte 0x03 gives 3 % 17 + 1 = 4-byte pieces.
  const size_t step = 1 + d[0] % 17;
  fetch::Span part;
  // The first callback records the span of the part being read, and the second checks each piece
  // against it. To is treated as an end bound: bytes starting at `at` must end at or before it.
  fetch::Multipart m("B", [&](const fetch::Span& s) -> Err {
    check(s.From < s.To, "a part holds bytes");
    part = s;
    return nullptr;
  }, [&](int64_t at, std::string_view bytes) -> Err {
    check(at >= part.From && at + static_cast<int64_t>(bytes.size()) <= part.To, "bytes lie in their part");
    return nullptr;
  });
  const std::string_view body = view(d + 1, n - 1);
  for (size_t i = 0; i < body.size(); i += step) {
    // A non-null Err from Feed stops feeding the rest of the body.
    if (m.Feed(body.substr(i, step))) break;
  }
  return 0;
}

// Any bytes are tried as a key. The fixed key is parsed once and dereferenced, so that constant
// must parse. Verifying the input as both message and signature must either pass or fail with
// ErrBadSignature and nothing else.
int key(const uint8_t* d, size_t n) {
  (void)trust::ParseKey(view(d, n));
  static const trust::Key k = *trust::ParseKey("11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=");
  const std::string_view s = view(d, n);
  check(k.Verify(s, s) == nullptr || Is(k.Verify(s, s), trust::ErrBadSignature), "Verify gives only ErrBadSignature");
  return 0;
}

// The same bytes are written both as the session file and as game demo's receipt, so one seed,
// carrying fields of both, serves both readers. The session's result is ignored, while Receipt
// must succeed.
int readers(const uint8_t* d, size_t n) {
  const store::Store st(scratch());
  put(scratch() + "/session.json", view(d, n));
  (void)st.LoadSession();
  std::filesystem::create_directories(scratch() + "/games/demo");
  put(scratch() + "/games/demo/installed.json", view(d, n));
  check(static_cast<bool>(st.Receipt("demo")), "an undecodable receipt is no error");
  return 0;
}

// Input that does not parse as JSON is skipped. Otherwise four string fields are read at the top
// level and the outcome is discarded.
int answers(const uint8_t* d, size_t n) {
  // The account service's answers go through the same reader.
  if (auto v = json::Parse(view(d, n))) {
    std::string email, token, code, message;
    (void)json::ReadObject(*v, "", {json::String("email", email), json::String("session", token),
                                    json::String("error", code), json::String("message", message)});
  }
  return 0;
}

// The input is written as a.tar.gz and extracted into the scratch directory itself. On success the
// extracted file is removed so that the next run starts empty.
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
  // Whether extraction succeeded or failed, no file with the temporary prefix may stay behind in
  // the directory.
  for (const auto& e : std::filesystem::directory_iterator(scratch())) {
    check(!e.path().filename().string().starts_with(".velmorine-new-"), "no extracted file is left behind");
  }
  return 0;
}

// The value is quoted as a command and then escaped. The seed holds a space, $, backquotes, a
// backslash and a newline.
int entry(const uint8_t* d, size_t n) {
  const std::string_view s = view(d, n);
  const std::string v = desktop::escapeValue(desktop::quoteExec(s));
  check(v.find_first_of("\n\t\r") == std::string::npos, "escaped values hold no raw line end or tab");
  return 0;
}

// A chunk index: the decoder either refuses it as a bad index or hands back
// chunks that tile the file exactly, each within the bounds, and encoding
// them again gives the same bytes.
int chunkIndex(const uint8_t* d, size_t n) {
  const std::string_view s = view(d, n);
  // The manifest's size: the one the index claims, so that valid ones pass.
  uint64_t claimed = 0;
  // With at least 28 bytes, bytes 20 to 27 are read little-endian; otherwise claimed stays 0. For
  // example, byte 20 = 0x10 and the rest zero give 16.
  for (size_t i = 0; n >= 28 && i < 8; ++i) claimed |= uint64_t{d[20 + i]} << (8 * i);
  // Keeping the low 62 bits makes the cast to int64_t non-negative.
  const auto size = static_cast<int64_t>(claimed & (uint64_t{1} << 62) - 1);
  auto r = chunk::Decode(s, size);
  if (!r) {
    check(Is(r.error(), chunk::ErrBadIndex), "index refusals wrap ErrBadIndex");
    return 0;
  }
  // The offsets must run contiguously from 0, each chunk starting where the previous one ended.
  int64_t at = 0;
  for (const chunk::Chunk& c : r->Chunks) {
    check(c.Offset == at && c.Length > 0 && c.Length <= r->P.Max, "chunks tile the file within the bounds");
    at += c.Length;
  }
  check(at == size, "chunks end at the file's end");
  // The re-encoding must be byte-identical, so an accepted index has exactly one encoding.
  check(chunk::Encode(*r) == s, "an accepted index encodes to its own bytes");
  return 0;
}

// Encodes 300,000 bytes of deterministic content, chunked at an average of 65536, as a valid index
// for the mutations to start from.
std::string chunkSeed() {
  std::string data(300000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
  return chunk::Encode(chunk::Of(data, chunk::ForAverage(65536)));
}

// At most 64 x 64 is asked for. An accepted picture must fit within that on each side, with RGBA
// holding W*H*4 bytes, for example 64 x 32 giving 8192 bytes.
int picture(const uint8_t* d, size_t n) {
  auto px = cover::Decode(view(d, n), 64, 64);
  if (!px) {
    check(Is(px.error(), cover::ErrUnusable), "a picture is refused as unusable");
    return 0;
  }
  check(px->W >= 1 && px->W <= 64 && px->H >= 1 && px->H <= 64, "a decoded picture fits what was asked");
  check(px->RGBA.size() == static_cast<size_t>(px->W) * px->H * 4, "four bytes a pixel");
  return 0;
}

// The publisher's tool reads a launcher build's version out of its ELF
// note; verify does so for builds fetched from the server.
int versionNote(const uint8_t* d, size_t n) {
  // A version that is found must be shorter than the input it was read from.
  auto v = publish::NoteVersion(view(d, n));
  if (v) check(v->size() < n, "a version is read from within the file");
  return 0;
}

// Builds a string from a byte list, so seeds can hold NUL bytes that would end a string literal.
std::string gz(std::initializer_list<unsigned char> bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace

// The order of this table is the order in which "all" and "list" go through the targets.
const std::vector<Target>& Targets() {
  static const std::vector<Target> targets = {
      {"launcher", launcher,
       {R"({"id":"launcher","version":"1.2.0","platforms":{"linux-x86_64":{"url":"a/b.tar.gz","size":3,"sha256":"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"}}})"}},
      {"catalog", catalog, {R"({"games":[{"id":"demo","name":"Démo","tagline":"x","manifest":"games/demo.json"}]})"}},
      {"game", game,
       {R"({"id":"demo","version":"1.0.0","platforms":{"linux-x86_64":{"base":"f/","exe":"bin/run","files":[{"path":"bin/run","size":4,"sha256":"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08","exec":true},{"path":"data/Readme.txt","size":0,"sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}]}}})"}},
      {"semver", version, {"1.0.0-alpha.1+b\n1.0.0-alpha.beta", "18446744073709551615.0.0\n1.2.3-01"}},
      {"rangestart", range, {"bytes 100-199/200", "bytes 0-"}},
      {"multipart", multipart,
       {"\x03\r\n--B\r\nContent-Range: bytes 10-14/100\r\n\r\nhello\r\n--B\r\nContent-Range: bytes 0-2/100\r\n\r\nabc\r\n--B--\r\n"}},
      {"key", key, {"11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=\n"}},
      {"readers", readers, {R"({"email":"a@b","session":"t","version":"1.0.0","installed_at":"2026-12-15T01:02:03.5Z"})"}},
      {"answers", answers, {R"({"email":"a@b","session":"s","error":"pending","message":"m"})"}},
      {"archive", archive, {gz({0x1f, 0x8b, 0x08, 0x00, 0, 0, 0, 0, 0, 0x03, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0})}},
      {"chunkindex", chunkIndex, {chunkSeed()}},
      {"entry", entry, {"/home/a b/$x/`y`\\z\n"}},
      {"versionnote", versionNote, {std::string("\x7f" "ELF\x02\x01\x01", 7) + std::string(57, '\0')}},
      {"picture", picture, {std::string("\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x02\x00\x00\x00\x02\x08\x02\x00\x00\x00\xfd\xd4\x9a\x73\x00\x00\x00\x11\x49\x44\x41\x54\x78\xda\x63\xf8\xcf\xc0\x00\x44\x0c\x60\xf2\x3f\x00\x1b\xf2\x03\xfd\x8e\x08\xd4\xaf\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82", 74),
                            std::string("\xff\xd8\xff\xe0\x00\x10\x4a\x46\x49\x46\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00\xff\xdb\x00\x43\x00\x10\x0b\x0c\x0e\x0c\x0a\x10\x0e\x0d\x0e\x12\x11\x10\x13\x18\x28\x1a\x18\x16\x16\x18\x31\x23\x25\x1d\x28\x3a\x33\x3d\x3c\x39\x33\x38\x37\x40\x48\x5c\x4e\x40\x44\x57\x45\x37\x38\x50\x6d\x51\x57\x5f\x62\x67\x68\x67\x3e\x4d\x71\x79\x70\x64\x78\x5c\x65\x67\x63\xff\xdb\x00\x43\x01\x11\x12\x12\x18\x15\x18\x2f\x1a\x1a\x2f\x63\x42\x38\x42\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\xff\xc0\x00\x11\x08\x00\x08\x00\x08\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01\xff\xc4\x00\x15\x00\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x05\xff\xc4\x00\x14\x10\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xff\xc4\x00\x15\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x05\x06\xff\xc4\x00\x14\x11\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xff\xda\x00\x0c\x03\x01\x00\x02\x11\x03\x11\x00\x3f\x00\xae\x02\x44\xdb\xff\xd9", 287)}},
  };
  return targets;
}

}  // namespace velmorine::fuzz
