// A game build for tests: files with their content, published with a signed
// manifest on a fake publisher.
#pragma once

#include <map>
#include <string>

#include "tests/support/publisher.h"

namespace velmorine::testing {

struct GameFile {
  std::string content;
  bool exec = false;
  // A chunk index published beside the file (at its path + ".vmci") and
  // named in the manifest; empty for none.
  std::string index = {};
};

struct GameBuild {
  std::string id = "demo";
  std::string version = "1.0.0";
  std::string exe = "bin/run";
  std::map<std::string, GameFile> files;

  // The manifest's bytes; the files go under "files/<id>/<version>/".
  std::string Manifest() const;
  // Puts the files and the signed manifest at "games/<id>.json".
  std::string Publish(FakePublisher& pub) const;
};

std::string Sha256Hex(const std::string& data);
// n bytes that do not repeat (xorshift from seed): files that compress or
// match by chance would hide faults.
std::string Payload(size_t n, uint32_t seed);
// A launcher archive: gzip tar holding one regular file "velmorine".
std::string LauncherArchive(const std::string& binary);

}  // namespace velmorine::testing
