/*
 * Constructors for chained errors, and the Is walk that matches an error against a target through
 * its causes.
 */
#include "base/errors.h"

namespace velmorine {

Err NewError(std::string text) { return std::make_shared<const Error>(std::move(text)); }

Err Wrap(Err cause, std::string text) {
  return std::make_shared<const Error>(std::move(text), std::move(cause));
}

Err Prefix(std::string_view prefix, Err cause) {
  std::string text(prefix);
  text += ": ";
  text += Text(cause);
  return Wrap(std::move(cause), std::move(text));
}

// A null target matches only success; otherwise each link matches by address or by its own is
// claim.
bool Is(const Err& err, const Err& target) {
  if (!target) return !err;
  for (const Error* e = err.get(); e != nullptr; e = e->cause().get()) {
    if (e == target.get() || e->is(target)) return true;
  }
  return false;
}

}  // namespace velmorine
