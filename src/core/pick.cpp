// "Parcourir…": the desktop's own folder chooser, or the settings' browser
// when the desktop has none.
#include <sys/stat.h>

#include "base/fs.h"
#include "core/core.h"
#include "portal/chooser.h"

namespace velmorine::core {

void Core::PickFolder(const std::string& from, const std::string& title) {
  Context ctx;
  uint64_t round = 0;
  {
    std::lock_guard lock(mu_);
    if (state_.Pick.Phase == PickPhase::Asking) return;
    round = state_.Pick.Round + 1;
    if (deps_.Portal) {
      auto [c, close] = WithCancel(ctx_);
      ctx = std::move(c);
      closePick_ = std::move(close);
    }
    state_.Pick = Pick{deps_.Portal ? PickPhase::Asking : PickPhase::FellBack, round, "", nullptr};
  }
  notify();
  if (!deps_.Portal) return;
  spawn([this, ctx, round, from, title] {
    portal::Ask ask{title, deps_.Window, ""};
    // The chooser opens where the field points when that is a folder; the
    // look at the disk is the task's, not the window's.
    const std::string wanted = ExpandHome(from);
    const std::string folder = wanted.starts_with('/') ? CleanPath(wanted) : "";
    struct stat st{};
    if (!folder.empty() && ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ask.Folder = folder;
    auto got = deps_.Portal->ChooseFolder(ctx, ask);
    Pick p{PickPhase::Answered, round, "", nullptr};
    if (got) {
      p.Path = got->value_or("");
    } else if (Is(got.error(), portal::ErrNotLocal)) {
      p.Err = got.error();
    } else if (ctx.Done()) {
      p.Phase = PickPhase::None;  // closed from here
    } else {
      p.Phase = PickPhase::FellBack;
    }
    update([&p](core::State& s) {
      if (s.Pick.Round == p.Round) s.Pick = std::move(p);
    });
  });
}

void Core::ClosePicker() {
  std::lock_guard lock(mu_);
  if (state_.Pick.Phase == PickPhase::Asking) closePick_();
}

}  // namespace velmorine::core
