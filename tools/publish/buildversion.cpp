/*
 * Reads the version a launcher build carries in an ELF note, from a bare executable or from one
 * unpacked out of a .tar.gz archive. ArtifactVersion gets the binary's bytes, NoteVersion walks
 * the ELF header and section table to the section named .note.velmorine.version, and fromNotes
 * walks that section's records for the first note owned by Velmorine with type 1. Every read goes
 * through readAt, which refuses any range outside the bytes, so a truncated or malformed file
 * gives an error instead of a read past its end.
 */
#include "tools/publish/buildversion.h"

#include <elf.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "base/fs.h"
#include "semver/semver.h"
#include "selfupdate/updater.h"

namespace velmorine::publish {
namespace {

constexpr std::string_view kSection = ".note.velmorine.version";
constexpr std::string_view kOwner = "Velmorine";

template <class T>
bool readAt(std::string_view data, uint64_t at, T& out) {
  // Checked as a subtraction after at <= size, so no sum can wrap: an offset near the 64-bit
  // maximum is refused, not read.
  if (at > data.size() || data.size() - at < sizeof(T)) return false;
  std::memcpy(&out, data.data() + at, sizeof(T));
  return true;
}

// The notes of one section: the first of our owner and type 1.
Result<std::string> fromNotes(std::string_view notes) {
  uint64_t at = 0;
  while (at + sizeof(Elf64_Nhdr) <= notes.size()) {
    Elf64_Nhdr h{};
    readAt(notes, at, h);
    // Name and description are each padded to four bytes: a 12-byte header at 0 with n_namesz 10
    // puts the name at 12 and the description at 12 + 12 = 24.
    const uint64_t name = at + sizeof h, desc = name + (uint64_t{h.n_namesz} + 3) / 4 * 4;
    const uint64_t next = desc + (uint64_t{h.n_descsz} + 3) / 4 * 4;
    if (next > notes.size()) break;
    const std::string_view owner = notes.substr(name, h.n_namesz);
    // The stored owner size counts its terminating NUL, so Velmorine must be stored as exactly ten
    // bytes.
    if (h.n_type == 1 && owner.size() == kOwner.size() + 1 && owner.starts_with(kOwner)) {
      std::string_view v = notes.substr(desc, h.n_descsz);
      v = v.substr(0, v.find('\0'));
      return std::string(v);
    }
    at = next;
  }
  return Fail(NewError("no version note (scripts/release builds a launcher that carries one)"));
}

}  // namespace

Result<std::string> NoteVersion(std::string_view elf) {
  Elf64_Ehdr eh{};
  if (!readAt(elf, 0, eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_ident[EI_DATA] != ELFDATA2LSB) {
    return Fail(NewError("not a 64-bit ELF executable"));
  }
  if (eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shstrndx >= eh.e_shnum) return Fail(NewError("no section table"));
  // Section i's header lies at e_shoff plus i headers of 64 bytes; the e_shentsize check above
  // makes that stride hold.
  auto section = [&](uint64_t i, Elf64_Shdr& out) { return readAt(elf, eh.e_shoff + i * sizeof(Elf64_Shdr), out); };
  Elf64_Shdr names{};
  if (!section(eh.e_shstrndx, names) || names.sh_offset > elf.size() || elf.size() - names.sh_offset < names.sh_size) {
    return Fail(NewError("no section table"));
  }
  const std::string_view strtab = elf.substr(names.sh_offset, names.sh_size);
  for (uint64_t i = 0; i < eh.e_shnum; ++i) {
    Elf64_Shdr sh{};
    if (!section(i, sh)) return Fail(NewError("no section table"));
    if (sh.sh_type != SHT_NOTE || sh.sh_name >= strtab.size()) continue;
    std::string_view name = strtab.substr(sh.sh_name);
    name = name.substr(0, name.find('\0'));
    if (name != kSection) continue;
    // A matching section whose bytes run past the file ends the search with the not-found error.
    if (sh.sh_offset > elf.size() || elf.size() - sh.sh_offset < sh.sh_size) break;
    return fromNotes(elf.substr(sh.sh_offset, sh.sh_size));
  }
  return Fail(NewError("no version note (scripts/release builds a launcher that carries one)"));
}

Result<std::string> ArtifactVersion(const std::string& path) {
  std::string binary = path;
  // Its destructor deletes the temporary folder on every return below, the early ones from
  // ASSIGN_OR_RETURN included; an empty dir means none was made.
  struct Remove {
    std::string dir;
    ~Remove() {
      std::error_code ec;
      if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
  } remove;
  if (path.ends_with(".tar.gz")) {
    std::string dir = JoinPath(std::filesystem::temp_directory_path().string(), "velmorine-publish-XXXXXX");
    // mkdtemp replaces the trailing XXXXXX in dir's own buffer, so dir holds the created folder's
    // name afterwards.
    if (::mkdtemp(dir.data()) == nullptr) return Fail(PathErr("mkdtemp", dir, errno));
    remove.dir = dir;
    ASSIGN_OR_RETURN(binary, selfupdate::extract(path, dir));
  } else if (!path.ends_with(".exe")) {
    return Fail(Wrap(selfupdate::ErrInvalidArchive,
                     fmt::format("{}: unknown artifact type {}", Text(selfupdate::ErrInvalidArchive), path)));
  }
  ASSIGN_OR_RETURN(std::string bytes, ReadFile(binary));
  auto v = NoteVersion(bytes);
  if (!v) return Fail(Wrap(v.error(), fmt::format("{}: {}", path, Text(v.error()))));
  // The note comes from a file of outside origin, and its text makes paths
  // of the publish tree: only a version is taken.
  if (auto parsed = semver::Parse(*v); !parsed) {
    return Fail(Wrap(parsed.error(), fmt::format("{}: its version note: {}", path, Text(parsed.error()))));
  }
  return v;
}

}  // namespace velmorine::publish
