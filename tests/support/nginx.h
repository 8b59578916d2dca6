// nginx over HTTPS with HTTP/2 on 127.0.0.1, its certificate signed by a
// test CA of its own: the server a studio with a private CA runs.
#pragma once

#include <memory>
#include <string>

#include "tests/support/peer.h"

namespace velmorine::testing {

// A test CA in dir/ca.pem and a certificate for 127.0.0.1 signed by it in
// dir/server.pem with its key in dir/server.key.
void MakeCertificates(const std::string& dir);

class Nginx {
 public:
  // Serves dir/www; locations holds more directives of the server block.
  // The access log has one line per request: status, then the request's
  // path and query.
  explicit Nginx(const std::string& dir, const std::string& locations = "");
  // The base URL, ending in "/".
  std::string Base() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
  std::string CA() const { return dir_ + "/ca.pem"; }
  std::string Log() const { return Slurp(dir_ + "/logs/access.log"); }
  void Put(const std::string& name, const std::string& bytes) const;

 private:
  std::string dir_;
  int port_;
  std::unique_ptr<Peer> peer_;
};

}  // namespace velmorine::testing
