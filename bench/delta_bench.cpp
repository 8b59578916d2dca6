// Measures patching big files for scripts/bench delta.
//   delta_bench make OUT SIZE SEED          — SIZE bytes that do not repeat
//   delta_bench edit IN OUT CASE SEED       — IN changed by CASE: scatter (16 x 64 KiB overwritten),
//                                             insert (1 KiB at offset 0), flip (one byte), percent (1 % in 64 regions),
//                                             repack (IN as an archive of 1,000 members, repacked: a member of
//                                             256 KiB put in at the front, every member's header changed in
//                                             12 bytes, as a new timestamp does, and one member's 64 KiB changed);
//                                             prints the bytes changed
//   delta_bench index FILE OUT              — the chunk index of FILE at OUT; prints its size and SHA-256
//   delta_bench cut FILE                    — seconds to cut FILE and hash its chunks (what a plan does to
//                                             the old file), then the peak RSS in MB
//   delta_bench install DATADIR BASEURL CAFILE OLD NAME SIZE SHA [INDEXSIZE INDEXSHA]
//                                           — Install of a game "delta" whose one file is files/delta/NAME
//                                             (its index NAME.vmci beside it), over a copy of OLD put in place
//                                             and recorded as installed (an update from OLD's build, or with
//                                             DELTA_AS=repair a damaged copy of this one); prints seconds,
//                                             then the peak RSS in MB. OLD "-": put in place already by
//                                             With DELTA_BAR=FILE, adds to FILE the card's bar over the
//                                             update and the check before playing after it, one line per
//                                             report (seconds, phase, fraction, left, building, done, total,
//                                             built, to build)
//   delta_bench place (same arguments)      — only puts the copy of OLD in place, so that the disk can
//                                             settle before the clock starts
//   delta_bench average FILESIZE            — the bytes each case fetches for averages of 64 KiB to 1 MiB
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <boost/url/parse.hpp>

#include "base/fs.h"
#include "chunk/index.h"
#include "chunk/plan.h"
#include "durable/sha256.h"
#include "core/bar.h"
#include "install/installer.h"

using namespace velmorine;

namespace {

void fill(std::string& buf, uint64_t& s) {
  for (size_t k = 0; k + 8 <= buf.size(); k += 8) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    std::memcpy(&buf[k], &s, 8);
  }
}

void report(double seconds) {
  struct rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  std::printf("%.3f %.1f\n", seconds, static_cast<double>(ru.ru_maxrss) / 1024.0);
}

double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int runMake(const std::string& out, int64_t size, uint64_t seed) {
  auto fd = OpenFile(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!fd) return 1;
  std::string buf(1 << 20, '\0');
  uint64_t s = seed * 0x9E3779B97F4A7C15ull + 1;
  for (int64_t done = 0; done < size;) {
    fill(buf, s);
    const auto n = static_cast<size_t>(std::min<int64_t>(size - done, static_cast<int64_t>(buf.size())));
    if (WriteAll(fd->get(), std::string_view(buf.data(), n), out)) return 1;
    done += static_cast<int64_t>(n);
  }
  return 0;
}

// Regions [offset, offset + length) to overwrite, sorted, not overlapping.
std::vector<std::pair<int64_t, int64_t>> regions(int64_t size, int count, int64_t length, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::pair<int64_t, int64_t>> out;
  const int64_t slot = size / count;
  for (int i = 0; i < count; ++i) {
    const int64_t at = slot * i + static_cast<int64_t>(rng() % static_cast<uint64_t>(slot - length));
    out.emplace_back(at, length);
  }
  return out;
}

