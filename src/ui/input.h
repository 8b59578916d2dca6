// Keyboard and mouse input held back and handed to Dear ImGui frame by frame.
//
// Dear ImGui 1.86 samples key and mouse states once per frame and applies a
// frame's characters in one go, so a batch of events that arrives between
// two frames (fast typing, a paste by xdotool, a slow frame) would lose its
// order: "ana@example.org", Tab, "mot" would all land in the first field, a
// click on the password field and the keys typed after it would go to the
// field that had the focus before, and a key pressed and released in one
// batch would never be seen down. The queue hands each frame only what it
// can take without reordering.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

namespace velmorine::ui {

struct InputEvent {
  // Button: a mouse button goes down or up (press, release); Move: the
  // pointer moves to x, y (or leaves the window: both -FLT_MAX); Wheel:
  // the wheel turns by dx, dy.
  enum class Kind { Key, Char, Button, Move, Wheel } kind = Kind::Key;
  int key = 0, scancode = 0, action = 0, mods = 0;  // for Key, as the window system gives them
  bool press = false, release = false;              // for Key
  bool modifier = false;                            // Shift, Control, Alt, Super
  uint32_t codepoint = 0;                           // for Char
  int button = 0;                                   // for Button, with press or release
  float x = 0, y = 0;                               // for Move; dx, dy for Wheel
};

class InputQueue {
 public:
  void Push(const InputEvent& e) { queue_.push_back(e); }
  bool Empty() const { return queue_.empty(); }
  // The events of the next frame, in order: a frame holds at most one
  // transition (a key press, a mouse button going down or up), characters
  // never share a frame with one, no key goes up after it in its frame, and
  // the pointer does not move after a button changed in it (the click lands
  // where it was pressed) nor after the wheel turned.
  std::vector<InputEvent> TakeFrame();

 private:
  std::deque<InputEvent> queue_;
};

}  // namespace velmorine::ui
