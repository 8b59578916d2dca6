// Version numbers MAJOR.MINOR.PATCH[-PRE][+BUILD], ordered by semantic
// version precedence. The build part is cut off unchecked.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace velmorine::semver {

struct Version {
  uint64_t Major = 0;
  uint64_t Minor = 0;
  uint64_t Patch = 0;
  std::vector<std::string> Pre;
};

// The two ways a number can fail to read, matchable through the chain.
inline const Err ErrSyntax = NewError("invalid syntax");
inline const Err ErrRange = NewError("value out of range");

[[nodiscard]] Result<Version> Parse(std::string_view s);
// -1, 0 or +1.
int Compare(const Version& a, const Version& b);
// Whether a is strictly above b; parse errors come back unchanged.
[[nodiscard]] Result<bool> Newer(std::string_view a, std::string_view b);

}  // namespace velmorine::semver