int runEdit(const std::string& in, const std::string& out, const std::string& what, uint64_t seed) {
  struct stat st{};
  if (::stat(in.c_str(), &st) != 0) return 1;
  const int64_t size = st.st_size;
  std::vector<std::pair<int64_t, int64_t>> over;
  int64_t insert = 0;
  if (what == "scatter") over = regions(size, 16, 65536, seed);
  else if (what == "percent") over = regions(size, 64, size / 100 / 64, seed);
  else if (what == "flip") over = {{size / 3 + 12345, 1}};
  else if (what == "insert") insert = 1024;
  else if (what == "repack") {
    const int64_t slot = size / 1000;
    insert = 262144 + 512;  // the new member and its header
    for (int64_t i = 0; i < 1000; ++i) {
      over.push_back({i * slot + 136, 12});
      if (i == 500) over.push_back({i * slot + 4096, 65536});
    }
  } else {
    return 2;
  }
  auto src = OpenFile(in, O_RDONLY);
  auto dst = OpenFile(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!src || !dst) return 1;
  uint64_t s = seed | 1;
  if (insert > 0) {
    std::string head(static_cast<size_t>(insert), '\0');
    fill(head, s);
    if (WriteAll(dst->get(), head, out)) return 1;
  }
  std::string buf(1 << 20, '\0');
  int64_t pos = 0, changed = insert;
  size_t r = 0;
  for (;;) {
    const ssize_t n = ::read(src->get(), buf.data(), buf.size());
    if (n < 0) return 1;
    if (n == 0) break;
    for (; r < over.size() && over[r].first < pos + n; ++r) {
      // Regions are smaller than a read and may cross into the next one.
      for (int64_t k = 0; k < over[r].second; ++k) {
        const int64_t at = over[r].first + k;
        if (at >= pos + n) break;
        buf[static_cast<size_t>(at - pos)] ^= static_cast<char>(0x5a + (k & 7));
      }
      if (over[r].first + over[r].second > pos + n) {
        over[r] = {pos + n, over[r].first + over[r].second - pos - n};
        break;
      }
      changed += over[r].second;
    }
    if (WriteAll(dst->get(), std::string_view(buf.data(), static_cast<size_t>(n)), out)) return 1;
    pos += n;
  }
  std::printf("%lld\n", static_cast<long long>(what == "scatter" ? 16 * 65536 : what == "percent" ? 64 * (size / 100 / 64) : changed));
  return 0;
}

int runIndex(const std::string& file, const std::string& out) {
  auto fd = OpenFile(file, O_RDONLY);
  if (!fd) return 1;
  auto idx = chunk::Make(Context::Background(), fd->get(), file, chunk::Default());
  if (!idx) return 1;
  const std::string bytes = chunk::Encode(*idx);
  auto o = OpenFile(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!o || WriteAll(o->get(), bytes, out)) return 1;
  durable::Sha256 h;
  h.Update(bytes);
  std::printf("%zu %s\n", bytes.size(), h.HexDigest().c_str());
  return 0;
}

// What a plan does to the old file: cut it and hash each chunk.
int runCut(const std::string& file) {
  auto fd = OpenFile(file, O_RDONLY);
  if (!fd) return 1;
  const auto start = std::chrono::steady_clock::now();
  int64_t n = 0;
  Err e = chunk::Cut(Context::Background(), fd->get(), file, chunk::Default(), [&n](const chunk::Chunk&, std::string_view) -> Err {
    ++n;
    return nullptr;
  });
  if (e || n == 0) return 1;
  report(since(start));
  return 0;
}

