/*
 * Builds the menus' widgets on Dear ImGui as pairs of functions: a measure that turns an available
 * width into a size and a draw that paints at a given place and size. Containers (column, stack,
 * row, surface, wide) call their children's measure and draw, so a parent's draw re-measures each
 * child with the width it hands down. Buttons and links route input through clickable, which
 * records each Click's hover, press and position on that Click and appends it to focus_'s lists in
 * draw order. Focus::Move then steps the keyboard focus through those lists. Text fields copy an
 * Editor's text into a fixed buffer around each ImGui input call.
 */
#include "ui/widgets.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace velmorine::ui {
namespace {

// All widgets paint into the current window's draw list, so draws must happen between a window's
// Begin and End.
ImDrawList* dl() { return ImGui::GetWindowDrawList(); }

// The lines of text wrapped to a width, as [begin, end) ranges.
std::vector<std::pair<const char*, const char*>> lines(ImFont* f, float px, const std::string& text, float wrap) {
  // Each '\n' starts a paragraph, and each paragraph is word-wrapped into one or more ranges that
  // point into text, so text must outlive the result.
  std::vector<std::pair<const char*, const char*>> out;
  const char* s = text.data();
  const char* end = s + text.size();
  // CalcWordWrapPositionA measures at the font's base size, so the scale maps it to px; for
  // example, px 21 on a 14-pixel font gives 1.5.
  const float scale = px / f->FontSize;
  while (s < end) {
    const char* nl = std::find(s, end, '\n');
    const char* p = s;
    while (p < nl) {
      // A wrap of at least 1 keeps a zero or negative width from being passed as the limit.
      const char* brk = f->CalcWordWrapPositionA(scale, p, nl, std::max(wrap, 1.0f));
      if (brk == p) brk = p + 1;  // always progress
      // Spaces at the break are trimmed from the line's end, so they do not count toward its
      // measured width.
      const char* e = brk;
      while (e > p && (e[-1] == ' ')) --e;
      out.emplace_back(p, e);
      p = brk;
      while (p < nl && *p == ' ') ++p;
    }
    // An empty paragraph still takes a line, so "a\n\nb" gives three lines.
    if (nl == s) out.emplace_back(s, s);
    // A trailing '\n' ends the loop without adding an empty line: "a\n" gives one line.
    s = nl < end ? nl + 1 : end;
  }
  // Empty text still yields one empty line, so measured height is one line, not zero.
  if (out.empty()) out.emplace_back(text.data(), text.data());
  return out;
}

}  // namespace

// last holds the widgets that can take focus and drawn holds every widget in draw order. With none
// focusable, focus is cleared; otherwise it steps to the neighbour in last and wraps at both ends.
void Focus::Move(const std::vector<Click*>& last, const std::vector<Click*>& drawn, bool back) {
  if (last.empty()) {
    current = nullptr;
    return;
  }
  auto it = std::find(last.begin(), last.end(), current);
  // current may be null, disabled or no longer drawn; in each case a new one is chosen from draw
  // order.
  if (it == last.end()) {
    // A disabled current: the next enabled widget drawn after it (before
    // it, going back).
    const auto at = std::find(drawn.begin(), drawn.end(), current);
    Click* next = nullptr;
    // With drawn = [A, B, C], last = [A, C] and disabled B focused, forward gives C and back gives
    // A; if none is found, back takes last's final entry and forward takes its first.
    if (at != drawn.end() && !back) {
      const auto n = std::find_if(at + 1, drawn.end(), [&](Click* c) { return std::ranges::count(last, c) > 0; });
      if (n != drawn.end()) next = *n;
    } else if (at != drawn.end()) {
      // A reverse iterator made from at points at the element before at, so the backward search
      // starts just before current.
      const auto r = std::make_reverse_iterator(at);
      const auto n = std::find_if(r, drawn.rend(), [&](Click* c) { return std::ranges::count(last, c) > 0; });
      if (n != drawn.rend()) next = *n;
    }
    current = next != nullptr ? next : back ? last.back() : last.front();
  } else if (back) {
    current = it == last.begin() ? last.back() : *(it - 1);
  } else {
    current = it + 1 == last.end() ? last.front() : *(it + 1);
  }
}

