// Runs a fuzz target for a while on mutations of its seeds (and of a corpus
// folder when given). A crash or a broken invariant aborts with the input
// saved as crash-<target>.bin in the current directory.
//   velmorine_fuzz TARGET|all SECONDS [CORPUS_DIR]
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "fuzz/targets.h"

namespace {

// Global so that the signal handler can write the input being run.
std::string current;
const char* currentName = "";

// Saves the input, then restores the default action and raises the signal again, so the process
// still ends by that signal.
void saveCrash(int sig) {
  const std::string file = std::string("crash-") + currentName + ".bin";
  if (FILE* f = std::fopen(file.c_str(), "wb")) {
    std::fwrite(current.data(), 1, current.size(), f);
    std::fclose(f);
  }
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

const char* kTokens[] = {"{", "}", "[", "]", "\"", ":", ",", "null", "true", "false", "0", "-1", "1e3", "9223372036854775808",
                         "\"id\"", "\"version\"", "\"platforms\"", "\"files\"", "\"path\"", "\"size\"", "\"sha256\"",
                         "\"exec\"", "\"base\"", "\"exe\"", "\"games\"", "\"manifest\"", "\"name\"", "..", "/", "\\u0000",
                         "\xc3\xa9", "\xff", "bytes ", "-", "+", "=", "ustar", "velmorine"};

// Applies 1 to 4 rounds, each choosing one of six edits at a position from 0 up to the size. Byte
// edits take that position modulo the size, so for "abc" at 3 a bit of 'a' is flipped.
std::string mutate(std::string s, std::mt19937_64& rng) {
  const int rounds = 1 + static_cast<int>(rng() % 4);
  for (int r = 0; r < rounds; ++r) {
    const size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 6) {
      case 0:  // flip a bit
        if (!s.empty()) s[at % s.size()] ^= static_cast<char>(1 << (rng() % 8));
        break;
      case 1:  // insert a random byte
        s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), static_cast<char>(rng()));
        break;
      case 2:  // delete a run
        // A run reaching past the end is cut short: "abc" at 1 with a run of 8 gives "a".
        if (!s.empty()) s.erase(at % s.size(), 1 + rng() % 8);
        break;
      case 3:  // insert a token
        s.insert(at, kTokens[rng() % (sizeof kTokens / sizeof *kTokens)]);
        break;
      case 4:  // duplicate a run
        if (!s.empty()) {
          const size_t from = rng() % s.size();
          s.insert(at, s.substr(from, 1 + rng() % 16));
        }
        break;
      // Truncating at 0 empties the string, and truncating at the size leaves it unchanged.
      default:  // truncate
        s.resize(at);
    }
  }
  // Inputs stay at most 64 KiB.
  if (s.size() > 65536) s.resize(65536);
  return s;
}

// Always returns 0. A failure ends the process through the signal handler instead.
int run(const velmorine::fuzz::Target& t, double seconds, const std::string& corpus) {
  std::vector<std::string> pool = t.seeds;
  if (!corpus.empty() && std::filesystem::is_directory(corpus)) {
    for (const auto& e : std::filesystem::directory_iterator(corpus)) {
      std::ifstream in(e.path(), std::ios::binary);
      pool.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  // The empty string lets inputs grow from nothing.
  pool.push_back("");
  // The seed comes from the target's name, so the same name gives the same sequence with the same
  // standard library.
  std::mt19937_64 rng(0x5eed ^ std::hash<std::string>{}(t.name));
  currentName = t.name;
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  long runs = 0;
  // The clock is read once every 64 runs.
  while (std::chrono::steady_clock::now() < until) {
    for (int i = 0; i < 64; ++i) {
      current = mutate(pool[rng() % pool.size()], rng);
      t.run(reinterpret_cast<const uint8_t*>(current.data()), current.size());
      ++runs;
      // Keep some mutants as new starting points.
      if (rng() % 256 == 0 && pool.size() < 4096) pool.push_back(current);
    }
  }
  std::printf("%s: %ld runs in %.0f s, no crash\n", t.name, runs, seconds);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: velmorine_fuzz TARGET|all SECONDS [CORPUS_DIR]\n");
    return 2;
  }
  std::signal(SIGABRT, saveCrash);
  std::signal(SIGSEGV, saveCrash);
  const std::string which = argv[1];
  // atof gives 0 for a non-number, and then no run takes place.
  const double seconds = std::atof(argv[2]);
  const std::string corpus = argc > 3 ? argv[3] : "";
  bool found = false;
  for (const auto& t : velmorine::fuzz::Targets()) {
    // "all" runs every target in turn, each for the full number of seconds.
    if (which != "all" && which != t.name) continue;
    found = true;
    run(t, seconds, corpus);
  }
  if (!found) {
    std::fprintf(stderr, "no target %s\n", which.c_str());
    return 2;
  }
  return 0;
}
