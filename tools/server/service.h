// The account service's endpoints under "/api/": register, login, me,
// logout, launch, and ticket (redeemed by games). It keeps nothing between
// requests that another process would need: any number of processes on one
// database serve one account space.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/server/accounts.h"
#include "tools/server/address.h"

namespace velmorine::server {

class HttpServer;
struct Request;

// How failed attempts are slowed and then refused, for one kind of key.
struct Limits {
  int64_t free = 5;       // failures that cost no waiting
  int64_t refuseAt = 10;  // from this many on, refused for `lockout`
  int64_t window = 900;   // seconds a failure counts for
  int64_t lockout = 900;  // seconds
  // When the next attempt may be made after these strikes (0: now).
  int64_t NextAllowed(const Strikes& s) const;
};

struct ServiceOptions {
  std::string minLauncher;          // launchers older than this get 426
  int64_t ticketSeconds = 60;       // a launch ticket's lifetime
  int64_t sessionSeconds = 30 * 86400;  // a session unused this long ends
  Limits loginPerAddress{5, 10, 900, 900};    // failed sign-ins for one e-mail address
  Limits loginPerClient{20, 60, 900, 900};    // failed sign-ins from one client address
  Limits registerPerClient{3, 10, 3600, 3600};  // registrations (any outcome) from one client
  // Peers whose X-Forwarded-For is believed (the reverse proxies in front).
  std::vector<Network> trustedProxies;
  int scryptN = 1 << 15;  // the password hash's cost
  // Sign-ins and registrations run on threads of their own (0: one fewer
  // than the cores, at least one), at a lower priority than every other
  // request, with at most hashesWaiting queued (0: 32, or as many as the
  // threads if more); past that they get 503 at once, before any database
  // work.
  int hashThreads = 0;
  int hashesWaiting = 0;
  std::function<int64_t()> now;  // seconds; the system clock when empty
};

// Password hashing: scrypt (N, r = 8, p = 1) of the password with the salt.
std::string PasswordHash(const std::string& password, const std::string& salt, int n);
// Random bytes from the system's generator, as hex.
std::string RandomToken(size_t bytes = 32);
std::string Sha256Hex(const std::string& s);

// The address a request came from: the peer, or when the peer is one of
// the trusted proxies, the nearest address in X-Forwarded-For that is not
// one; in its one text when it is an address.
std::string ClientAddress(const Request& req, const std::vector<Network>& trustedProxies);

// The endpoints; the number of the lane the password hashes run on.
int Mount(HttpServer& svr, Accounts& accounts, ServiceOptions options);

}  // namespace velmorine::server