// The clickable area of a button or link: registers a click on the click
// state (never when disabled), tracks hover, shows the pointing hand, and
// takes its place in the keyboard's focus ring. A press within the system's
// double-click interval after it appeared or changed under the pointer is
// not a click.
bool Kit::clickable(Click* click, ImVec2 at, ImVec2 size, bool enabled, const std::string& shown) const {
  const ImGuiIO& io = ImGui::GetIO();
  const int frame = ImGui::GetFrameCount();
  const ImVec2 end(at.x + size.x, at.y + size.y);
  // A widget the player's scrolling brought or moved under the pointer has
  // not changed there.
  const bool fresh = click->drawnFrame < frame - 1;
  // A widget missing last frame counts as moved only when nothing scrolled. Otherwise the old y is
  // shifted by scrolled_ before comparing: old y 100, scrolled_ -20 and new y 80 give 0, so not
  // moved; y allows 0.5 px of error, x none.
  const bool moved = fresh ? scrolled_ == 0
                           : click->min.x != at.x || std::abs(click->min.y + scrolled_ - at.y) > 0.5f;
  const bool changed = moved || click->shown != shown || click->wasEnabled != enabled;
  // The guard is the time before which a press is ignored, set only when the change happens under
  // the pointer.
  if (changed && ImGui::IsMouseHoveringRect(at, end, false)) click->guard = ImGui::GetTime() + io.MouseDoubleClickTime;
  // These are stored on every draw so that the next frame compares against this one.
  click->drawnFrame = frame;
  click->shown = shown;
  click->wasEnabled = enabled;
  // Disabled widgets go only into drawn, which lets Focus::Move find the enabled one nearest to
  // them.
  if (enabled) focus_.ring.push_back(click);
  focus_.drawn.push_back(click);
  // The Click's address makes the ID unique, so every clickable can share the label "c".
  ImGui::PushID(click);
  ImGui::BeginDisabled(!enabled);
  ImGui::SetCursorScreenPos(at);
  const bool pressed = ImGui::InvisibleButton("c", size);
  // The time of the press, not of the release that makes InvisibleButton return true, is what the
  // guard is checked against.
  if (ImGui::IsItemActivated()) click->pressedAt = ImGui::GetTime();
  const bool hovered = enabled && ImGui::IsItemHovered();
  ImGui::EndDisabled();
  ImGui::PopID();
  // Keys press the focused widget through the view, never through here.
  if (pressed && enabled && click->pressedAt >= click->guard) click->clicked = true;
  click->hovered = hovered;
  // min is read back on the next draw to detect movement.
  click->min = at;
  click->max = ImVec2(at.x + size.x, at.y + size.y);
  if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  return hovered;
}

void Kit::ring(Click* click, ImVec2 at, ImVec2 size, float radius) const {
  // Only the focused widget gets an outline, drawn 3 dp outside it; its corner radius grows by the
  // same gap so the outline stays concentric.
  if (focus_.current != click) return;
  const float gap = m().dp(3), width = m().dp(2);
  dl()->AddRect(ImVec2(at.x - gap, at.y - gap), ImVec2(at.x + size.x + gap, at.y + size.y + gap), palette::accent,
                radius + gap, 0, width);
}

// Width is the widest wrapped line, capped at wrap; height is lines × px, with no line spacing.
// Lines of 80.3 and 95.6 px at px 16 give (96, 32).
ImVec2 Kit::textSize(ImFont* f, float px, const std::string& text, float wrap) const {
  float w = 0;
  const auto ls = lines(f, px, text, wrap);
  for (const auto& [b, e] : ls) w = std::max(w, f->CalcTextSizeA(px, FLT_MAX, 0, b, e).x);
  return ImVec2(std::ceil(std::min(w, wrap)), std::ceil(px * static_cast<float>(ls.size())));
}

void Kit::drawText(ImFont* f, float px, const std::string& text, ImVec2 at, float wrap, ImU32 color, bool center) const {
  float y = at.y;
  for (const auto& [b, e] : lines(f, px, text, wrap)) {
    float x = at.x;
    // Centering uses wrap as the line's width, so centered text needs the full width passed as
    // wrap.
    if (center) x += std::floor((wrap - f->CalcTextSizeA(px, FLT_MAX, 0, b, e).x) / 2);
    dl()->AddText(f, px, ImVec2(x, y), color, b, e);
    y += px;
  }
}

