// Patching an old copy in place, for a new version whose bytes kept their
// places.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/errors.h"
#include "chunk/index.h"
#include "fetch/client.h"
#include "fetch/meter.h"

namespace velmorine::chunk {

inline const Err ErrNotInPlace = NewError("chunk: the new bytes do not lie where the old ones did");

// Patches the old copy into t in one pass, for a new version whose bytes
// kept their places (overwrites, a damaged copy): each chunk of idx is
// compared with the old bytes at its offset, the blocks that differ are
// fetched into it there, and the result is hashed whole as it becomes
// final; a new end past the copy's is fetched onto it, in room the caller
// made sure of. Null: it holds t's bytes, flushed, for the caller to
// rename. ErrNotInPlace, with at most a few MiB written, when the copy is
// shared, or when old bytes turn up at other places of the new file: then
// following them (Follow) does better. read hears the bytes compared.
[[nodiscard]] Err Overwrite(const Context& ctx, const fetch::Client& client, fetch::Counter& counter, const fetch::Target& t,
              const Index& idx, const std::string& oldPath, dev_t& dev, const std::function<void(int64_t)>& read = nullptr);

}  // namespace velmorine::chunk
