#include "ui/input.h"

#include <algorithm>

namespace velmorine::ui {

std::vector<InputEvent> InputQueue::TakeFrame() {
  std::vector<InputEvent> frame;
  std::vector<int> down;  // keys pressed in this frame
  bool chars = false, pressed = false, wheel = false;
  while (!queue_.empty()) {
    const InputEvent& e = queue_.front();
    switch (e.kind) {
      case InputEvent::Kind::Char:
        if (pressed) return frame;
        chars = true;
        break;
      case InputEvent::Kind::Button:
        if (chars || pressed) return frame;
        pressed = true;
        break;
      case InputEvent::Kind::Move:
        if (pressed || wheel) return frame;
        break;
      case InputEvent::Kind::Wheel:
        if (pressed) return frame;
        wheel = true;
        break;
      case InputEvent::Kind::Key:
        if (e.release) {
          // Also a modifier let go right after a key: the key is seen with
          // it (xdotool's ctrl+a releases Control before A).
          if (pressed || std::find(down.begin(), down.end(), e.key) != down.end()) return frame;
        } else if (e.press) {
          if (!e.modifier) {
            if (chars || pressed) return frame;
            pressed = true;
          }
          down.push_back(e.key);
        }
        break;
    }
    frame.push_back(e);
    queue_.pop_front();
  }
  return frame;
}

}  // namespace velmorine::ui
