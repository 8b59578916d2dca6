// The launcher's configuration: its version, its identity, the validated base
// URL under which every server document and the account service are found,
// and the CA file its HTTPS clients trust.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <boost/url/url.hpp>

#include "base/env.h"
#include "base/errors.h"

namespace velmorine::config {

// The development marker: such a build never manages itself.
inline constexpr std::string_view devVersion = "0.0.0-dev";

// The built-in default base URL (a build setting).
std::string_view defaultBaseURL();

struct Config {
  std::string Version;
  boost::urls::url Base;  // its path always ends in "/"
  // The identity built in: Id names the data directory, the installed copy,
  // the icon, the desktop entry and the window class, so that launchers of
  // two studios never share a file; Name is the name shown.
  std::string Id;
  std::string Name;
  // The CA bundle named by CURL_CA_BUNDLE, else SSL_CERT_FILE, as curl
  // takes them (a private CA); empty: the system's roots. The launcher's
  // libcurl reads neither variable itself.
  std::string CAFile;

  // The account service base: "api/" resolved against Base.
  boost::urls::url APIBase() const;
  // A release build talking to the publisher's own server installs and
  // updates itself.
  bool Managed() const;
};

[[nodiscard]] Result<Config> Load(std::string_view version, const Lookup& lookup);
[[nodiscard]] Result<boost::urls::url> ParseBaseURL(std::string_view text);

}  // namespace velmorine::config