int runInstall(char** a, int n, bool placeOnly) {
  const std::string data = a[0], base = a[1], ca = a[2], old = a[3], url = a[4], size = a[5], sha = a[6];
  std::string chunks;
  if (n == 9) chunks = std::string(R"(,"chunks":{"url":")") + url + R"(.vmci","size":)" + a[7] + R"(,"sha256":")" + a[8] + "\"}";
  auto docOf = [&](const std::string& version, const std::string& fsize, const std::string& fsha) {
    return R"({"id":"delta","version":")" + version + R"(","platforms":{"linux-x86_64":{"base":"files/delta/","exe":")" + url +
           R"(","files":[{"path":")" + url + R"(","size":)" + fsize + R"(,"sha256":")" + fsha + "\"" + chunks + "}]}}}";
  };
  const std::string doc = docOf("2.0.0", size, sha);
  auto g = manifest::ParseGame(doc, "delta");
  if (!g) {
    std::fprintf(stderr, "%s\n", g.error()->text().c_str());
    return 1;
  }
  store::Store st(data);
  const std::string dir = st.GameDir("delta");
  // "-": placed already, by "place".
  if (old != "-") std::filesystem::remove_all(data);
  if (MkdirAll(DirName(dir + "/" + url), 0755)) return 1;
  // A copy of the old file, ours alone and on the disk before the clock
  // starts, as an installed file is (a link would keep a patch from
  // writing into it).
  if (!old.empty() && old != "-") {
    const std::string at = dir + "/" + url;
    std::error_code ec;
    if (!std::filesystem::copy_file(old, at, ec)) return 1;
    auto fd = OpenFile(at, O_RDONLY);
    if (!fd || ::fsync(fd->get()) != 0) return 1;
    // Installed as what it is: an update from the build whose file it is,
    // or (DELTA_AS=repair) a damaged copy of the build being installed.
    std::string was = doc;
    if (const char* as = std::getenv("DELTA_AS"); as == nullptr || std::string_view(as) != "repair") {
      durable::Sha256 h;
      std::string buf(1 << 20, '\0');
      for (ssize_t r; (r = ::read(fd->get(), buf.data(), buf.size())) > 0;) h.Update(std::string_view(buf.data(), static_cast<size_t>(r)));
      was = docOf("1.0.0", std::to_string(std::filesystem::file_size(at)), h.HexDigest());
    }
    if (st.WriteManifest("delta", was) ||
        st.WriteReceipt("delta", {was == doc ? "2.0.0" : "1.0.0", "linux-x86_64", url, {}})) {
      return 1;
    }
  }
  if (placeOnly) return 0;
  auto src = std::make_shared<remote::Source>(fetch::New("bench", ca),
                                              boost::urls::url(boost::urls::parse_uri(base).value()), trust::Key());
  install::Installer in(st, src, "linux-x86_64");
  // DELTA_BAR=FILE: the card's bar over the update and the check before
  // playing that follows, one line per report (seconds, phase, fraction,
  // what is left, building, then the meter: done, total, built, to build),
  // to see whether it moves at an even pace; each run adds its lines after
  // a line of its own.
  const char* barAt = std::getenv("DELTA_BAR");
  std::unique_ptr<FILE, int (*)(FILE*)> trace(barAt ? std::fopen(barAt, "a") : nullptr, std::fclose);
  if (trace) std::fprintf(trace.get(), "# %s\n", old.empty() ? "whole" : "update");
  core::Bar bar(g->Platforms.at("linux-x86_64").TotalSize(), true, trace != nullptr);
  std::mutex mu;
  core::Phase phase = core::Phase::Installing;
  const auto start = std::chrono::steady_clock::now();
  auto progress = [&](const fetch::Progress& p) {
    if (!trace) return;
    std::lock_guard lock(mu);
    bar.Advance(p);
    std::fprintf(trace.get(), "%.3f %d %.4f %lld %d %lld %lld %lld %lld\n", since(start), static_cast<int>(phase),
                 bar.Fraction(), static_cast<long long>(bar.Left()), bar.Building() ? 1 : 0,
                 static_cast<long long>(p.Done), static_cast<long long>(p.Total), static_cast<long long>(p.Built),
                 static_cast<long long>(p.ToBuild));
  };
  auto stage = [&](core::Phase ph) {
    std::lock_guard lock(mu);
    phase = ph;
    bar.Stage(ph);
  };
  stage(core::Phase::Installing);
  Err e = in.Install(Context::Background(), *g, doc, progress, [&](install::Stage s) {
    stage(s == install::Stage::Checking ? core::Phase::Verifying : core::Phase::Installing);
  });
  if (!e && trace) {
    stage(core::Phase::Verifying);
    e = in.Verify(Context::Background(), "delta", progress);
  }
  if (e) {
    std::fprintf(stderr, "%s\n", e->text().c_str());
    return 1;
  }
  report(since(start));
  return 0;
}

// At a smaller scale: the bytes each case fetches (what the plan takes
// neither from old chunks nor from old blocks, plus the index) for each
// chunk average and block setting the index format allows.
int runAverage(int64_t size) {
  std::string old(static_cast<size_t>(size), '\0');
  uint64_t s = 7;
  fill(old, s);
  const std::string oldPath = std::filesystem::temp_directory_path() / ("delta-average-" + std::to_string(::getpid()));
  {
    auto fd = OpenFile(oldPath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!fd || WriteAll(fd->get(), old, oldPath)) return 1;
  }
  struct Case {
    const char* name;
    std::string now;
    int64_t changed;
  };
  std::vector<Case> cases;
  {
    std::string now = old;
    for (auto [at, len] : regions(size, 16, 65536, 3)) {
      for (int64_t k = 0; k < len; ++k) now[static_cast<size_t>(at + k)] ^= 0x5a;
    }
    cases.push_back({"16 x 64 KiB overwritten", now, 16 * 65536});
  }
  cases.push_back({"1 KiB inserted at 0", std::string(1024, 'x') + old, 1024});
  {
    std::string now = old;
    now[static_cast<size_t>(size / 3)] ^= 1;
    cases.push_back({"one byte flipped", now, 1});
  }
  {
    std::string now = old;
    for (auto [at, len] : regions(size, 64, size / 100 / 64, 5)) {
      for (int64_t k = 0; k < len; ++k) now[static_cast<size_t>(at + k)] ^= 0x5a;
    }
    cases.push_back({"1 % in 64 regions", now, 64 * (size / 100 / 64)});
  }
  {
    // As "edit repack" makes it.
    std::string head(262144 + 512, '\0');
    uint64_t h = 3;
    fill(head, h);
    std::string now = old;
    const int64_t slot = size / 1000;
    for (int64_t i = 0; i < 1000; ++i) {
      for (int64_t k = 0; k < 12; ++k) now[static_cast<size_t>(i * slot + 136 + k)] ^= static_cast<char>(0x5a + (k & 7));
      if (i == 500) {
        for (int64_t k = 0; k < 65536; ++k) now[static_cast<size_t>(i * slot + 4096 + k)] ^= static_cast<char>(0x5a + (k & 7));
      }
    }
    cases.push_back({"repack", head + now, static_cast<int64_t>(head.size()) + 1000 * 12 + 65536});
  }
  std::vector<std::pair<chunk::Params, chunk::Blocks>> settings;
  const chunk::Params p64 = chunk::ForAverage(64 << 10);
  for (uint32_t block : {1u << 10, 2u << 10, 4u << 10, 8u << 10, 16u << 10, 32u << 10}) {
    for (uint32_t digest : {4u, 5u, 6u, 8u}) settings.push_back({p64, {block, digest}});
  }
  for (uint32_t avg = 128 << 10; avg <= (1u << 20); avg *= 2) {
    const chunk::Params p = chunk::ForAverage(avg);
    settings.push_back({p, chunk::DefaultBlocks(p, size)});
  }
  for (const auto& [p, b] : settings) {
    for (const Case& c : cases) {
      const chunk::Index idx = chunk::Of(c.now, p, b);
      const auto index = static_cast<int64_t>(chunk::Encode(idx).size());
      auto plan = chunk::Prepare(Context::Background(), idx, oldPath);
      if (!plan) return 1;
      std::printf("average %4u KiB, blocks %2u KiB x %2u bytes, %-24s fetched %9lld + index %8lld = %.2f x changed\n",
                  p.Avg >> 10, b.Size >> 10, b.Digest, c.name, static_cast<long long>(plan->Fetch),
                  static_cast<long long>(index), static_cast<double>(plan->Fetch + index) / static_cast<double>(c.changed));
    }
  }
  ::unlink(oldPath.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "make" && argc == 5) return runMake(argv[2], std::atoll(argv[3]), std::strtoull(argv[4], nullptr, 10));
  if (mode == "edit" && argc == 6) return runEdit(argv[2], argv[3], argv[4], std::strtoull(argv[5], nullptr, 10));
  if (mode == "index" && argc == 4) return runIndex(argv[2], argv[3]);
  if (mode == "cut" && argc == 3) return runCut(argv[2]);
  if ((mode == "install" || mode == "place") && (argc == 9 || argc == 11)) return runInstall(argv + 2, argc - 2, mode == "place");
  if (mode == "average" && argc == 3) return runAverage(std::atoll(argv[2]));
  std::fprintf(stderr, "usage: see the head of bench/delta_bench.cpp\n");
  return 2;
}
