// Layout helpers and widgets every screen is made of. A widget is measured
// for a maximum width (its natural size) and then drawn at a position.
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <string>
#include <vector>

#include <imgui.h>

#include "ui/theme.h"

namespace velmorine::ui {

struct Widget {
  std::function<ImVec2(float maxWidth)> measure;
  std::function<void(ImVec2 at, ImVec2 size)> draw;
};

// A button's click state: the clicks the widget registered, read once by
// the next handling of input.
struct Click {
  bool clicked = false;
  bool hovered = false;
  ImVec2 min, max;  // where it was last drawn
  // What it last showed, and when: a button that appears or changes under
  // the pointer ignores presses until guard (ImGui's time), so that the
  // second click of a double click does not land on what the first made.
  std::string shown;
  bool wasEnabled = false;
  int drawnFrame = -1;
  double guard = -1;
  double pressedAt = -1;  // when the mouse last went down on it
  bool Take() { return std::exchange(clicked, false); }
};

// A single-line editor: its text and whether Enter was pressed in it.
struct Editor {
  std::string text;
  bool submitted = false;
  bool masked = false;
  bool focused = false;  // had the keyboard focus in the last frame
  bool selectAll = false;  // the text is selected when it next takes the focus
  bool cursorToEnd = false;  // the cursor goes to the end when it next has the focus
  ImVec2 min, max;       // the box, where it was last drawn
};

// Danger: a primary button that destroys something (in the error colour).
enum class Kind { Primary = 0, Secondary = 1, Danger = 2 };

// The keyboard focus among the buttons and links of the screen: the ones
// drawn enabled, in drawing order, and the one that has it.
struct Focus {
  std::vector<Click*> ring;   // this frame's, filled while drawing
  std::vector<Click*> drawn;  // the same with the disabled ones
  // The focused widget; it keeps the focus while disabled (a card's button
  // while its game is busy), and Tab goes on from its place.
  Click* current = nullptr;
  // Tab (forward) or Shift+Tab over last frame's ring; drawn is last frame's
  // widgets with the disabled ones, where a disabled current has its place.
  void Move(const std::vector<Click*>& last, const std::vector<Click*>& drawn, bool back);
};

class Kit {
 public:
  explicit Kit(const Theme& th) : th_(th) {}
  const Metric& m() const { return th_.metric; }

  // Text in the theme's face, wrapped to the width, lines at the start.
  Widget label(std::string text, float sp, ImU32 color, Weight w = Weight::Regular) const;
  Widget title(std::string text, float sp) const { return label(std::move(text), sp, palette::foreground, Weight::Bold); }
  // A label stretched to the full width, each line centred.
  Widget centered(std::string text, float sp, ImU32 color, Weight w = Weight::Regular) const;
  // One line, cut with "…" where it does not fit the width it is given.
  Widget line(std::string text, float sp, ImU32 color) const;
  static Widget column(float widthPx, std::vector<Widget> children);
  static Widget row(std::vector<Widget> children);  // natural widths, centred vertically
  // Children stacked from the top-left at their natural heights; as wide as
  // the widest, or the full width when full is set.
  static Widget stack(std::vector<Widget> children, bool full = false);
  Widget space(float dp) const;
  Widget logo(ImTextureID tex, ImVec2 texSize, float dp) const;
  static Widget wide(Widget w);
  Widget button(Click& c, Kind kind, std::string text, bool enabled, float minDp) const;
  Widget link(Click& c, std::string text, bool enabled) const;
  Widget field(std::string caption, Editor& e, bool enabled, bool focus) const;
  // A field without a caption, showing hint while empty; Tab passes it by
  // (it takes the keys typed, or a click).
  Widget search(Editor& e, std::string hint, bool focus) const;
  Widget progress(float fraction) const;
  Widget surface(Widget content) const;

  // Text measurement and drawing with line wrapping and optional centring.
  ImVec2 textSize(ImFont* f, float px, const std::string& text, float wrap) const;
  void drawText(ImFont* f, float px, const std::string& text, ImVec2 at, float wrap, ImU32 color, bool center) const;

  // The keyboard focus the buttons and links take part in.
  Focus& focus() const { return focus_; }
  // How far the player's own scrolling moved the widgets drawn next since
  // the last frame (down is positive): a widget that moved by that much has
  // not changed under the pointer.
  void scrolled(float dy) const { scrolled_ = dy; }

 private:
  // The clickable area of a button or link; true when hovered.
  bool clickable(Click* click, ImVec2 at, ImVec2 size, bool enabled, const std::string& shown) const;
  // An editor's box between b0 and b1.
  void editBox(Editor& e, ImVec2 b0, ImVec2 b1, bool enabled, bool focus, const std::string& hint, bool tabStop) const;
  // The focus ring around a widget that has the keyboard focus.
  void ring(Click* click, ImVec2 at, ImVec2 size, float radius) const;

  const Theme& th_;
  mutable Focus focus_;  // state of the view's widgets, like the click states
  mutable float scrolled_ = 0;
};

}  // namespace velmorine::ui
