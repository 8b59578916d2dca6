// The account service client: identity, sign-in, registration, sign-out and
// launch tickets, with the service's refusals sorted into three kinds.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/url/url.hpp>

#include "api/session.h"
#include "base/context.h"
#include "base/errors.h"
#include "base/json.h"
#include "fetch/http.h"

namespace velmorine::api {

inline const Err ErrUnauthorized = NewError("api: unauthorized");
inline const Err ErrPendingOrBanned = NewError("api: account pending or banned");
inline const Err ErrLauncherOutdated = NewError("api: launcher outdated");

// An error answer of the service: "api: HTTP <status> <code>: <message>".
class Error : public velmorine::Error {
 public:
  Error(int status, std::string code, std::string message);
  const int Status;
  const std::string Code;
  const std::string Message;  // meant for the user, shown as it is
  bool is(const Err& target) const override;
};

struct Me {
  std::string Email;
  std::string Status;
};

class Client {
 public:
  // base is the service's absolute URL with its path ending in "/".
  Client(boost::urls::url base, std::string version, std::string caFile = "");

  // The service's base URL, as sessions it issues are bound to it.
  std::string Service() const { return std::string(base_.buffer()); }

  [[nodiscard]] Result<api::Me> Me(const Context& ctx, const std::string& token) const;
  [[nodiscard]] Result<Session> Login(const Context& ctx, const std::string& email, const std::string& password,
                        const std::string& device) const;
  [[nodiscard]] Err Register(const Context& ctx, const std::string& email, const std::string& password) const;
  [[nodiscard]] Err Logout(const Context& ctx, const std::string& token) const;
  // The one-time launch ticket for a game version.
  [[nodiscard]] Result<std::string> Launch(const Context& ctx, const std::string& token, const std::string& game,
                             const std::string& version) const;

  // Each call's limit (15 s).
  std::chrono::milliseconds Limit{15000};

 private:
  using Body = std::vector<std::pair<std::string, std::string>>;
  using Decode = std::function<Err(const json::Value&)>;
  [[nodiscard]] Err call(const Context& ctx, std::string_view method, std::string_view path, const std::string& token,
           const Body* body, const Decode* result) const;

  boost::urls::url base_;
  std::string version_;
  std::shared_ptr<fetch::HTTP> http_;
};

inline Client New(boost::urls::url base, std::string version) { return Client(std::move(base), std::move(version)); }

}  // namespace velmorine::api
