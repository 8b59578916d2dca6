// The self-updater's error kinds.
#pragma once

#include "base/errors.h"

namespace velmorine::selfupdate {

inline const Err ErrNoBuild = NewError("selfupdate: no launcher build for this platform");
inline const Err ErrInvalidArchive = NewError("selfupdate: invalid launcher archive");

}  // namespace velmorine::selfupdate
