#include "ui/window.h"

#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <stb/stb_image.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "core/core.h"
#include "ui/icon.h"
#include "ui/input.h"
#include "ui/native.h"
#include "ui/pictures.h"
#include "ui/view.h"

namespace velmorine::ui {
namespace {

[[noreturn]] void stop(const std::string& why) {
  const std::string line = "velmorine: " + why + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  _exit(1);
}

// The window's input: the ordered queue, and the mouse as the events taken
// from it so far left it (ImGui 1.86 polls the mouse, so the window tells it
// this state each frame instead of the live one).
struct Input {
  InputQueue queue;
  ImVec2 pos{-FLT_MAX, -FLT_MAX};
  bool down[5] = {};
  core::Ops* ops = nullptr;  // once the view holds the core
};

InputQueue& queueOf(GLFWwindow* w) { return static_cast<Input*>(glfwGetWindowUserPointer(w))->queue; }

// The core hears of the focus: back after a while, it looks for news.
void focusCallback(GLFWwindow* w, int focused) {
  if (core::Ops* ops = static_cast<Input*>(glfwGetWindowUserPointer(w))->ops) ops->Focused(focused == GLFW_TRUE);
}

void keyCallback(GLFWwindow* w, int key, int scancode, int action, int mods) {
  InputEvent e;
  e.key = key;
  e.scancode = scancode;
  e.action = action;
  e.mods = mods;
  e.press = action != GLFW_RELEASE;
  e.release = action == GLFW_RELEASE;
  e.modifier = key >= GLFW_KEY_LEFT_SHIFT && key <= GLFW_KEY_RIGHT_SUPER;
  queueOf(w).Push(e);
}

void charCallback(GLFWwindow* w, unsigned int c) {
  InputEvent e;
  e.kind = InputEvent::Kind::Char;
  e.codepoint = c;
  queueOf(w).Push(e);
}

void mouseButtonCallback(GLFWwindow* w, int button, int action, int mods) {
  InputEvent e;
  e.kind = InputEvent::Kind::Button;
  e.button = button;
  e.mods = mods;
  e.press = action == GLFW_PRESS;
  e.release = action == GLFW_RELEASE;
  queueOf(w).Push(e);
}

void cursorPosCallback(GLFWwindow* w, double x, double y) {
  InputEvent e;
  e.kind = InputEvent::Kind::Move;
  e.x = static_cast<float>(x);
  e.y = static_cast<float>(y);
  queueOf(w).Push(e);
}

// GLFW reports no motion when the pointer comes back where it left: the
// position is taken on entering.
void cursorEnterCallback(GLFWwindow* w, int entered) {
  InputEvent e;
  e.kind = InputEvent::Kind::Move;
  e.x = e.y = -FLT_MAX;
  if (entered) {
    double x = 0, y = 0;
    glfwGetCursorPos(w, &x, &y);
    e.x = static_cast<float>(x);
    e.y = static_cast<float>(y);
  }
  queueOf(w).Push(e);
}

void scrollCallback(GLFWwindow* w, double dx, double dy) {
  InputEvent e;
  e.kind = InputEvent::Kind::Wheel;
  e.x = static_cast<float>(dx);
  e.y = static_cast<float>(dy);
  queueOf(w).Push(e);
}

// Hands ImGui this frame's share of the queue. Called after the backend's
// NewFrame, which sets the mouse from the live state: the queue's wins.
void feed(GLFWwindow* w) {
  Input& in = *static_cast<Input*>(glfwGetWindowUserPointer(w));
  ImGuiIO& io = ImGui::GetIO();
  for (const InputEvent& e : in.queue.TakeFrame()) {
    switch (e.kind) {
      case InputEvent::Kind::Char: ImGui_ImplGlfw_CharCallback(w, e.codepoint); break;
      case InputEvent::Kind::Key: ImGui_ImplGlfw_KeyCallback(w, e.key, e.scancode, e.action, e.mods); break;
      case InputEvent::Kind::Move: in.pos = ImVec2(e.x, e.y); break;
      case InputEvent::Kind::Wheel:
        io.MouseWheelH += e.x;
        io.MouseWheel += e.y;
        break;
      case InputEvent::Kind::Button:
        if (e.button >= 0 && e.button < 5) in.down[e.button] = e.press;
        break;
    }
  }
  io.MousePos = in.pos;
  for (int i = 0; i < 5; ++i) io.MouseDown[i] = in.down[i];
}

// The double-click interval the desktop's toolkit settings give
// (gtk-double-click-time, in ms), else 400 ms.
float DoubleClickSeconds() {
  std::string dir;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && *x != '\0') {
    dir = x;
  } else if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') {
    dir = std::string(h) + "/.config";
  }
  std::ifstream in(dir + "/gtk-3.0/settings.ini");
  const std::string key = "gtk-double-click-time";
  for (std::string line; std::getline(in, line);) {
    line.erase(std::remove_if(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t'; }), line.end());
    if (!line.starts_with(key + "=")) continue;
    const int ms = std::atoi(line.c_str() + key.size() + 1);
    if (ms > 0 && ms <= 5000) return static_cast<float>(ms) / 1000;
  }
  return 0.4f;
}

// Keeps the window and its minimum size within the work area of the monitor
// it opens on (at scale 2 on a small screen, 960 x 600 dp is more than the
// screen).
void fitWorkArea(GLFWwindow* win, float scale) {
  GLFWmonitor* mon = glfwGetPrimaryMonitor();
  int ax = 0, ay = 0, aw = 0, ah = 0;  // where the window goes is the window manager's
  if (mon != nullptr) glfwGetMonitorWorkarea(mon, &ax, &ay, &aw, &ah);
  int l = 0, t = 0, r = 0, b = 0;
  glfwGetWindowFrameSize(win, &l, &t, &r, &b);
  const int maxW = aw > 0 ? std::max(1, aw - l - r) : INT_MAX, maxH = ah > 0 ? std::max(1, ah - t - b) : INT_MAX;
  glfwSetWindowSizeLimits(win, std::min(static_cast<int>(720 * scale), maxW), std::min(static_cast<int>(480 * scale), maxH),
                          GLFW_DONT_CARE, GLFW_DONT_CARE);
  int w = 0, h = 0;
  glfwGetWindowSize(win, &w, &h);
  if (w > maxW || h > maxH) glfwSetWindowSize(win, std::min(w, maxW), std::min(h, maxH));
}

// The games' pictures as OpenGL textures, made and released on the window's
// thread.
class GLPictures : public Pictures::Device {
 public:
  ImTextureID Create(const cover::Pixels& px) override {
    GLuint tex = 0;
    glGenTextures(1, &tex);
    if (tex == 0) return nullptr;
    glBindTexture(GL_TEXTURE_2D, tex);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, px.W, px.H, 0, GL_RGBA, GL_UNSIGNED_BYTE, px.RGBA.data());
    return reinterpret_cast<ImTextureID>(static_cast<intptr_t>(tex));
  }
  void Destroy(ImTextureID id) override {
    const auto tex = static_cast<GLuint>(reinterpret_cast<intptr_t>(id));
    glDeleteTextures(1, &tex);
  }
};

struct Image {
  int w = 0, h = 0;
  unsigned char* px = nullptr;
  ~Image() { stbi_image_free(px); }
};

}  // namespace

