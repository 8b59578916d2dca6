/*
 * Keeps one record per running game under the store's running folder. EncodeRunning gives the
 * exact bytes, SaveRunning writes them atomically and RemoveRunning deletes them. decode checks a
 * record's fields and is shared by two readers: RunningOf reads one game and leaves a bad record
 * where it is, and LoadRunning scans the folder and renames every bad record so later scans skip
 * it.
 */
#include "store/running.h"

#include <cstdio>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/json.h"

namespace velmorine::store {
namespace {

constexpr char kRunning[] = "running";

std::string recordPath(const Store& s, const std::string& id) { return JoinPath(s.Dir(), kRunning, id + ".json"); }

// The record's content, or nothing when it is not one.
std::optional<Running> decode(const std::string& data) {
  auto v = json::Parse(data);
  if (!v || !v->is_object()) return std::nullopt;
  Running r;
  std::string began;
  // Starts below zero, so a record whose counted field was never filled fails the counted < 0
  // check after reading.
  int64_t counted = -1;
  bool bad = false;
  const Err err = json::ReadObject(
      *v, "",
      {json::String("boot", r.Boot), json::String("began", began), json::Int64("counted", counted),
       {"procs", [&](const json::Value& a, const std::string& path) {
          return json::ReadArray(a, path, [&](const json::Value& p, const std::string& at) -> Err {
            int64_t pid = 0, start = -1;
            RETURN_IF_ERROR(json::ReadObject(p, at, {json::Int64("pid", pid), json::Int64("start", start)}));
            // The range is checked before the casts below, so a pid cannot wrap into pid_t and a
            // start cannot turn into a huge unsigned value. The entry is still stored, but bad
            // discards the whole record.
            if (pid <= 0 || pid > INT32_MAX || start < 0) bad = true;
            r.Procs.push_back({static_cast<pid_t>(pid), static_cast<uint64_t>(start)});
            return nullptr;
          });
        }}});
  if (err || bad || r.Boot.empty() || r.Procs.empty() || counted < 0) return std::nullopt;
  auto t = ParseRFC3339(began);
  if (!t) return std::nullopt;
  r.Began = *t;
  r.Counted = std::chrono::nanoseconds(counted);
  return r;
}

}  // namespace

std::string EncodeRunning(const Running& r) {
  std::string procs;
  for (const RunningProc& p : r.Procs) {
    if (!procs.empty()) procs += ',';
    procs += fmt::format("{{\"pid\":{},\"start\":{}}}", p.Pid, p.Start);
  }
  return fmt::format("{{\"boot\":{},\"began\":{},\"counted\":{},\"procs\":[{}]}}", json::QuoteString(r.Boot),
                     json::QuoteString(FormatRFC3339(r.Began)), r.Counted.count(), procs);
}

std::map<std::string, Running> LoadRunning(const Store& s) {
  std::map<std::string, Running> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(JoinPath(s.Dir(), kRunning), ec)) {
    const std::string name = e.path().filename().string();
    // Temporary files of a write in progress, and records set aside.
    if (name.starts_with(".") || !name.ends_with(".json") || name.size() == 5) continue;
    const std::string path = e.path().string();
    auto data = ReadFile(path);
    if (!data) continue;  // not a file (a folder), or unreadable: not a record
    if (auto r = decode(*data)) {
      // The id is the name minus its five-character suffix: alpha.json gives alpha.
      out.emplace(name.substr(0, name.size() - 5), std::move(*r));
    } else {
      ::rename(path.c_str(), (path + ".damaged").c_str());
    }
  }
  return out;
}

std::optional<Running> RunningOf(const Store& s, const std::string& id) {
  auto data = ReadFile(recordPath(s, id));
  if (!data) return std::nullopt;
  return decode(*data);
}

Err SaveRunning(const Store& s, const std::string& id, const Running& r) {
  return WriteAtomic(recordPath(s, id), EncodeRunning(r), 0644);
}

Err RemoveRunning(const Store& s, const std::string& id) { return removeIfExists(recordPath(s, id)); }

}  // namespace velmorine::store