// Measure and draw both wrap at the width they are given, so the lines match only when draw gets
// the measured width.
Widget Kit::label(std::string text, float sp, ImU32 color, Weight w) const {
  ImFont* f = th_.fonts.get(sp, w);
  const float px = std::round(m().sp(sp));
  return {[=, this](float maxW) { return textSize(f, px, text, maxW); },
          [=, this](ImVec2 at, ImVec2 size) { drawText(f, px, text, at, size.x, color, false); }};
}

Widget Kit::centered(std::string text, float sp, ImU32 color, Weight w) const {
  ImFont* f = th_.fonts.get(sp, w);
  const float px = std::round(m().sp(sp));
  // Claims the whole available width so that each line centres within it.
  return {[=, this](float maxW) { return ImVec2(maxW, textSize(f, px, text, maxW).y); },
          [=, this](ImVec2 at, ImVec2 size) { drawText(f, px, text, at, size.x, color, true); }};
}

Widget Kit::line(std::string text, float sp, ImU32 color) const {
  ImFont* f = th_.fonts.get(sp, Weight::Regular);
  const float px = std::round(m().sp(sp));
  // One unwrapped line, at most maxW wide.
  return {[=](float maxW) {
            return ImVec2(std::min(std::ceil(f->CalcTextSizeA(px, FLT_MAX, 0, text.c_str()).x), maxW), px);
          },
          [=](ImVec2 at, ImVec2 size) {
            if (f->CalcTextSizeA(px, FLT_MAX, 0, text.c_str()).x <= size.x) {
              dl()->AddText(f, px, at, color, text.c_str());
              return;
            }
            // RenderTextEllipsis takes its font and colour from the current ImGui state, so both
            // are pushed around the call.
            ImGui::PushFont(f);
            ImGui::PushStyleColor(ImGuiCol_Text, color);
            const ImVec2 end(at.x + size.x, at.y + size.y);
            ImGui::RenderTextEllipsis(dl(), at, end, end.x, end.x, text.c_str(), nullptr, nullptr);
            ImGui::PopStyleColor();
            ImGui::PopFont();
          }};
}

Widget Kit::column(float widthPx, std::vector<Widget> children) {
  // The children are shared, so copies of the returned widget's functions see one vector.
  auto kids = std::make_shared<std::vector<Widget>>(std::move(children));
  return {[=](float maxW) {
            // The column is widthPx wide, or narrower if less room is given. Children are measured
            // at that width, stacked by summed height, and centred horizontally.
            const float w = std::min(widthPx, maxW);
            float h = 0;
            for (auto& k : *kids) h += k.measure(w).y;
            return ImVec2(w, h);
          },
          [=](ImVec2 at, ImVec2 size) {
            float y = at.y;
            for (auto& k : *kids) {
              const ImVec2 s = k.measure(size.x);
              k.draw(ImVec2(at.x + std::floor((size.x - s.x) / 2), y), s);
              y += s.y;
            }
          }};
}

Widget Kit::stack(std::vector<Widget> children, bool full) {
  auto kids = std::make_shared<std::vector<Widget>>(std::move(children));
  return {[=](float maxW) {
            float w = 0, h = 0;
            for (auto& k : *kids) {
              const ImVec2 s = k.measure(maxW);
              w = std::max(w, s.x);
              h += s.y;
            }
            // With full, the stack takes the whole width; otherwise it takes its widest child.
            // Children are drawn left-aligned.
            return ImVec2(full ? maxW : w, h);
          },
          [=](ImVec2 at, ImVec2 size) {
            float y = at.y;
            for (auto& k : *kids) {
              const ImVec2 s = k.measure(size.x);
              k.draw(ImVec2(at.x, y), s);
              y += s.y;
            }
          }};
}

