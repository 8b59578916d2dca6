// The launcher's icon, a 256 x 256 RGBA PNG built into the program.
#pragma once

#include <string_view>

namespace velmorine::ui {

std::string_view IconPNG();

}  // namespace velmorine::ui
