// The publish tree as a download server: regular files inside the tree,
// streamed from disk in pieces (a game file of several GiB never sits in
// memory), with one range per request (206, 416), at no more than a set
// rate if asked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velmorine::server {

class HttpServer;

// root: a canonical directory. bytesPerSecond: shared by all connections; 0
// for no limit.
void MountFiles(HttpServer& svr, const std::string& root, int64_t bytesPerSecond);

// The part of a file of `size` bytes that a Range header asks for.
struct ByteRange {
  enum Kind { Whole, Part, Unsatisfiable } kind = Whole;
  int64_t first = 0, last = 0;  // inclusive, for Part
};
ByteRange ParseRange(const std::string& header, int64_t size);

}  // namespace velmorine::server
