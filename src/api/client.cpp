/*
 * Sends every account-service request through one private call: the path is joined onto the base
 * URL, an optional body becomes sorted compact JSON, and the launcher version, Accept and (for a
 * non-empty token) a Bearer Authorization header are set. The answer goes through a
 * fetch::Exchange that records the status and keeps at most 1 MiB of body. A status outside
 * 200–299 becomes an api::Error built from the answer's "error" and "message" members, which
 * Error::is sorts into the three refusal kinds. Otherwise the public methods' Decode callbacks
 * fill their results from the parsed JSON.
 */
#include "api/client.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/fs.h"

namespace velmorine::api {
namespace {

// Most bytes of an answer kept (1 MiB); the body callback stops the exchange at this size, so a
// longer answer is cut and then fails to decode.
constexpr size_t kAnswerLimit = 1048576;

// Compact JSON with the members in sorted key order.
std::string encode(std::vector<std::pair<std::string, std::string>> members) {
  // Pairs sort by key, then by value, so a given body always encodes the same way: {email, device}
  // is written as {"device":…,"email":…}.
  std::sort(members.begin(), members.end());
  std::string out = "{";
  for (size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out += ',';
    out += json::QuoteString(members[i].first);
    out += ':';
    // Values are always written as JSON strings; a body holds no numbers or nested objects.
    out += json::QuoteString(members[i].second);
  }
  out += '}';
  return out;
}

// base's path with one more segment; dot segments and repeated "/" go.
std::string join(const boost::urls::url& base, std::string_view path) {
  boost::urls::url u = base;
  // With base path "/v/api/" and "me" this cleans "/v/api//me" to "/v/api/me".
  std::string p = CleanPath(std::string(base.path()) + "/" + std::string(path));
  // Keeps a trailing "/" that path asked for if cleaning removed it.
  if (path.ends_with('/') && !p.ends_with('/')) p += '/';
  u.set_path(p);
  // Only the path is replaced, so scheme, host, port and query of base carry over.
  return std::string(u.buffer());
}

}  // namespace

// The text is built from all three parts, so an empty code or message still gives e.g. "api: HTTP
// 403 banned: ".
Error::Error(int status, std::string code, std::string message)
    : velmorine::Error(fmt::format("api: HTTP {} {}: {}", status, code, message)),
      Status(status),
      Code(std::move(code)),
      Message(std::move(message)) {}

// Lets Is() match the sentinels: a 401 counts as unauthorized only with code "unauthorized", a 403
// only with "pending" or "banned", and any 426 counts as outdated whatever its body.
bool Error::is(const Err& target) const {
  if (target == ErrUnauthorized) return Status == 401 && Code == "unauthorized";
  if (target == ErrPendingOrBanned) return Status == 403 && (Code == "pending" || Code == "banned");
  if (target == ErrLauncherOutdated) return Status == 426;
  return false;
}

Client::Client(boost::urls::url base, std::string version, std::string caFile)
    : base_(std::move(base)), version_(std::move(version)) {
  fetch::HTTPSettings s;
  // Limit is copied here at construction; a later change to Limit still bounds each call through
  // the context deadline in call.
  s.overall = Limit;
  s.caFile = std::move(caFile);
  http_ = std::make_shared<fetch::HTTP>(std::move(s));
}

Err Client::call(const Context& ctx, std::string_view method, std::string_view path, const std::string& token,
                 const Body* body, const Decode* result) const {
  // The exchange runs under the nearer of the caller's deadline and Limit; release ends this child
  // context on every return path.
  auto [limited, cancel] = WithTimeout(ctx, Limit);
  CancelOnExit release(cancel);
  fetch::Request req;
  req.method = std::string(method);
  req.url = join(base_, path);
  req.headers = {{"X-Velmorine-Launcher", version_}, {"Accept", "application/json"}};
  if (body) {
    req.body = encode(*body);
    req.headers.push_back({"Content-Type", "application/json"});
  }
  // An empty token sends no Authorization header at all, as Login and Register do.
  if (!token.empty()) req.headers.push_back({"Authorization", "Bearer " + token});

  std::string answer;
  long status = 0;
  // A fresh error for this call only; the body callback returns it at the cap, and comparing by
  // identity tells it apart from a real transport failure.
  const Err enough = NewError("limit reached");
  fetch::Exchange ex{[&](const fetch::Response& r) -> Err {
                       status = r.status;
                       return nullptr;
                     },
                     [&](std::string_view chunk) -> Err {
                       // Appends only up to the cap: with 1048570 bytes held and a 100-byte chunk,
                       // 6 bytes are kept and the exchange then stops.
                       answer.append(chunk.substr(0, kAnswerLimit - answer.size()));
                       return answer.size() >= kAnswerLimit ? enough : nullptr;
                     },
                     {},
                     {}};
  auto r = http_->Do(limited, req, ex);
  // Stopping at the cap is not a failure; the kept prefix is still judged by its status and
  // decoded.
  if (!r && r.error() != enough) return r.error();

  if (status < 200 || status > 299) {
    std::string code, message;
    if (auto v = json::Parse(answer)) {
      // Each member on its own: a wrongly typed one must not hide the other.
      (void)json::ReadObject(*v, "", {json::String("error", code)});
      (void)json::ReadObject(*v, "", {json::String("message", message)});
    }
    // An answer that is not JSON leaves code and message empty, giving "api: HTTP 500 : ".
    return std::make_shared<Error>(static_cast<int>(status), std::move(code), std::move(message));
  }
  // A 204 has nothing to decode, so results keep their initial values; Login and Launch then
  // refuse the empty token or ticket.
  if (result && status != 204) {
    Err e;
    auto v = json::Parse(answer);
    // Parse and decode errors are wrapped the same way, as "api: <path>: decode response: …".
    e = v ? (*result)(*v) : v.error();
    if (e) return Wrap(e, fmt::format("api: {}: decode response: {}", path, Text(e)));
  }
  return nullptr;
}

Result<Me> Client::Me(const Context& ctx, const std::string& token) const {
  api::Me me;
  const Decode d = [&](const json::Value& v) {
    return json::ReadObject(v, "", {json::String("email", me.Email), json::String("status", me.Status)});
  };
  RETURN_IF_ERROR(call(ctx, "GET", "me", token, nullptr, &d));
  return me;
}

Result<Session> Client::Login(const Context& ctx, const std::string& email, const std::string& password,
                              const std::string& device) const {
  Session s;
  const Body body{{"device", device}, {"email", email}, {"password", password}};
  const Decode d = [&](const json::Value& v) {
    return json::ReadObject(v, "", {json::String("email", s.Email), json::String("session", s.Token)});
  };
  RETURN_IF_ERROR(call(ctx, "POST", "login", "", &body, &d));
  // A 204, or an answer without "session", leaves Token empty and is refused.
  if (s.Token.empty()) return Fail(NewError("api: login returned no session"));
  // Binds the session to the base URL of the service that issued it.
  s.Service = Service();
  return s;
}

Err Client::Register(const Context& ctx, const std::string& email, const std::string& password) const {
  const Body body{{"email", email}, {"password", password}};
  // No decoder: any 2xx answer counts as success, whatever its body.
  return call(ctx, "POST", "register", "", &body, nullptr);
}

Err Client::Logout(const Context& ctx, const std::string& token) const {
  return call(ctx, "POST", "logout", token, nullptr, nullptr);
}

Result<std::string> Client::Launch(const Context& ctx, const std::string& token, const std::string& game,
                                   const std::string& version) const {
  std::string ticket;
  const Body body{{"game", game}, {"version", version}};
  const Decode d = [&](const json::Value& v) { return json::ReadObject(v, "", {json::String("ticket", ticket)}); };
  RETURN_IF_ERROR(call(ctx, "POST", "launch", token, &body, &d));
  if (ticket.empty()) return Fail(NewError("api: launch returned no ticket"));
  return ticket;
}

}  // namespace velmorine::api
