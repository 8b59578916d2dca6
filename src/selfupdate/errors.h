// The self-updater's error kinds.
#pragma once

#include "base/errors.h"

namespace velmorine::selfupdate {

inline const Err ErrNoBuild = NewError("selfupdate: no launcher build for this platform");
inline const Err ErrInvalidArchive = NewError("selfupdate: invalid launcher archive");
// The build put in place for an announced version still runs as the old
// one: applying it again would loop for ever.
inline const Err ErrNotThatVersion = NewError("selfupdate: the new launcher is not the version announced");

}  // namespace velmorine::selfupdate
