// The desktop's own folder chooser, asked for through xdg-desktop-portal
// (org.freedesktop.portal.FileChooser) on the session bus.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"

namespace velmorine::portal {

// The desktop shows no chooser: no session bus, no portal on it, a portal
// without FileChooser, or an answer no portal gives. The caller offers its
// own way of choosing.
inline const Err ErrUnavailable = NewError("portal: no folder chooser on the desktop");
// The chooser answered with something that is no folder of this computer
// (a URI other than file://, a relative or remote one).
inline const Err ErrNotLocal = NewError("portal: chosen location is not a local folder");

struct Ask {
  std::string Title;
  // The window the chooser belongs to ("x11:" and its XID in hexadecimal),
  // empty when unknown.
  std::string Parent;
  // Where the chooser opens, when it exists; empty leaves it to the desktop.
  std::string Folder;
};

// One connection per question, made and closed on the calling thread: the
// chooser may be used from any thread, several at once.
class Chooser {
 public:
  // address: the bus to ask; empty for the session bus the environment
  // names (DBUS_SESSION_BUS_ADDRESS, else the user's bus).
  explicit Chooser(std::string address = "") : address_(std::move(address)) {}

  // Shows the chooser and waits for the player: the folder chosen
  // (absolute, decoded), or nothing when the player closed the chooser.
  // ErrUnavailable when the desktop has none, ErrNotLocal for an answer that
  // names no local folder. When ctx ends first the chooser is closed
  // (Request.Close) and ctx's error returned.
  [[nodiscard]] Result<std::optional<std::string>> ChooseFolder(const Context& ctx, const Ask& ask) const;

  // How long the portal may take to take the question (start included) and
  // to close it; the player's own time is not bounded.
  std::chrono::nanoseconds CallTimeout = std::chrono::seconds(25);

 private:
  std::string address_;
  mutable std::atomic<uint64_t> asked_{0};
};

// The absolute, cleaned path a file:// URI names (percent-decoded; host
// empty or "localhost"); ErrNotLocal for any other URI.
[[nodiscard]] Result<std::string> PathOfURI(std::string_view uri);

}  // namespace velmorine::portal