Widget Kit::row(std::vector<Widget> children) {
  auto kids = std::make_shared<std::vector<Widget>>(std::move(children));
  return {[=](float maxW) {
            float w = 0, h = 0;
            for (auto& k : *kids) {
              // Each child gets only what is left of the width: with maxW 300 and a first child
              // 120 wide, the second is measured at 180. Once the width runs out, later children
              // get 0.
              const ImVec2 s = k.measure(std::max(0.0f, maxW - w));
              w += s.x;
              h = std::max(h, s.y);
            }
            return ImVec2(w, h);
          },
          [=](ImVec2 at, ImVec2 size) {
            float x = at.x;
            for (auto& k : *kids) {
              const ImVec2 s = k.measure(std::max(0.0f, size.x - (x - at.x)));
              // Children are centred vertically in the row's height, rounded down to a whole
              // pixel.
              k.draw(ImVec2(x, at.y + std::floor((size.y - s.y) / 2)), s);
              x += s.x;
            }
          }};
}

Widget Kit::space(float dp) const {
  const float px = m().dp(dp);
  // The gap is square, so it works in both rows and columns.
  return {[=](float) { return ImVec2(px, px); }, [](ImVec2, ImVec2) {}};
}

Widget Kit::logo(ImTextureID tex, ImVec2 texSize, float dp) const {
  const float w = m().dp(dp);
  // Height keeps the texture's aspect ratio: 400×100 shown 120 px wide gives 30. The max keeps a
  // zero width from dividing by zero.
  const float h = std::round(w * texSize.y / std::max(texSize.x, 1.0f));
  return {[=](float) { return ImVec2(w, h); },
          [=](ImVec2 at, ImVec2) { dl()->AddImage(tex, at, ImVec2(at.x + w, at.y + h)); }};
}

Widget Kit::wide(Widget w) {
  return {[w](float maxW) { return ImVec2(maxW, w.measure(maxW).y); }, w.draw};
}

Widget Kit::button(Click& c, Kind kind, std::string text, bool enabled, float minDp) const {
  ImFont* f = th_.fonts.semibold16;
  const float px = std::round(m().sp(16));
  const float padX = m().dp(24), padY = m().dp(12), radius = m().dp(10), minW = m().dp(minDp);
  Click* click = &c;
  // Width is the text plus padding, capped at maxW and raised to minW (itself capped at maxW).
  // Text 50 with 24-px padding gives 98; minW 120 raises it to 120; maxW 100 then cuts it to 100.
  auto natural = [=](float maxW) {
    const float textW = std::ceil(f->CalcTextSizeA(px, FLT_MAX, 0, text.c_str()).x);
    float w = std::min(textW + 2 * padX, maxW);
    w = std::max(w, std::min(maxW, minW));
    return ImVec2(w, px + 2 * padY);
  };
  return {natural, [=, this](ImVec2 at, ImVec2 size) {
            // clickable runs in draw because it needs the final position, and its hover result
            // picks the fill.
            const bool hovered = clickable(click, at, size, enabled, text);
            ImU32 fill, ink;
            if (!enabled) {
              fill = palette::raised, ink = palette::muted;
            } else if (kind == Kind::Danger) {
              fill = hovered ? palette::errorHover : palette::errorText, ink = palette::onAccent;
            } else if (kind == Kind::Primary) {
              fill = hovered ? palette::accentHover : palette::accent, ink = palette::onAccent;
            } else {
              fill = hovered ? palette::outline : palette::raised, ink = palette::foreground;
            }
            dl()->AddRectFilled(at, ImVec2(at.x + size.x, at.y + size.y), fill, radius);
            if (enabled) ring(click, at, size, radius);
            // One line, centred; cut with "…" when it does not fit.
            const ImVec2 inner0(at.x + padX, at.y + padY), inner1(at.x + size.x - padX, at.y + size.y - padY);
            const float textW = f->CalcTextSizeA(px, FLT_MAX, 0, text.c_str()).x;
            ImGui::PushFont(f);
            ImGui::PushStyleColor(ImGuiCol_Text, ink);
            if (textW <= inner1.x - inner0.x) {
              dl()->AddText(f, px, ImVec2(std::floor(inner0.x + (inner1.x - inner0.x - textW) / 2), inner0.y), ink, text.c_str());
            } else {
              ImGui::RenderTextEllipsis(dl(), inner0, inner1, inner1.x, inner1.x, text.c_str(), nullptr, nullptr);
            }
            ImGui::PopStyleColor();
            ImGui::PopFont();
          }};
}

