// Dear ImGui without a window, for the view's tests: a context with the
// launcher's fonts (baked) and style at scale 1, and frames drawn on demand.
// Header only: the test support library links no user interface.
#pragma once

#include <imgui.h>

#include "ui/theme.h"
#include "ui/view.h"

namespace velmorine::testing {

class Headless {
 public:
  explicit Headless(ImVec2 display) {
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = display;
    io.DeltaTime = 1.0f / 60;
    theme_.fonts = ui::LoadFonts(io.Fonts, 1);
    io.Fonts->Build();
    unsigned char* px;
    int w, h;
    io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);
    ui::FinishFonts(theme_.fonts);
    ui::ApplyStyle(theme_.metric);
  }
  // Last: a view drawn in the context goes before it.
  ~Headless() { ImGui::DestroyContext(); }
  Headless(const Headless&) = delete;
  Headless& operator=(const Headless&) = delete;

  const ui::Theme& theme() const { return theme_; }
  // One frame of the view, as the window draws it.
  static void Frame(ui::View& view) {
    ImGui::NewFrame();
    view.frame();
    ImGui::Render();
  }

 private:
  ui::Theme theme_;
};

}  // namespace velmorine::testing
