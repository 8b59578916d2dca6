// Environment variables through a lookup function, so that tests can give
// their own.
#pragma once

#include <cstdlib>
#include <functional>
#include <map>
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

// A Lookup over fixed values (tests, tools).
inline Lookup MapLookup(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
}

}  // namespace velmorine
