// An empty GLFW + OpenGL 3 window on the same driver as the launcher, so that
// scripts/bench can take the driver's own memory out of the launcher's.
#include <GL/gl.h>
#include <GLFW/glfw3.h>

#include <cstdio>

int main() {
  if (!glfwInit()) return 1;
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  GLFWwindow* w = glfwCreateWindow(960, 600, "baseline", nullptr, nullptr);
  if (w == nullptr) return 1;
  glfwMakeContextCurrent(w);
  std::printf("ready\n");
  std::fflush(stdout);
  while (!glfwWindowShouldClose(w)) {
    glClearColor(0.06f, 0.07f, 0.09f, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    glfwSwapBuffers(w);
    glfwWaitEvents();
  }
  glfwTerminate();
  return 0;
}
