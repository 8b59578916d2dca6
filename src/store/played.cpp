/*
 * Keeps each game's play time in one JSON file in the store's directory. EncodePlayed turns a
 * PlayLog into its exact bytes, SavePlayed writes them atomically, and LoadPlayed reads them back,
 * skipping entries that do not decode and renaming a file that does not decode as a whole.
 */
#include "store/played.h"

#include <fmt/format.h>

#include "base/fs.h"
#include "base/json.h"

namespace velmorine::store {
namespace {

constexpr char kPlayed[] = "played.json";

}  // namespace

std::string EncodePlayed(const PlayLog& log) {
  std::string out = "{\"games\":{";
  bool first = true;
  for (const auto& [id, p] : log) {
    if (!first) out += ',';
    first = false;
    // Total is cut to whole seconds, so 59.9 s is written as 59. Entries come out in the map's key
    // order, which keeps the bytes stable for one log.
    out += fmt::format("{}:{{\"last\":{},\"seconds\":{}}}", json::QuoteString(id), json::QuoteString(FormatRFC3339(p.Last)),
                       std::chrono::duration_cast<std::chrono::seconds>(p.Total).count());
  }
  return out + "}}";
}

PlayLog LoadPlayed(const Store& s) {
  PlayLog log;
  const std::string path = JoinPath(s.Dir(), kPlayed);
  auto data = ReadFile(path);
  if (!data) return log;
  // A file that does not read as a log is put aside, not saved over: the
  // next count would replace every other game's.
  auto damaged = [&path] {
    ::rename(path.c_str(), (path + ".damaged").c_str());
    return PlayLog{};
  };
  auto v = json::Parse(*data);
  if (!v) return damaged();
  const Err err = json::ReadObject(
      *v, "", {{"games", [&log](const json::Value& games, const std::string& path) {
                  return json::ReadMap(games, path, [&log](const std::string& id, const json::Value& g, const std::string& at) {
                    std::string last;
                    int64_t seconds = 0;
                    // An entry that is not an object with both fields is skipped; it does not fail
                    // the whole file.
                    if (json::ReadObject(g, at, {json::String("last", last), json::Int64("seconds", seconds)})) {
                      return Err();
                    }
                    auto t = ParseRFC3339(last);
                    // Beyond what a count in nanoseconds holds (292 years): not a count.
                    if (!t || seconds < 0 || seconds > int64_t{9'000'000'000}) return Err();
                    log[id] = Played{*t, std::chrono::seconds(seconds)};
                    return Err();
                  });
                }}});
  if (err) return damaged();
  return log;
}

Err SavePlayed(const Store& s, const PlayLog& log) {
  return WriteAtomic(JoinPath(s.Dir(), kPlayed), EncodePlayed(log), 0644);
}

}  // namespace velmorine::store
