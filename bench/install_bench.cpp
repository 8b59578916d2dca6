// Measures the installer's paths for scripts/bench.
//   install_bench prepare DATADIR FILES SIZE   — a game "bench" of FILES files of SIZE bytes,
//                                                 installed as far as Verify is concerned
//   install_bench verify DATADIR               — one Verify of it that reads every byte
//   install_bench quick DATADIR                — one Verify as before a start: prints seconds,
//                                                 peak RSS in MB, the files it read, and the
//                                                 bytes the process read (rchar: the manifest
//                                                 copy, the record, the files read)
//   install_bench stat DATADIR                 — one statx of each file of it, for reference
//   install_bench install DATADIR BASEURL CAFILE — one Install of the same manifest from a
//                                                 server holding files/bench/1.0.0/<n>.bin
//   install_bench update DATADIR BASEURL CAFILE SHA — 1.1.0 over what install left, with 0.bin
//                                                 changed (SHA) under files/bench/1.1.0/
//   install_bench repair DATADIR BASEURL CAFILE  — the same manifest again over what install left
// verify, install, update and repair print seconds, then the peak RSS in MB.
//   install_bench limited DATADIR BASEURL CAFILE MIBPS — install under a cap of MIBPS MiB/s
//                                                 shared by all transfers; prints the average
//                                                 MiB/s, the fastest whole second's MiB/s and
//                                                 the median speed the progress line showed,
//                                                 then the CPU seconds over the wall seconds
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/url/parse.hpp>

#include "base/fs.h"
#include "fetch/limiter.h"
#include "durable/sha256.h"
#include "install/installer.h"
#include "trust/trust.h"

using namespace velmorine;

