// The launcher's configuration: its version and the validated base URL under
// which every server document and the account service are found.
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

  // The account service base: "api/" resolved against Base.
  boost::urls::url APIBase() const;
  // A release build talking to the publisher's own server installs and
  // updates itself.
  bool Managed() const;
};

Result<Config> Load(std::string_view version, const Lookup& lookup);
Result<boost::urls::url> ParseBaseURL(std::string_view text);

}  // namespace velmorine::config
