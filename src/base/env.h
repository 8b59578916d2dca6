// Environment variables through a lookup function, so that tests can give
// their own.
#pragma once

#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>

namespace velmorine {

// Reads a variable; an empty value means unset.
using Lookup = std::function<std::string(std::string_view)>;

// The process environment as a Lookup.
inline std::string Getenv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? std::string(v) : std::string();
}

}  // namespace velmorine
