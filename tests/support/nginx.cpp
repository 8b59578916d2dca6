#include "tests/support/nginx.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace velmorine::testing {

void MakeCertificates(const std::string& d) {
  std::filesystem::create_directories(d);
  const bool ok = Shell("cd " + d + " && "
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=VelmorineTestCA "
      "-keyout ca.key -out ca.pem >/dev/null 2>&1 && "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1 "
      "-keyout server.key -out server.csr >/dev/null 2>&1 && "
      "printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext && "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile san.ext "
      "-out server.pem >/dev/null 2>&1");
  if (!ok) throw std::runtime_error("openssl failed");
}

// The port is fixed here, before the config that names it is written.
Nginx::Nginx(const std::string& dir, const std::string& locations) : dir_(dir), port_(FreePort()) {
  const std::string& d = dir_;
  for (const char* sub : {"/www", "/logs", "/tmp"}) std::filesystem::create_directories(d + sub);
  MakeCertificates(d);
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before nginx reads it.
  std::ofstream(d + "/nginx.conf")
      << "worker_processes 1;\nerror_log " << d << "/logs/error.log;\npid " << d << "/nginx.pid;\n"
      << "events { worker_connections 64; }\n"
      << "http {\n  log_format fmt '$status $request_uri';\n"
      << "  access_log " << d << "/logs/access.log fmt;\n"
      << "  client_body_temp_path " << d << "/tmp; proxy_temp_path " << d << "/tmp; fastcgi_temp_path " << d
      << "/tmp; uwsgi_temp_path " << d << "/tmp; scgi_temp_path " << d << "/tmp;\n"
      << "  server {\n    listen 127.0.0.1:" << port_ << " ssl http2;\n"
      << "    ssl_certificate " << d << "/server.pem;\n    ssl_certificate_key " << d << "/server.key;\n"
      << "    root " << d << "/www;\n" << locations << "\n  }\n}\n";
  // "daemon off" keeps nginx in the foreground, so the spawned pid is nginx itself and Peer's
  // destructor stops it.
  peer_ = std::make_unique<Peer>(
      std::vector<std::string>{"nginx", "-p", d, "-c", d + "/nginx.conf", "-g", "daemon off; user root;"},
      d + "/logs/stdout.log");
  if (!WaitForPort(port_)) throw std::runtime_error("nginx did not start: " + Slurp(d + "/logs/stdout.log"));
}

void Nginx::Put(const std::string& name, const std::string& bytes) const {
  std::ofstream(dir_ + "/www/" + name, std::ios::binary) << bytes;
}

}  // namespace velmorine::testing
