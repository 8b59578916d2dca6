// The launcher's one window: opens it, builds the view and the core, and
// runs the event loop until the window closes. Never returns.
#pragma once

#include <string>

#include "core/state.h"

namespace velmorine::ui {

// id is the window's class and instance name (what the desktop entry's
// StartupWMClass matches); name its title and the name its screens show.
[[noreturn]] void Run(core::Deps deps, const std::string& id, const std::string& name);

}  // namespace velmorine::ui
