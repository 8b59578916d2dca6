// The publisher's commands; each reports what it refuses as one error.
#pragma once

#include <string>
#include <vector>

#include "base/errors.h"
#include "tools/publish/common.h"

namespace velmorine::publish {

[[nodiscard]] Err keygen(const std::string& dir);
[[nodiscard]] Err sign(const std::string& keyPath, const std::vector<std::string>& files);
[[nodiscard]] Err game(const Args& a);
[[nodiscard]] Err catalog(const Args& a);
// Lists (or with --delete removes) the version folders no document names.
[[nodiscard]] Err prune(const Args& a);
// The number of faults found, each printed on a line of its own.
[[nodiscard]] Result<int> verify(const Args& a);

}  // namespace velmorine::publish
