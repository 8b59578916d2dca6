// The side file of a patch beside the old copy: its bytes come in file
// order from the old copy or from Range requests, and it grows strictly in
// order, so that it is always a prefix of the new file — resumable by this
// road or by a whole download alike. The pieces are decided well ahead of
// where it is written, and the ones to fetch asked for as soon as they are
// known, several at a time (Fetcher): the build waits on a round trip only
// where its writing catches up with the network.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/errors.h"
#include "chunk/plan.h"
#include "fetch/client.h"
#include "fetch/meter.h"

namespace velmorine::chunk {

// Builds t.Path + ".part" by plan, resuming from what it holds: complete,
// flushed and matching t.SHA256 when it returns null. dev is its file
// system. Transferred bytes go to counter, and so (as found) do those of a
// resumed prefix that the plan fetches; the bytes written after that prefix
// go to it as built, as they reach stable storage and at the latest when it
// returns.
[[nodiscard]] Err Build(const Context& ctx, const fetch::Client& client, fetch::Counter& counter, const fetch::Target& t,
          const CutPieces& plan, const std::string& oldPath, dev_t& dev);

// The pieces of the new file in order, from the one that holds offset pos
// on: false once there are none left.
using NextFunc = std::function<Result<bool>(int64_t pos, Piece& p)>;

// Builds t.Path + ".part" as Build does from next's pieces, as they come;
// the bytes of a resumed prefix that they would fetch (fetchedBefore) are
// counted as found.
[[nodiscard]] Err BuildFrom(const Context& ctx, const fetch::Client& client, fetch::Counter& counter, const fetch::Target& t,
              const std::string& oldPath, dev_t& dev, const std::function<int64_t(int64_t)>& fetchedBefore,
              const NextFunc& next);

}  // namespace velmorine::chunk
