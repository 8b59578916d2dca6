// The games' pictures kept in the data directory, one file per digest, so
// that each is fetched once across runs: a kept copy is taken on its size at
// each load, its digest is checked each time it is decoded (DecodeKept), and
// pictures no catalogue names go.
#pragma once

#include <set>
#include <string>

#include <boost/url/url.hpp>

#include "base/context.h"
#include "base/errors.h"
#include "cover/picture.h"
#include "fetch/client.h"
#include "manifest/manifest.h"

namespace velmorine::cover {

// A kept picture is no longer the bytes its name stands for (missing, cut,
// changed since its check): a new copy may be fetched.
inline const Err ErrChanged = NewError("cover: kept picture changed since its check");

// Its calls may run on several threads at once for different pictures; two
// Gets of one picture at once share its side file, so callers fetch each
// picture once at a time.
class Cache {
 public:
  explicit Cache(std::string dir) : dir_(std::move(dir)) {}
  const std::string& Dir() const { return dir_; }

  // The path of a copy of the picture, fetched from url when there is none
  // or the one there is not a regular file of the signed size. Only its
  // size is looked at, not its bytes: hashing every picture at every load
  // cost up to 200 MB read and hashed for 50 pictures of 4 MiB, and
  // DecodeKept checks them anyway (ErrChanged: Forget, then Get again).
  // ErrUnusable for a picture too large to fetch or, once fetched, one that
  // is no PNG or JPEG within the bounds (kept, as signed, so that it is not
  // fetched again).
  [[nodiscard]] Result<std::string> Get(const Context& ctx, const fetch::Client& client, const boost::urls::url& url,
                          const manifest::Cover& c) const;
  // Removes every picture whose digest is not in keep, and what an
  // interrupted fetch left of them.
  void Keep(const std::set<std::string>& keep) const;
  // Removes the kept copy of the picture of that digest, so that the next
  // Get fetches it again.
  void Forget(const std::string& sha256) const;

 private:
  std::string dir_;
};

// A kept picture, decoded as Decode does, only while its bytes are still
// those its name (their digest) stands for: the file may have changed since
// it was checked, and the decoder is handed nothing unchecked. ErrChanged
// when they are not; ErrUnusable when they are, but make no picture.
[[nodiscard]] Result<Pixels> DecodeKept(const std::string& path, int maxW, int maxH);

}  // namespace velmorine::cover
