// The window as the desktop's other programs name it.
#include "ui/native.h"

#include <GLFW/glfw3.h>

#include <cstdio>

// GLFW's X11 accessor, declared here: its header (glfw3native.h) needs the
// X11 and XRandR development headers for this one function, and Xlib's
// macros (None, Status, Bool) clash with the launcher's names. An XID is an
// unsigned long.
extern "C" unsigned long glfwGetX11Window(GLFWwindow* window);

namespace velmorine::ui {

std::string PortalParent(GLFWwindow* win) {
  const unsigned long xid = glfwGetX11Window(win);
  if (xid == 0) return "";
  char text[32];
  std::snprintf(text, sizeof text, "x11:%lx", xid);
  return text;
}

}  // namespace velmorine::ui
