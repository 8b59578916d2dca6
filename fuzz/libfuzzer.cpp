// libFuzzer entry for the targets: the target is chosen by name in
// VELMORINE_FUZZ_TARGET ("list" prints the names); VELMORINE_FUZZ_SEEDS
// names a folder that receives the target's starting inputs before the run.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/targets.h"

namespace {

const velmorine::fuzz::Target* chosen = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* name = std::getenv("VELMORINE_FUZZ_TARGET");
  if (name != nullptr && name == std::string("list")) {
    for (const auto& t : velmorine::fuzz::Targets()) std::printf("%s\n", t.name);
    std::exit(0);
  }
  for (const auto& t : velmorine::fuzz::Targets()) {
    if (name != nullptr && name == std::string(t.name)) chosen = &t;
  }
  if (chosen == nullptr) {
    std::fprintf(stderr, "VELMORINE_FUZZ_TARGET must name one of:");
    for (const auto& t : velmorine::fuzz::Targets()) std::fprintf(stderr, " %s", t.name);
    std::fprintf(stderr, "\n");
    std::exit(2);
  }
  if (const char* dir = std::getenv("VELMORINE_FUZZ_SEEDS")) {
    std::filesystem::create_directories(dir);
    int i = 0;
    for (const auto& s : chosen->seeds) {
      std::ofstream(std::filesystem::path(dir) / ("seed-" + std::to_string(i++)), std::ios::binary) << s;
    }
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return chosen->run(data, size); }