Widget Kit::link(Click& c, std::string text, bool enabled) const {
  ImFont* f = th_.fonts.regular14;
  const float px = std::round(m().sp(14));
  Click* click = &c;
  // A link is one unpadded line of text; its focus ring uses a 4 dp radius.
  return {[=](float) { return ImVec2(std::ceil(f->CalcTextSizeA(px, FLT_MAX, 0, text.c_str()).x), px); },
          [=, this](ImVec2 at, ImVec2 size) {
            const bool hovered = clickable(click, at, size, enabled, text);
            if (enabled) ring(click, at, size, m().dp(4));
            dl()->AddText(f, px, at, !enabled ? palette::muted : hovered ? palette::accentHover : palette::accent, text.c_str());
          }};
}

namespace {

// Puts the cursor at the end of the text, nothing selected, once: for keys
// typed elsewhere that the field took over.
int cursorToEnd(ImGuiInputTextCallbackData* data) {
  // Runs only while CallbackAlways is set, which editBox does only when cursorToEnd is set;
  // clearing the flag makes the move happen once.
  auto* ed = static_cast<Editor*>(data->UserData);
  if (ed->cursorToEnd) {
    data->CursorPos = data->SelectionStart = data->SelectionEnd = data->BufTextLen;
    ed->cursorToEnd = false;
  }
  return 0;
}

}  // namespace

void Kit::editBox(Editor& e, ImVec2 b0, ImVec2 b1, bool enabled, bool focus, const std::string& hint, bool tabStop) const {
  ImFont* ef = e.masked ? th_.fonts.password16 : th_.fonts.regular16;
  const float epx = std::round(m().sp(16));
  const float padX = m().dp(14), padY = m().dp(12), radius = m().dp(10), border = m().dp(1);
  Editor* ed = &e;
  ed->min = b0;
  ed->max = b1;
  ImGui::PushID(ed);
  // Inside PushID(ed) this matches the ID that InputText gives "##e". It is read before the call,
  // so it reflects the state as this draw begins.
  const ImGuiID id = ImGui::GetID("##e");
  const bool active = enabled && ImGui::GetActiveID() == id;
  // The outline colour fills the whole box and the inset fill leaves a border one dp wide, turning
  // accent while typing.
  dl()->AddRectFilled(b0, b1, active ? palette::accent : palette::outline, radius);
  dl()->AddRectFilled(ImVec2(b0.x + border, b0.y + border), ImVec2(b1.x - border, b1.y - border), palette::raised,
                      std::max(0.0f, radius - border));
  // The hint is painted underneath and shows only while the text is empty.
  if (!hint.empty() && ed->text.empty()) {
    dl()->AddText(th_.fonts.regular16, epx, ImVec2(b0.x + padX, b0.y + padY), palette::muted, hint.c_str());
  }
  ImGui::BeginDisabled(!enabled);
  ImGui::SetCursorScreenPos(b0);
  ImGui::PushFont(ef);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(padX, padY));
  ImGui::PushStyleColor(ImGuiCol_Text, enabled ? palette::foreground : palette::muted);
  // A transparent frame lets the custom box show through the input.
  ImGui::PushStyleColor(ImGuiCol_FrameBg, IM_COL32(0, 0, 0, 0));
  ImGui::SetNextItemWidth(b1.x - b0.x);
  if (focus && enabled) ImGui::SetKeyboardFocusHere();
  ImGuiInputTextFlags flags = ImGuiInputTextFlags_EnterReturnsTrue;
  if (ed->masked) flags |= ImGuiInputTextFlags_Password;
  if (ed->selectAll) flags |= ImGuiInputTextFlags_AutoSelectAll;
  if (ed->cursorToEnd) flags |= ImGuiInputTextFlags_CallbackAlways;
  char buf[512];
  // The text goes into a 512-byte buffer each draw, keeping at most 511 bytes, and is copied back
  // after editing.
  const size_t n = std::min(ed->text.size(), sizeof buf - 1);
  std::memcpy(buf, ed->text.data(), n);
  buf[n] = '\0';
  // Without tabStop, Tab navigation skips the field.
  if (!tabStop) ImGui::PushAllowKeyboardFocus(false);
  // submitted is set when Enter is pressed; this code never clears it.
  if (ImGui::InputText("##e", buf, sizeof buf, flags, cursorToEnd, ed)) ed->submitted = true;
  if (!tabStop) ImGui::PopAllowKeyboardFocus();
  ed->text = buf;
  ed->focused = ImGui::IsItemActive();
  // selectAll stays set only until the field is active, so only the first activation selects
  // everything.
  if (ed->focused) ed->selectAll = false;
  ImGui::PopStyleColor(2);
  ImGui::PopStyleVar();
  ImGui::PopFont();
  ImGui::EndDisabled();
  ImGui::PopID();
}

