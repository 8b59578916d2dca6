/*
 * Helpers the publish commands share: argument parsing, base64 for keys and signatures, the
 * document-size and sequence checks, copying or hashing a file in 1 MiB reads with SHA-256,
 * checking a cover picture, and checking that a build's program is marked executable. The helpers
 * keep no state between calls and report failure through Result or Err.
 */
#include "tools/publish/common.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/text.h"
#include "cover/picture.h"
#include "durable/sha256.h"
#include "manifest/manifest.h"

namespace velmorine::publish {

std::string base64(std::string_view raw) {
  // EVP_EncodeBlock writes four characters for each three bytes, padded, plus a NUL: 32 bytes need
  // 4 * 11 + 1 = 45.
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  // Drops the NUL the encoder added, leaving 44 characters for those 32 bytes.
  out.resize(static_cast<size_t>(n));
  return out;
}

Result<Args> parse(int argc, char** argv, int from) {
  Args a;
  for (int i = from; i < argc; ++i) {
    std::string s = argv[i];
    // Names in kFlags stand alone; any other --name takes the next argument as its value, even one
    // that starts with --.
    if (s.starts_with("--") && kFlags.contains(s.substr(2))) {
      a.flags.insert(s.substr(2));
    } else if (s.starts_with("--")) {
      if (i + 1 >= argc) return Fail(NewError(fmt::format("{} needs a value", s)));
      // opts keeps the last value of a repeated option, every keeps them all in order.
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

Err withinLimit(std::string_view doc) {
  if (static_cast<int64_t>(doc.size()) > manifest::kMaxDocument) {
    return NewError(fmt::format("document of {} bytes: launchers fetch at most {}", doc.size(), manifest::kMaxDocument));
  }
  return nullptr;
}

int64_t clockSequence() {
  namespace chrono = std::chrono;
  return chrono::duration_cast<chrono::microseconds>(chrono::system_clock::now().time_since_epoch()).count();
}

Err checkSequence(int64_t sequence, int64_t now) {
  // A catalogue after this one needs sequence + 1, which must still be below kMaxSequence.
  if (sequence >= manifest::kMaxSequence) {
    return NewError(fmt::format("sequence {} leaves no room for a catalogue after it (at most {})", sequence,
                                manifest::kMaxSequence - 1));
  }
  if (sequence > now + kSequenceAhead) {
    return NewError(fmt::format("sequence {} is more than a day ahead of this machine's clock: launchers that verify it "
                                "keep no catalogue below it",
                                sequence));
  }
  return nullptr;
}

Result<std::string> copyHashed(const std::string& src, const std::string& dst, mode_t mode) {
  ASSIGN_OR_RETURN(Fd in, OpenFile(src, O_RDONLY));
  RETURN_IF_ERROR(MkdirAll(DirName(dst), 0755));
  const std::string tmp = dst + ".publish-tmp";
  // A new file, never one opened in place: a name left by an interrupted
  // run may be a hard link to an earlier version's file.
  ::unlink(tmp.c_str());
  // Made 0600 and given its final mode only once fully written, so the copy never carries the
  // wider mode while partial.
  ASSIGN_OR_RETURN(Fd out, OpenFile(tmp, O_WRONLY | O_CREAT | O_EXCL, 0600));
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
  // rename replaces dst in one step, so a reader sees either the old file or the whole new one.
  if (::rename(tmp.c_str(), dst.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return Fail(PathErr("rename", dst, errno));
  }
  return h.HexDigest();
}

Result<Picture> readPicture(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return Fail(PathErr("stat", path, errno));
  // Checked with stat before reading, so an oversized file or a non-regular one is refused without
  // being read.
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
  // The PNG signature picks .png; any other picture Decode passed is named .jpg.
  p.ext = p.bytes.starts_with("\x89PNG") ? ".png" : ".jpg";
  return p;
}

Result<std::string> hashFile(const std::string& path) {
  ASSIGN_OR_RETURN(Fd in, OpenFile(path, O_RDONLY | O_CLOEXEC));
  durable::Sha256 h;
  std::string buf(1 << 20, '\0');
  for (;;) {
    const ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) return Fail(PathErr("read", path, errno));
    if (n == 0) break;
    h.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  return h.HexDigest();
}

Err ExeMarked(const manifest::Build& b) {
  for (const manifest::File& f : b.Files) {
    // Only an exe listed among Files without exec is refused; an exe absent from Files gives no
    // error here.
    if (f.Path == b.Exe && !f.Exec) {
      return NewError(fmt::format("exe {} is not marked \"exec\": players could not start it", Quote(b.Exe)));
    }
  }
  return nullptr;
}

}  // namespace velmorine::publish
