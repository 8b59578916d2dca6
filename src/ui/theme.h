// The launcher's look: palette, metric (dp and sp to pixels) and fonts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <imgui.h>

namespace velmorine::ui {

// An opaque colour from 0xRRGGBB.
constexpr ImU32 rgb(uint32_t v, uint8_t alpha = 0xFF) {
  return IM_COL32((v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF, alpha);
}

namespace palette {
inline constexpr ImU32 background = rgb(0x0F1117);
inline constexpr ImU32 panel = rgb(0x171A23);
inline constexpr ImU32 raised = rgb(0x21252F);
inline constexpr ImU32 outline = rgb(0x2C313D);
inline constexpr ImU32 foreground = rgb(0xE8EAF0);
inline constexpr ImU32 muted = rgb(0x959CAD);
inline constexpr ImU32 accent = rgb(0x8A9BFF);
inline constexpr ImU32 accentHover = rgb(0xA3B1FF);
inline constexpr ImU32 onAccent = rgb(0x10131C);
inline constexpr ImU32 errorText = rgb(0xF2A0A0);
inline constexpr ImU32 errorHover = rgb(0xF7BDBD);  // a hovered destructive button
}  // namespace palette

enum class Weight { Regular = 400, SemiBold = 600, Bold = 700 };

// Pixels per dp and per sp: the window's content scale.
struct Metric {
  float scale = 1;
  float dp(float v) const;  // rounded to whole pixels
  float sp(float v) const { return v * scale; }
};

// The faces the screens use, each baked at its pixel size.
struct Fonts {
  ImFont* regular14 = nullptr;
  ImFont* regular16 = nullptr;
  ImFont* semibold16 = nullptr;
  ImFont* bold22 = nullptr;
  ImFont* bold24 = nullptr;
  ImFont* bold28 = nullptr;
  ImFont* password16 = nullptr;  // regular 16 sp, "*" drawn as "•"
  // The characters baked, which the atlas reads until it is cleared.
  std::shared_ptr<const std::vector<ImWchar>> ranges;
  // The face for a size in sp and a weight (the nearest baked one).
  ImFont* get(float sp, Weight w) const;
};

struct Theme {
  Metric metric;
  Fonts fonts;
};

// Finds the family list's faces through fontconfig (Segoe UI, Cantarell,
// Ubuntu, Noto Sans, DejaVu Sans, sans-serif) and bakes them into the atlas
// with FreeType; falls back to the built-in font when none is found. Latin-1
// and the texts' punctuation are always baked; extra characters (those the
// shown texts hold beyond them) too, from DejaVu Sans where the face lacks
// them (Greek, Cyrillic, most Latin letters, many symbols).
Fonts LoadFonts(ImFontAtlas* atlas, float scale, const std::vector<ImWchar>& extra = {});
// Call once the atlas is built: the password face shows "•" for "*".
void FinishFonts(const Fonts& fonts);
// The ImGui style of the launcher (colours, paddings, scroll bar).
void ApplyStyle(const Metric& m);

// The file fontconfig picks for the family list at a weight; empty if none.
std::string FindFontFile(Weight w, int* index);

}  // namespace velmorine::ui
