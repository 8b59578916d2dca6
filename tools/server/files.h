// The publish tree as a download server: regular files inside the tree,
// streamed from disk in pieces (a game file of several GiB never sits in
// memory), with ranges (206, 416), at no more than a set rate if asked.
#pragma once

#include <cstdint>
#include <string>

namespace httplib {
class Server;
}

namespace velmorine::server {

// root: a canonical directory. bytesPerSecond: shared by all connections; 0
// for no limit.
void MountFiles(httplib::Server& svr, const std::string& root, int64_t bytesPerSecond);

}  // namespace velmorine::server