namespace {

int runPrepare(const std::string& data, int files, int64_t size) {
  store::Store st(data);
  const std::string dir = st.GameDir("bench");
  if (MkdirAll(dir, 0755)) return 1;
  std::string list;
  std::string block(1 << 20, '\0');
  for (int i = 0; i < files; ++i) {
    const std::string name = std::to_string(i) + ".bin";
    auto fd = OpenFile(dir + "/" + name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!fd) return 1;
    durable::Sha256 h;
    for (int64_t done = 0; done < size; done += static_cast<int64_t>(block.size())) {
      for (size_t k = 0; k < block.size(); k += 8) {
        const uint64_t v = (static_cast<uint64_t>(done) + k) * 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(i);
        std::memcpy(&block[k], &v, 8);
      }
      const auto n = static_cast<size_t>(std::min<int64_t>(size - done, static_cast<int64_t>(block.size())));
      if (WriteAll(fd->get(), std::string_view(block.data(), n), name)) return 1;
      h.Update(std::string_view(block.data(), n));
    }
    if (!list.empty()) list += ",";
    list += "{\"path\":\"" + name + "\",\"size\":" + std::to_string(size) + ",\"sha256\":\"" + h.HexDigest() + "\"}";
  }
  const std::string manifest = R"({"id":"bench","version":"1.0.0","platforms":{"linux-x86_64":{"base":"files/bench/1.0.0/","exe":"0.bin","files":[)" + list + "]}}}";
  if (st.WriteManifest("bench", manifest)) return 1;
  if (st.WriteReceipt("bench", {"1.0.0", "linux-x86_64", "0.bin", {}})) return 1;
  std::printf("%s\n", dir.c_str());
  return 0;
}

// Seconds, then the process's peak resident set in MB.
void report(double seconds) {
  struct rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  std::printf("%.3f %.1f\n", seconds, static_cast<double>(ru.ru_maxrss) / 1024.0);
}

double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int runVerify(const std::string& data) {
  install::Installer in(store::Store(data), nullptr, "linux-x86_64");
  const auto start = std::chrono::steady_clock::now();
  Err e = in.Verify(Context::Background(), "bench", nullptr, install::Depth::Full);
  if (e) {
    std::fprintf(stderr, "%s\n", e->text().c_str());
    return 1;
  }
  report(since(start));
  return 0;
}

// What the process read through read(2) and the like so far.
int64_t rchar() {
  auto io = ReadFile("/proc/self/io");
  if (!io) return -1;
  const size_t at = io->find("rchar: ");
  return at == std::string::npos ? -1 : std::atoll(io->c_str() + at + 7);
}

int runQuick(const std::string& data) {
  // Nothing here but the check itself holds the manifest: the peak RSS is
  // the check's.
  install::Installer in(store::Store(data), nullptr, "linux-x86_64");
  std::atomic<int64_t> files{0};
  in.Reading = [&](size_t) { ++files; };
  const int64_t before = rchar();
  const auto start = std::chrono::steady_clock::now();
  Err e = in.Verify(Context::Background(), "bench", nullptr);
  const double seconds = since(start);
  const int64_t read = rchar() - before;
  if (e) {
    std::fprintf(stderr, "%s\n", e->text().c_str());
    return 1;
  }
  struct rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  std::printf("%.3f %.1f %lld %lld\n", seconds, static_cast<double>(ru.ru_maxrss) / 1024.0,
              static_cast<long long>(files.load()), static_cast<long long>(read));
  return 0;
}

// One statx per file of the build, one after the other: what "one stat per
// file" costs on this disk.
int runStat(const std::string& data) {
  store::Store st(data);
  auto raw = st.Manifest("bench");
  if (!raw || !*raw) return 1;
  auto g = manifest::ParseGame(**raw, "bench");
  if (!g) return 1;
  const std::string dir = st.GameDir("bench");
  const auto start = std::chrono::steady_clock::now();
  for (const manifest::File& f : g->Platforms["linux-x86_64"].Files) {
    store::FileStat fs;
    if (store::StatPath(dir + "/" + f.Path, fs) != 0) return 1;
  }
  std::printf("%.3f\n", since(start));
  return 0;
}

int runInstall(const std::string& data, const std::string& base, const std::string& ca) {
  store::Store st(data);
  auto raw = st.Manifest("bench");
  if (!raw || !*raw) return 1;
  // Install into a second data directory so that the prepared one stays.
  store::Store target(data + "-installed");
  auto g = manifest::ParseGame(**raw, "bench");
  auto src = std::make_shared<remote::Source>(fetch::New("bench", ca),
                                              boost::urls::url(boost::urls::parse_uri(base).value()), trust::Key());
  install::Installer in(target, src, "linux-x86_64");
  const auto start = std::chrono::steady_clock::now();
  Err e = in.Install(Context::Background(), *g, **raw, nullptr);
  if (e) {
    std::fprintf(stderr, "%s\n", e->text().c_str());
    return 1;
  }
  report(since(start));
  return 0;
}

// Installs over DATADIR-installed, which holds the game as the last install
// left it: the same manifest again (a repair), or, with a new digest for
// 0.bin, version 1.1.0 from files/bench/1.1.0/ (an update).
int runOver(const std::string& data, const std::string& base, const std::string& ca, const std::string& newSha) {
  store::Store st(data);
  auto raw = st.Manifest("bench");
  if (!raw || !*raw) return 1;
  std::string doc = **raw;
  if (!newSha.empty()) {
    auto replace = [&doc](const std::string& from, const std::string& to) {
      const size_t at = doc.find(from);
      if (at != std::string::npos) doc.replace(at, from.size(), to);
    };
    auto g1 = manifest::ParseGame(doc, "bench");
    if (!g1) return 1;
    replace("\"version\":\"1.0.0\"", "\"version\":\"1.1.0\"");
    replace("files/bench/1.0.0/", "files/bench/1.1.0/");
    replace(g1->Platforms["linux-x86_64"].Files[0].SHA256, newSha);
  }
  auto g = manifest::ParseGame(doc, "bench");
  if (!g) return 1;
  store::Store target(data + "-installed");
  auto src = std::make_shared<remote::Source>(fetch::New("bench", ca),
                                              boost::urls::url(boost::urls::parse_uri(base).value()), trust::Key());
  install::Installer in(target, src, "linux-x86_64");
  const auto start = std::chrono::steady_clock::now();
  Err e = in.Install(Context::Background(), *g, doc, nullptr);
  if (e) {
    std::fprintf(stderr, "%s\n", e->text().c_str());
    return 1;
  }
  report(since(start));
  return 0;
}

// The cap measured where it acts: the bytes the transfers took, read at
// every whole second of the install.
int runLimited(const std::string& data, const std::string& base, const std::string& ca, double mibps) {
  store::Store st(data);
  auto raw = st.Manifest("bench");
  if (!raw || !*raw) return 1;
  store::Store target(data + "-installed");
  auto g = manifest::ParseGame(**raw, "bench");
  auto limiter = std::make_shared<fetch::Limiter>();
  limiter->SetRate(static_cast<int64_t>(mibps * 1048576));
  auto src = std::make_shared<remote::Source>(fetch::New("bench", ca, limiter),
                                              boost::urls::url(boost::urls::parse_uri(base).value()), trust::Key());
  install::Installer in(target, src, "linux-x86_64");
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  // Bytes per second of each interval between two readings, timed by the
  // clock at the reading: a reader woken late on a loaded machine would
  // otherwise count more than a second's bytes as one second's.
  std::vector<double> perSecond;
  std::vector<double> shown;
  const auto start = std::chrono::steady_clock::now();
  std::thread sampler([&] {
    int64_t last = 0;
    auto lastAt = start;
    std::unique_lock lock(mu);
    for (int k = 1;; ++k) {
      if (cv.wait_until(lock, start + std::chrono::seconds(k), [&] { return done; })) return;
      const int64_t now = limiter->Taken();
      const auto at = std::chrono::steady_clock::now();
      perSecond.push_back(static_cast<double>(now - last) / std::chrono::duration<double>(at - lastAt).count());
      last = now;
      lastAt = at;
    }
  });
  Err e = in.Install(Context::Background(), *g, **raw, [&](const fetch::Progress& p) {
    std::lock_guard lock(mu);
    if (p.Speed > 0) shown.push_back(p.Speed);
  });
  const double seconds = since(start);
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  sampler.join();
  if (e) {
    std::fprintf(stderr, "%s\n", e->text().c_str());
    return 1;
  }
  const double mib = 1048576.0;
  const double fastest = perSecond.empty() ? 0 : *std::max_element(perSecond.begin(), perSecond.end());
  // The progress line's speed once its five-second window is full.
  std::vector<double> steady(shown.size() > 20 ? shown.begin() + 20 : shown.end(), shown.end());
  std::sort(steady.begin(), steady.end());
  const double median = steady.empty() ? 0 : steady[steady.size() / 2];
  // Held transfers must sleep, not spin: the process's CPU time tells.
  struct rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  const double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                     static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  std::printf("%.3f %.3f %.3f %.1f %.1f\n", static_cast<double>(limiter->Taken()) / mib / seconds,
              fastest / mib, median / mib, cpu, seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "prepare" && argc == 5) return runPrepare(argv[2], std::atoi(argv[3]), std::atoll(argv[4]));
  if (mode == "verify" && argc == 3) return runVerify(argv[2]);
  if (mode == "quick" && argc == 3) return runQuick(argv[2]);
  if (mode == "stat" && argc == 3) return runStat(argv[2]);
  if (mode == "install" && argc == 5) return runInstall(argv[2], argv[3], argv[4]);
  if (mode == "update" && argc == 6) return runOver(argv[2], argv[3], argv[4], argv[5]);
  if (mode == "limited" && argc == 6) return runLimited(argv[2], argv[3], argv[4], std::atof(argv[5]));
  if (mode == "repair" && argc == 5) return runOver(argv[2], argv[3], argv[4], "");
  std::fprintf(stderr,
               "usage: install_bench prepare DATADIR FILES SIZE | verify DATADIR | quick DATADIR | stat DATADIR | install DATADIR BASEURL CAFILE |\n"
               "       update DATADIR BASEURL CAFILE SHA256_OF_NEW_0.bin | repair DATADIR BASEURL CAFILE\n");
  return 2;
}