Widget Kit::field(std::string caption, Editor& e, bool enabled, bool focus) const {
  ImFont* cf = th_.fonts.regular14;
  const float cpx = std::round(m().sp(14));
  const float epx = std::round(m().sp(16));
  const float gap = m().dp(8), padY = m().dp(12);
  Editor* ed = &e;
  const float boxH = epx + 2 * padY;
  // A caption line, a gap, then a box at the full given width; fields have no hint and are tab
  // stops.
  return {[=](float maxW) { return ImVec2(maxW, cpx + gap + boxH); },
          [=, this](ImVec2 at, ImVec2 size) {
            dl()->AddText(cf, cpx, at, palette::muted, caption.c_str());
            const ImVec2 b0(at.x, at.y + cpx + gap), b1(at.x + size.x, b0.y + boxH);
            editBox(*ed, b0, b1, enabled, focus, "", true);
          }};
}

Widget Kit::search(Editor& e, std::string hint, bool focus) const {
  const float boxH = std::round(m().sp(16)) + 2 * m().dp(12);
  Editor* ed = &e;
  // A search box has no caption, a hint, no tab stop and is always enabled.
  return {[=](float maxW) { return ImVec2(maxW, boxH); },
          [=, this](ImVec2 at, ImVec2 size) { editBox(*ed, at, ImVec2(at.x + size.x, at.y + boxH), true, focus, hint, false); }};
}

// A bar with fully round ends: ImGui's rounded rectangles keep their
// radius a pixel short of half the height, which leaves a flat edge on a
// thin bar.
void pill(ImVec2 a, ImVec2 b, ImU32 color) {
  const float r = (b.y - a.y) / 2;
  // A bar shorter than its height is widened into a circle: height 6 gives r 3, so a 2-px bar
  // draws 6 px wide.
  b.x = std::max(b.x, a.x + 2 * r);
  // The left half-circle runs from the bottom through the left edge to the top, and the right half
  // from the top back to the bottom; the fill closes the path.
  dl()->PathArcTo(ImVec2(a.x + r, a.y + r), r, IM_PI * 0.5f, IM_PI * 1.5f, 12);
  dl()->PathArcTo(ImVec2(b.x - r, a.y + r), r, IM_PI * 1.5f, IM_PI * 2.5f, 12);
  dl()->PathFillConvex(color);
}

Widget Kit::progress(float fraction) const {
  const float h = m().dp(6);
  return {[=](float maxW) { return ImVec2(maxW, h); },
          [=](ImVec2 at, ImVec2 size) {
            pill(at, ImVec2(at.x + size.x, at.y + h), palette::raised);
            // The filled part is cut to whole pixels, and nothing is drawn while it is zero.
            const float f = std::trunc(fraction * size.x);
            if (f > 0) pill(at, ImVec2(at.x + f, at.y + h), palette::accent);
          }};
}

Widget Kit::surface(Widget content) const {
  const float pad = m().dp(24), radius = m().dp(16);
  return {[=](float maxW) {
            // Content gets the width minus 24 dp of padding on each side, floored at zero; the
            // panel adds that padding back around it.
            const ImVec2 s = content.measure(std::max(0.0f, maxW - 2 * pad));
            return ImVec2(s.x + 2 * pad, s.y + 2 * pad);
          },
          [=](ImVec2 at, ImVec2 size) {
            dl()->AddRectFilled(at, ImVec2(at.x + size.x, at.y + size.y), palette::panel, radius);
            content.draw(ImVec2(at.x + pad, at.y + pad), ImVec2(size.x - 2 * pad, size.y - 2 * pad));
          }};
}

}  // namespace velmorine::ui
