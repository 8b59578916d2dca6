// The signed-in account: what the sign-in answer carries and the session
// file keeps.
#pragma once

#include <string>

namespace velmorine::api {

struct Session {
  std::string Email;  // "email"
  std::string Token;  // "session"
  // The account service that issued the token ("service"): a token is
  // never sent to another one, such as a second studio's launcher sharing
  // the data directory, or a build pointed at another address.
  std::string Service;

  bool operator==(const Session&) const = default;
};

}  // namespace velmorine::api
