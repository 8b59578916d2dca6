// The publisher's commands; each reports what it refuses as one error.
#pragma once

#include <string>
#include <vector>

#include "base/errors.h"
#include "tools/publish/common.h"

namespace velmorine::publish {

Err keygen(const std::string& dir);
Err sign(const std::string& keyPath, const std::vector<std::string>& files);
Err game(const Args& a);
Err catalog(const Args& a);
// Lists (or with --delete removes) the version folders no document names.
Err prune(const Args& a);
// The number of faults found, each printed on a line of its own.
Result<int> verify(const Args& a);

}  // namespace velmorine::publish
