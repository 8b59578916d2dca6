// What the desktop needs to know of the launcher's window.
#pragma once

#include <string>

struct GLFWwindow;

namespace velmorine::ui {

// The window as xdg-desktop-portal's dialogs take their parent: "x11:" and
// its XID in hexadecimal; empty when there is none.
std::string PortalParent(GLFWwindow* win);

}  // namespace velmorine::ui
