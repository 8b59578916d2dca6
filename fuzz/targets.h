// Fuzz targets for every parser of outside input, each with libFuzzer's
// signature, and a few valid inputs to start from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velmorine::fuzz {

struct Target {
  const char* name;
  int (*run)(const uint8_t* data, size_t size);
  std::vector<std::string> seeds;
};

const std::vector<Target>& Targets();

}  // namespace velmorine::fuzz
