// The launcher's one window: opens it, builds the view and the core, and
// runs the event loop until the window closes. Never returns.
#pragma once

#include <functional>
#include <string>

#include "core/state.h"

namespace velmorine::ui {

// id is the window's class and instance name (what the desktop entry's
// StartupWMClass matches); name its title and the name its screens show.
// forward, when set, is given the function that brings the window forward
// (a later launcher asked for it); that function may be called from any
// thread. It is given null once the window is going: none is brought
// forward any more.
using Forward = std::function<void(std::function<void()> bringForward)>;
[[noreturn]] void Run(core::Deps deps, const std::string& id, const std::string& name, const Forward& forward = nullptr);

}  // namespace velmorine::ui
