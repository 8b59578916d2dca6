// A private session bus (dbus-daemon with a configuration of its own:
// nothing on it can be activated) and a portal of the tests' own on it,
// which answers FileChooser.OpenFile as told and records what it was asked.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmorine::testing {

class PrivateBus {
 public:
  // Starts dbus-daemon; Address() is empty and Why() tells why when it
  // could not run.
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& Address() const { return address_; }
  const std::string& Why() const { return why_; }

 private:
  std::string dir_;
  std::string address_;
  std::string why_;
  pid_t pid_ = -1;
};

// What the portal does with an OpenFile.
struct PortalAnswer {
  enum class Kind { Respond, Never, NoChooser } kind = Kind::Respond;
  uint32_t code = 0;
  std::vector<std::string> uris = {};
  // The answer is sent before the call's reply (the race subscribing first
  // is for).
  bool early = false;
  // The request is made at a path of the portal's own choosing.
  bool ownPath = false;
};

// One OpenFile as the portal received it.
struct PortalAsk {
  std::string sender;
  std::string parent;
  std::string title;
  std::string handle;  // the request's path the portal made
  std::map<std::string, bool> flags;          // boolean options
  std::map<std::string, std::string> strings;  // string options
  std::optional<std::string> currentFolder;    // its bytes, NUL included
};

class FakePortal {
 public:
  // Takes org.freedesktop.portal.Desktop on the bus; Ready() tells whether
  // it did.
  FakePortal(const std::string& address, PortalAnswer answer);
  ~FakePortal();
  FakePortal(const FakePortal&) = delete;
  FakePortal& operator=(const FakePortal&) = delete;

  bool Ready() const { return ready_; }
  // Waits (at most `bound`) until n questions came, or a Close.
  bool WaitAsks(size_t n, std::chrono::seconds bound = std::chrono::seconds(60));
  bool WaitClosed(std::chrono::seconds bound = std::chrono::seconds(60));
  std::vector<PortalAsk> Asks();
  // The requests' paths Close was called on.
  std::vector<std::string> Closed();
  // Leaves the bus: the portal's name goes with it.
  void Leave();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  bool ready_ = false;
  std::thread thread_;
};

}  // namespace velmorine::testing
