// The characters the shown texts need that the fonts lack, for the window
// to bake between frames.
#include "ui/view.h"

#include <imgui_internal.h>

#include <algorithm>

#include "msg/msg.h"

namespace velmorine::ui {

void View::needGlyphs(std::string_view text) {
  ImFont* f = th_.fonts.regular16;
  if (f == nullptr) return;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    unsigned int c = 0;
    const int n = ImTextCharFromUtf8(&c, p, end);
    p += n > 0 ? n : 1;
    if (c < 0x20 || c > 0xFFFF || c == IM_UNICODE_CODEPOINT_INVALID) continue;
    const auto w = static_cast<ImWchar>(c);
    if (f->FindGlyphNoFallback(w) != nullptr || glyphs_.contains(w)) continue;
    glyphs_.insert(w);
    newGlyphs_ = true;
  }
}

// The texts of the state that are not the cards'; a card's own texts are
// looked at when it is drawn, so that a long library costs only what shows.
void View::needGlyphs(const core::State& s) {
  needGlyphs(s.Email);
  needGlyphs(s.UpdateVersion);
  if (s.Err) needGlyphs(msg::Error(s.Err));
  if (s.Notice) needGlyphs(msg::Error(s.Notice));
}

std::optional<std::vector<ImWchar>> View::TakeGlyphs() {
  if (!std::exchange(newGlyphs_, false)) return std::nullopt;
  return std::vector<ImWchar>(glyphs_.begin(), glyphs_.end());
}

void View::SetFonts(const Fonts& fonts) {
  th_.fonts = fonts;
  list_.from = nullptr;  // every card is measured again with the new faces
}

}  // namespace velmorine::ui
