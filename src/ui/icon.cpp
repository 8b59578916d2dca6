/*
 * Wraps the icon's PNG bytes, linked in as an array and its length, in a view.
 */
#include "ui/icon.h"

extern const unsigned char velmorine_icon_png[];
extern const unsigned long velmorine_icon_png_size;

namespace velmorine::ui {

std::string_view IconPNG() {
  return std::string_view(reinterpret_cast<const char*>(velmorine_icon_png), velmorine_icon_png_size);
}

}  // namespace velmorine::ui
