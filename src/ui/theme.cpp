/*
 * Picks and loads the interface's fonts and sets the ImGui style. Font files are found through
 * fontconfig from a list of families tried in order, then loaded into the atlas through FreeType
 * at sizes scaled by the metric. When extra characters are asked for, a fallback face is merged in
 * to fill the glyphs the main face lacks. Fonts::get maps a requested size and weight onto the few
 * sizes that were loaded. Metric::dp turns a length into whole pixels at the current scale.
 */
#include "ui/theme.h"

#include <fontconfig/fontconfig.h>
#include <imgui_freetype.h>

#include <cmath>

namespace velmorine::ui {

// Rounds to whole pixels. For example, 16 at scale 1.25 gives 20, and 6 at scale 1.25 gives 7.5,
// which rounds to 8.
float Metric::dp(float v) const { return std::round(v * scale); }

// Returns the nearest loaded size. Bold is 28 from 27 up, 24 from 23 up and 22 below that, so a 20
// sp bold title gets bold22. SemiBold is always 16, and regular is 14 up to 15 and 16 above.
ImFont* Fonts::get(float sp, Weight w) const {
  if (w == Weight::Bold) {
    if (sp >= 27) return bold28;
    if (sp >= 23) return bold24;
    return bold22;
  }
  if (w == Weight::SemiBold) return semibold16;
  return sp <= 15 ? regular14 : regular16;
}

namespace {

const std::vector<const char*> kFamilies = {"Segoe UI", "Cantarell", "Ubuntu", "Noto Sans", "DejaVu Sans", "sans-serif"};
// Where the face lacks a character: the widest coverage fonts-dejavu-core has.
const std::vector<const char*> kFallback = {"DejaVu Sans"};

// Returns the first scalable file matching its family exactly, or an empty string when none does.
// index is written only when a file is found.
std::string findFontFile(FcConfig* config, Weight w, int* index, const std::vector<const char*>& families = kFamilies) {
  std::string found;
  for (const char* family : families) {
    FcPattern* pat = FcPatternCreate();
    FcPatternAddString(pat, FC_FAMILY, reinterpret_cast<const FcChar8*>(family));
    FcPatternAddInteger(pat, FC_WEIGHT, w == Weight::Bold ? FC_WEIGHT_BOLD : w == Weight::SemiBold ? FC_WEIGHT_SEMIBOLD : FC_WEIGHT_REGULAR);
    FcPatternAddInteger(pat, FC_SLANT, FC_SLANT_ROMAN);
    // Substitution and defaults fill in the pattern before it is matched.
    FcConfigSubstitute(config, pat, FcMatchPattern);
    FcDefaultSubstitute(pat);
    FcResult result;
    FcPattern* match = FcFontMatch(config, pat, &result);
    if (match != nullptr) {
      FcChar8* file = nullptr;
      FcChar8* got = nullptr;
      int idx = 0;
      // Only an exact family hit counts, so that the list's order decides;
      // the generic family takes whatever fontconfig offers.
      if (FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch &&
          FcPatternGetString(match, FC_FAMILY, 0, &got) == FcResultMatch &&
          (std::string(family) == "sans-serif" || FcStrCmpIgnoreCase(got, reinterpret_cast<const FcChar8*>(family)) == 0)) {
        FcPatternGetInteger(match, FC_INDEX, 0, &idx);
        const std::string path = reinterpret_cast<const char*>(file);
        // Only .ttf, .otf and .ttc files count; any other match is skipped and the next family is
        // tried.
        const bool scalable = path.ends_with(".ttf") || path.ends_with(".otf") || path.ends_with(".ttc");
        if (scalable) {
          found = path;
          if (index) *index = idx;
        }
      }
      FcPatternDestroy(match);
    }
    FcPatternDestroy(pat);
    if (!found.empty()) break;
  }
  return found;
}

}  // namespace

// Loads a fontconfig configuration for this one lookup and frees it afterwards. Returns empty when
// the configuration cannot be loaded.
std::string FindFontFile(Weight w, int* index) {
  FcConfig* config = FcInitLoadConfigAndFonts();
  if (config == nullptr) return {};
  std::string found = findFontFile(config, w, index);
  FcConfigDestroy(config);
  return found;
}

Fonts LoadFonts(ImFontAtlas* atlas, float scale, const std::vector<ImWchar>& extra) {
  // Latin-1, and the punctuation the texts use: "–", "•", "…" (and "·",
  // which is Latin-1).
  static const ImWchar base[] = {0x0020, 0x00FF, 0x0152, 0x0153, 0x2013, 0x2026, 0};
  // The ranges are kept behind a shared pointer in Fonts because ImGui refers to the array passed
  // to AddFontFromFileTTF instead of copying it, so the array must outlive the fonts.
  auto ranges = std::make_shared<std::vector<ImWchar>>(std::begin(base), std::end(base));
  // With extra characters, the builder merges base and extra into a new zero-terminated list that
  // replaces base.
  if (!extra.empty()) {
    ImFontGlyphRangesBuilder builder;
    builder.AddRanges(base);
    for (ImWchar c : extra) builder.AddChar(c);
    ImVector<ImWchar> built;
    builder.BuildRanges(&built);
    ranges->assign(built.begin(), built.end());
  }
  atlas->FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
  Fonts f;
  f.ranges = ranges;
  struct Face {
    std::string file;
    int index = 0;
  } faces[3], fallbacks[3];
  const Weight weights[3] = {Weight::Regular, Weight::SemiBold, Weight::Bold};
  // One fontconfig load serves the three weights.
  if (FcConfig* config = FcInitLoadConfigAndFonts()) {
    for (int i = 0; i < 3; ++i) {
      faces[i].file = findFontFile(config, weights[i], &faces[i].index);
      // A fallback face is looked up only when extra characters were asked for.
      if (!extra.empty()) fallbacks[i].file = findFontFile(config, weights[i], &fallbacks[i].index, kFallback);
    }
    FcConfigDestroy(config);
  }
  // The size in pixels is sp times scale, rounded. If the face was not found or fails to load,
  // ImGui's default font is used at that size, and no fallback is merged into it.
  auto add = [&](int face, float sp) -> ImFont* {
    ImFontConfig cfg;
    cfg.FontNo = faces[face].index;
    cfg.OversampleH = cfg.OversampleV = 1;
    const float px = std::round(sp * scale);
    ImFont* font = nullptr;
    if (!faces[face].file.empty()) font = atlas->AddFontFromFileTTF(faces[face].file.c_str(), px, &cfg, ranges->data());
    if (font == nullptr) {
      ImFontConfig fallback;
      fallback.SizePixels = px;
      return atlas->AddFontDefault(&fallback);
    }
    // The fallback face only fills in what the face lacks.
    if (!fallbacks[face].file.empty() && fallbacks[face].file != faces[face].file) {
      ImFontConfig merge = cfg;
      merge.MergeMode = true;
      merge.FontNo = fallbacks[face].index;
      atlas->AddFontFromFileTTF(fallbacks[face].file.c_str(), px, &merge, ranges->data());
    }
    return font;
  };
  // The first font added becomes the atlas's default.
  f.regular16 = add(0, 16);  // first: the default face
  f.regular14 = add(0, 14);
  f.semibold16 = add(1, 16);
  f.bold22 = add(2, 22);
  f.bold24 = add(2, 24);
  f.bold28 = add(2, 28);
  // A separate regular 16 font, so the remap in FinishFonts affects only password fields.
  f.password16 = add(0, 16);
  return f;
}

void FinishFonts(const Fonts& fonts) {
  // If the face has the bullet U+2022, the password font draws '*' as a bullet; otherwise the
  // asterisk stays.
  if (fonts.password16 && fonts.password16->FindGlyphNoFallback(0x2022)) fonts.password16->AddRemapChar('*', 0x2022);
}

void ApplyStyle(const Metric& m) {
  ImGuiStyle& s = ImGui::GetStyle();
  // The style is reset to ImGui's defaults and the dark colours before the overrides are applied,
  // so values from an earlier call, such as one at another scale, do not carry over.
  s = ImGuiStyle();
  ImGui::StyleColorsDark(&s);
  s.WindowPadding = ImVec2(0, 0);
  s.WindowBorderSize = 0;
  s.ChildBorderSize = 0;
  s.FrameBorderSize = 0;
  s.ItemSpacing = ImVec2(0, 0);
  s.ScrollbarSize = m.dp(6);  // the library's list places its own bar
  s.ScrollbarRounding = m.dp(3);
  s.GrabMinSize = m.dp(20);
  s.DisabledAlpha = 1.0f;  // disabled widgets choose their own colours
  auto col = [](ImU32 c) { return ImGui::ColorConvertU32ToFloat4(c); };
  s.Colors[ImGuiCol_WindowBg] = col(palette::background);
  s.Colors[ImGuiCol_ChildBg] = ImVec4(0, 0, 0, 0);
  s.Colors[ImGuiCol_Text] = col(palette::foreground);
  s.Colors[ImGuiCol_TextDisabled] = col(palette::muted);
  s.Colors[ImGuiCol_FrameBg] = ImVec4(0, 0, 0, 0);
  s.Colors[ImGuiCol_FrameBgHovered] = ImVec4(0, 0, 0, 0);
  s.Colors[ImGuiCol_FrameBgActive] = ImVec4(0, 0, 0, 0);
  s.Colors[ImGuiCol_TextSelectedBg] = col(rgb(0x8A9BFF, 0x60));
  s.Colors[ImGuiCol_ScrollbarBg] = ImVec4(0, 0, 0, 0);
  s.Colors[ImGuiCol_ScrollbarGrab] = col(rgb(0xE8EAF0, 150));
  s.Colors[ImGuiCol_ScrollbarGrabHovered] = col(rgb(0xE8EAF0, 200));
  s.Colors[ImGuiCol_ScrollbarGrabActive] = col(rgb(0xE8EAF0, 200));
  s.Colors[ImGuiCol_NavHighlight] = ImVec4(0, 0, 0, 0);
}

}  // namespace velmorine::ui
