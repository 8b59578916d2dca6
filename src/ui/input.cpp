#include "ui/input.h"

#include <algorithm>

namespace velmorine::ui {

std::vector<InputEvent> InputQueue::TakeFrame() {
  std::vector<InputEvent> frame;
  std::vector<int> down;  // keys pressed in this frame
  bool chars = false, pressed = false;
  while (!queue_.empty()) {
    const InputEvent& e = queue_.front();
    if (e.kind == InputEvent::Kind::Char) {
      if (pressed) break;
      chars = true;
    } else if (e.release) {
      if (std::find(down.begin(), down.end(), e.key) != down.end()) break;
    } else if (e.press) {
      if (!e.modifier) {
        if (chars || pressed) break;
        pressed = true;
      }
      down.push_back(e.key);
    }
    frame.push_back(e);
    queue_.pop_front();
  }
  return frame;
}

}  // namespace velmorine::ui
