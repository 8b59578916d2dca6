// Measures the download client's own paths so that scripts/bench can put
// them side by side with the tools a user would otherwise trust.
//   fetch_bench hash SECONDS            — SHA-256 throughput on 1 MiB blocks, bytes/s
//   fetch_bench file URL PATH SIZE SHA256 CAFILE — one File download, seconds
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/url/parse.hpp>

#include "fetch/client.h"
#include "durable/sha256.h"

using namespace velmorine;

namespace {

int hash(double seconds) {
  std::string block(1 << 20, '\x5a');
  durable::Sha256 h;
  int64_t bytes = 0;
  const auto start = std::chrono::steady_clock::now();
  const auto until = start + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    for (int i = 0; i < 16; ++i) h.Update(block);
    bytes += 16 << 20;
  }
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.0f\n", static_cast<double>(bytes) / took);
  return h.HexDigest().size() == 64 ? 0 : 1;
}

int file(const char* url, const char* path, const char* size, const char* sha, const char* ca) {
  fetch::Client c = fetch::New("bench", ca);
  fetch::Target t{boost::urls::url(boost::urls::parse_uri(url).value()), path, std::atoll(size), sha, 0644};
  fetch::Quiet n;
  const auto start = std::chrono::steady_clock::now();
  Err e = c.File(Context::Background(), n, t);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (e) {
    std::fprintf(stderr, "%s\n", e->text().c_str());
    return 1;
  }
  std::printf("%.3f\n", took);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "hash" && argc == 3) return hash(std::atof(argv[2]));
  if (mode == "file" && argc == 7) return file(argv[2], argv[3], argv[4], argv[5], argv[6]);
  std::fprintf(stderr, "usage: fetch_bench hash SECONDS | file URL PATH SIZE SHA256 CAFILE\n");
  return 2;
}