void Run(core::Deps deps, const std::string& id, const std::string& name, const Forward& forward) {
  if (!glfwInit()) {
    const char* why = nullptr;
    glfwGetError(&why);
    stop(std::string("ui: ") + (why ? why : "cannot reach the window system"));
  }
  // The application identifier, as the X11 class and instance name.
  glfwWindowHintString(GLFW_X11_CLASS_NAME, id.c_str());
  glfwWindowHintString(GLFW_X11_INSTANCE_NAME, id.c_str());
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);  // shown once it fits the screen
  GLFWwindow* win = glfwCreateWindow(960, 600, name.c_str(), nullptr, nullptr);
  if (win == nullptr) {
    const char* why = nullptr;
    glfwGetError(&why);
    stop(std::string("ui: ") + (why ? why : "cannot open the window"));
  }
  float scale = 1, yscale = 1;
  glfwGetWindowContentScale(win, &scale, &yscale);
  if (scale <= 0) scale = 1;
  fitWorkArea(win, scale);
  glfwShowWindow(win);
  glfwMakeContextCurrent(win);
  glfwSwapInterval(1);

  Image icon;
  const std::string_view png = IconPNG();
  icon.px = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(png.data()), static_cast<int>(png.size()), &icon.w,
                                  &icon.h, nullptr, 4);
  if (icon.px == nullptr) stop(std::string("ui: embedded icon: ") + stbi_failure_reason());
  GLFWimage image{icon.w, icon.h, icon.px};
  glfwSetWindowIcon(win, 1, &image);

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  Theme th;
  th.metric.scale = scale;
  th.fonts = LoadFonts(io.Fonts, scale);
  io.Fonts->Build();
  ApplyStyle(th.metric);
  // The system's double-click interval, within which a button that changed
  // under the pointer ignores presses.
  io.MouseDoubleClickTime = DoubleClickSeconds();
  ImGui_ImplGlfw_InitForOpenGL(win, true);
  // Every input event goes through the one ordered queue: these replace the
  // backend's own callbacks.
  Input input;
  glfwSetWindowUserPointer(win, &input);
  glfwSetKeyCallback(win, keyCallback);
  glfwSetCharCallback(win, charCallback);
  glfwSetMouseButtonCallback(win, mouseButtonCallback);
  glfwSetCursorPosCallback(win, cursorPosCallback);
  glfwSetCursorEnterCallback(win, cursorEnterCallback);
  glfwSetScrollCallback(win, scrollCallback);
  ImGui_ImplOpenGL3_Init("#version 130");

  // The backend's shader and font texture are made here, once: left to its
  // first frame, it would build the atlas again from scratch, which drops
  // the remapped glyphs (the password's "•") and the texture made before.
  // The glyphs live in the GPU texture from here on; the CPU copy can go.
  ImGui_ImplOpenGL3_CreateDeviceObjects();
  FinishFonts(th.fonts);
  io.Fonts->ClearTexData();

  GLuint logo = 0;
  glGenTextures(1, &logo);
  glBindTexture(GL_TEXTURE_2D, logo);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, icon.w, icon.h, 0, GL_RGBA, GL_UNSIGNED_BYTE, icon.px);

  // The desktop's folder chooser stays over this window.
  deps.Window = PortalParent(win);
  View view(th, Logo{reinterpret_cast<ImTextureID>(static_cast<intptr_t>(logo)), ImVec2(static_cast<float>(icon.w), static_cast<float>(icon.h)), name},
            std::make_unique<core::Core>(std::move(deps), [] { glfwPostEmptyEvent(); }),
            [win] { glfwSetWindowShouldClose(win, GLFW_TRUE); });
  input.ops = &view.core();
  glfwSetWindowFocusCallback(win, focusCallback);
  // A later launcher on the same data asked for this window: the window's
  // thread brings it forward at its next wake-up.
  std::atomic<bool> forwardAsked{false};
  if (forward) {
    forward([&forwardAsked] {
      forwardAsked = true;
      glfwPostEmptyEvent();
    });
  }
  // Pictures are never drawn larger than a wide card's band shows them;
  // beyond that they would only take memory.
  view.SetPictures(std::make_unique<Pictures>(std::make_unique<GLPictures>(), [] { glfwPostEmptyEvent(); },
                                              static_cast<int>(std::min(1280.0f, 960 * scale)),
                                              static_cast<int>(std::min(720.0f, 540 * scale))));

  auto draw = [&] {
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    feed(win);
    ImGui::NewFrame();
    view.frame();
    ImGui::Render();
    int w, h;
    glfwGetFramebufferSize(win, &w, &h);
    glViewport(0, 0, w, h);
    const ImVec4 bg = ImGui::ColorConvertU32ToFloat4(palette::background);
    glClearColor(bg.x, bg.y, bg.z, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(win);
  };
  // Draws only when asked: after input, after a notify (an empty event), or
  // while a text field's caret blinks.
  int frames = 3;
  while (!glfwWindowShouldClose(win)) {
    if (forwardAsked.exchange(false)) {
      if (glfwGetWindowAttrib(win, GLFW_ICONIFIED) == GLFW_TRUE) glfwRestoreWindow(win);
      glfwShowWindow(win);
      glfwFocusWindow(win);
      // A window manager that keeps the focus where it is shows the window
      // wants it instead.
      glfwRequestWindowAttention(win);
    }
    // A few frames per wake-up: a press and a release that arrive together
    // still make a click, and a registered click reaches handle at once.
    // A wake-up for the caret alone needs one. Held-back keys each take
    // their frames.
    for (int i = 0; i < frames || (view.pending() && i < 8) || !input.queue.Empty(); ++i) draw();
    if (glfwWindowShouldClose(win)) break;
    // Characters the texts brought that the fonts lack are baked in
    // between frames, and the frame drawn again with them.
    if (auto extra = view.TakeGlyphs()) {
      io.Fonts->Clear();
      const Fonts fonts = LoadFonts(io.Fonts, scale, *extra);
      io.Fonts->Build();
      ImGui_ImplOpenGL3_DestroyFontsTexture();
      ImGui_ImplOpenGL3_CreateFontsTexture();
      FinishFonts(fonts);
      io.Fonts->ClearTexData();
      view.SetFonts(fonts);
      frames = 3;
      continue;
    }
    if (io.WantTextInput) {
      constexpr double blink = 0.53;
      const double before = glfwGetTime();
      glfwWaitEventsTimeout(blink);
      frames = glfwGetTime() - before >= blink ? 1 : 3;
    } else {
      glfwWaitEvents();
      frames = 3;
    }
  }
  // A launcher started from now on is not told this one came forward: it
  // waits for the data directory instead (this one may take a few seconds
  // more to go, below).
  if (forward) forward(nullptr);
  // The desktop's folder chooser, when open, is closed on the portal before
  // the process goes, within a bound: the core's task tells when it is.
  glfwHideWindow(win);
  core::Ops& ops = view.core();
  ops.ClosePicker();
  const double until = glfwGetTime() + 6;
  while (ops.Snapshot()->Pick.Phase == core::PickPhase::Asking && glfwGetTime() < until) {
    glfwWaitEventsTimeout(until - glfwGetTime());
  }
  // Transfers in progress are abandoned; games keep running, their time so
  // far saved. Nothing is torn down that a background task might still
  // touch.
  ops.Quit();
  std::fflush(nullptr);
  _exit(0);
}

}  // namespace velmorine::ui
