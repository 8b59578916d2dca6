// A core's dependencies for tests: the fake publisher's catalogue, account
// service and files over plain HTTP, its key, and a data directory.
// Header only: the test support library links no core.
#pragma once

#include <memory>
#include <string>

#include <boost/url/parse.hpp>

#include "core/state.h"
#include "install/installer.h"
#include "tests/support/publisher.h"

namespace velmorine::testing {

inline core::Deps CoreDeps(const FakePublisher& pub, const std::string& data,
                           std::shared_ptr<fetch::Limiter> limiter = nullptr) {
  core::Deps d;
  d.Platform = "linux-x86_64";
  d.Device = "host";
  d.Store = store::Store(data);
  auto base = boost::urls::url(boost::urls::parse_uri(pub.Base()).value());
  auto apiBase = boost::urls::url(boost::urls::parse_uri(pub.Base() + "api/").value());
  d.API = std::make_shared<api::Client>(apiBase, "1.1.0");
  fetch::Client client = fetch::New("1.1.0", "", limiter);
  // A failure a test stages shows at once: the waits before a transfer is
  // tried again are the fetch tests' (1, 2 and 4 s in the program).
  client.Retries = {};
  auto source = std::make_shared<remote::Source>(std::move(client), base, *trust::ParseKey(pub.KeyText()));
  d.Source = source;
  d.Installer = std::make_shared<install::Installer>(d.Store, source, d.Platform);
  d.Limiter = std::move(limiter);
  return d;
}

}  // namespace velmorine::testing
