// Following an old copy: the side file is built as Build does, its pieces
// decided as the build goes rather than by a cut of the whole copy first.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/context.h"
#include "base/errors.h"
#include "chunk/index.h"
#include "fetch/client.h"
#include "fetch/meter.h"

namespace velmorine::chunk {

inline const Err ErrLost = NewError("chunk: the old bytes are not near where the new file wants them");

// Builds t.Path + ".part" as Build does, without cutting the old copy
// first: each chunk of idx is compared with the old bytes where the chunks
// before it put theirs, and only a chunk that is not there makes it look at
// the old bytes around for where they went. ErrLost, the side file holding
// what was built so far, when the old bytes are not near (a long stretch of
// new bytes, old ones moved far): Build from a cut of the whole copy then
// goes on from there.
[[nodiscard]] Err Follow(const Context& ctx, const fetch::Client& client, fetch::Counter& counter, const fetch::Target& t,
           const Index& idx, const std::string& oldPath, dev_t& dev);

}  // namespace velmorine::chunk
