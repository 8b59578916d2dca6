// The launcher's one window: opens it, builds the view and the core, and
// runs the event loop until the window closes. Never returns.
#pragma once

#include "core/state.h"

namespace velmorine::ui {

[[noreturn]] void Run(core::Deps deps);

}  // namespace velmorine::ui
