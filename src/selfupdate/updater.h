// Keeps a managed launcher current: finds a newer signed build, downloads
// it, takes the binary out and puts it in place of the executable in one
// rename. It remembers the last build it put in place, so that a build which still runs as the old version is refused
// instead of being applied again at every start.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/errors.h"
#include "fetch/meter.h"
#include "manifest/manifest.h"
#include "remote/source.h"
#include "selfupdate/errors.h"

namespace velmorine::selfupdate {

struct Found {
  std::string Version;
  manifest::Artifact Artifact;
  bool Newer = false;  // a newer version with a build for this platform
};

class Updater {
 public:
  Updater(std::shared_ptr<const remote::Source> source, std::string platform, std::string version, std::string exe)
      : Source(std::move(source)), Platform(std::move(platform)), Version(std::move(version)), Exe(std::move(exe)) {}

  std::shared_ptr<const remote::Source> Source;
  std::string Platform;
  std::string Version;
  std::string Exe;  // the file to replace
  // Where the last build put in place is remembered (the launcher's data
  // directory); beside Exe when empty.
  std::string Record;
  // The program this process runs: only once it is the build put in place
  // does that build's version show (a failed restart leaves the old one
  // running, and the update may be applied again).
  std::string Running = "/proc/self/exe";

  [[nodiscard]] Result<Found> Check(const Context& ctx) const;
  [[nodiscard]] Err Apply(const Context& ctx, const std::function<void(const fetch::Progress&)>& progress,
            const manifest::Artifact& artifact) const;

 private:
  // ErrNotThatVersion when artifact is the one the last Apply put in place,
  // the executable is still that binary and this process runs it, yet as
  // Version.
  [[nodiscard]] Err repeated(const std::string& version, const manifest::Artifact& artifact) const;
};

// The one "velmorine" file of a gzip-compressed tar archive, written into
// dir under a temporary name; its path.
[[nodiscard]] Result<std::string> extract(const std::string& archive, const std::string& dir);
// Removes dir's ".update-*" files but keep and keep + ".part".
void removeStale(const std::string& dir, const std::string& keep);

}  // namespace velmorine::selfupdate
