// The signed-in account: what the sign-in answer carries and the session
// file keeps.
#pragma once

#include <string>

namespace velmorine::api {

struct Session {
  std::string Email;  // "email"
  std::string Token;  // "session"

  bool operator==(const Session&) const = default;
};

}  // namespace velmorine::api
