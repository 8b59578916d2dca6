// Keyboard input held back and handed to Dear ImGui frame by frame.
//
// Dear ImGui 1.86 samples key states once per frame and applies a frame's
// characters in one go, so a batch of events that arrives between two frames
// (fast typing, a paste by xdotool, a slow frame) would lose its order:
// "ana@example.org", Tab, "mot" would all land in the first field, and a key
// pressed and released in one batch would never be seen down. The queue
// hands each frame only what it can take without reordering.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

namespace velmorine::ui {

struct InputEvent {
  enum class Kind { Key, Char } kind = Kind::Key;
  int key = 0, scancode = 0, action = 0, mods = 0;  // for Key, as the window system gives them
  bool press = false, release = false;              // for Key
  bool modifier = false;                            // Shift, Control, Alt, Super
  uint32_t codepoint = 0;                           // for Char
};

class InputQueue {
 public:
  void Push(const InputEvent& e) { queue_.push_back(e); }
  bool Empty() const { return queue_.empty(); }
  // The events of the next frame, in order: characters and at most one key
  // press never share a frame, and a key never goes down and up in one.
  std::vector<InputEvent> TakeFrame();

 private:
  std::deque<InputEvent> queue_;
};

}  // namespace velmorine::ui
