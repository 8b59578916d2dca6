/*
 * Turns the environment into a Config. Load reads VELMORINE_URL through the given lookup, or takes
 * the built-in default when it is empty, and checks and normalises it with ParseBaseURL. It then
 * picks the CA file. APIBase and Managed read only the normalised Base.
 */
#include "config/config.h"

#include <cstdlib>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>

#include "base/text.h"
#include "buildinfo.h"

namespace velmorine::config {

std::string_view defaultBaseURL() { return buildinfo::kDefaultBaseURL; }

Result<boost::urls::url> ParseBaseURL(std::string_view text) {
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) return Fail(NewError(fmt::format("parse {}: {}", Quote(text), parsed.error().message())));
  boost::urls::url u(*parsed);
  if (!u.has_authority() || u.encoded_host().empty()) return Fail(NewError("base URL needs a host"));
  if (u.has_userinfo() || u.has_query() || u.has_fragment()) {
    return Fail(NewError("base URL must not carry credentials, a query or a fragment"));
  }
  const std::string scheme = ToLower(u.scheme());
  const std::string host = u.host();
  const bool ok = scheme == "https" || (scheme == "http" && (host == "127.0.0.1" || host == "localhost"));
  if (!ok) return Fail(NewError("base URL must be https, or http to 127.0.0.1 or localhost"));
  u.set_scheme(scheme);
  const std::string path = u.path();
  if (path.empty()) {
    // Boost.URL 1.81 writes "/./" when set_path gives an empty path its "/".
    u.set_path_absolute(true);
  } else if (path.back() != '/') {
    // The final "/" makes resolution append: "api/" against ".../games/" gives ".../games/api/",
    // where ".../games" would lose "games".
    u.set_path(path + "/");
  }
  return u;
}

Result<Config> Load(std::string_view version, const Lookup& lookup) {
  std::string text = lookup("VELMORINE_URL");
  if (text.empty()) text = defaultBaseURL();
  auto base = ParseBaseURL(text);
  if (!base) return Fail(Prefix("VELMORINE_URL", base.error()));
  std::string ca = lookup("CURL_CA_BUNDLE");
  if (ca.empty()) ca = lookup("SSL_CERT_FILE");
  return Config{std::string(version), std::move(*base), buildinfo::kId, buildinfo::kName, std::move(ca)};
}

boost::urls::url Config::APIBase() const {
  boost::urls::url out;
  auto rel = boost::urls::parse_relative_ref("api/");
  boost::urls::resolve(Base, *rel, out);
  return out;
}

// Compares the normalised buffer, so a default given without its final "/" still matches, while
// one whose host differs in letter case does not.
bool Config::Managed() const { return Version != devVersion && Base.buffer() == defaultBaseURL(); }

}  // namespace velmorine::config
