// What the publisher's commands share: their arguments, the document limit,
// copying a file into the publish tree, and reading a picture.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "manifest/manifest.h"

namespace velmorine::publish {

std::string base64(std::string_view raw);

// Options after the command: --name value pairs, the flags that take no
// value, and the rest in order; an option given more than once keeps every
// value in order.
struct Args {
  std::map<std::string, std::string> opts;
  std::map<std::string, std::vector<std::string>> every;
  std::set<std::string> flags;
  std::vector<std::string> rest;
  std::optional<std::string> get(const std::string& k) const {
    auto it = opts.find(k);
    return it == opts.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  std::vector<std::string> all(const std::string& k) const {
    auto it = every.find(k);
    return it == every.end() ? std::vector<std::string>{} : it->second;
  }
  bool has(const std::string& flag) const { return flags.contains(flag); }
};

// The flags of every command that take no value.
inline const std::set<std::string> kFlags = {"force", "delete"};

[[nodiscard]] Result<Args> parse(int argc, char** argv, int from);
[[nodiscard]] Result<std::string> need(const Args& a, const std::string& k);

// A larger document would be refused by every launcher, and a game's
// refused manifest keeps the whole library from loading.
[[nodiscard]] Err withinLimit(std::string_view doc);

// This machine's clock in microseconds since 1970: what catalog gives a
// catalogue that follows none from ahead of it. Microseconds, so that two
// runs within a second (a restore and its rewrite) never share one.
[[nodiscard]] int64_t clockSequence();

// How far ahead of the clock a catalogue's sequence may be. Launchers keep
// only catalogues above the highest they verified, for ever: one signed
// far ahead (a machine whose clock ran years ahead, a hand edit) leaves
// every catalogue the clock gives below it. A day covers clocks a little
// apart between the publisher's machines.
constexpr int64_t kSequenceAhead = int64_t{86400} * 1000 * 1000;

// No error for a sequence a catalogue can be signed at: one with room for
// a successor and no more than kSequenceAhead past now.
[[nodiscard]] Err checkSequence(int64_t sequence, int64_t now);

// Copies a file into place through a temporary name, hashing it on the way.
[[nodiscard]] Result<std::string> copyHashed(const std::string& src, const std::string& dst, mode_t mode);

// A game's picture as the launcher will take it: a PNG or JPEG within its
// bounds (one it would leave aside is refused here instead), with its size
// and digest.
struct Picture {
  std::string bytes, sha256, ext;
};

[[nodiscard]] Result<Picture> readPicture(const std::string& path);

// The SHA-256 of a file's bytes, in hex.
[[nodiscard]] Result<std::string> hashFile(const std::string& path);

// No error when the build's program is marked executable: the launcher
// installs a file without "exec" as 0644, and the game would not start.
[[nodiscard]] Err ExeMarked(const manifest::Build& b);

}  // namespace velmorine::publish
