// A core for the window's tests: it hands out the state the test sets, its
// cards offering what a core's would (core::Offer), and does nothing when
// asked. Tests override what they record. Header only: the test support
// library links no user interface.
#pragma once

#include <memory>
#include <string>

#include "core/ops.h"

namespace velmorine::testing {

class QuietCore : public core::Ops {
 public:
  core::State state;

  core::State State() const override {
    core::State s = state;
    for (core::Card& c : s.Games) core::Offer(c);
    return s;
  }
  std::shared_ptr<const core::State> Snapshot() const override { return std::make_shared<const core::State>(State()); }
  // Every call is a change.
  uint64_t Changes() const override { return ++changes_; }
  void Start() override {}
  void Retry() override {}
  void SignIn(const std::string&, const std::string&) override {}
  void Register(const std::string&, const std::string&, const std::string&) override {}
  void SignOut() override {}
  void BackToSignIn() override {}
  void Act(const std::string&) override {}
  void InstallElsewhere(const std::string&) override {}
  void Cancel(const std::string&) override {}
  void StopGame(const std::string&) override {}
  void Uninstall(const std::string&) override {}
  void AddFolder(const std::string&) override {}
  void CreateFolder(const std::string&) override {}
  void Browse(const std::string&) override {}
  // As a core on a desktop without a chooser: it falls back at once.
  void PickFolder(const std::string&, const std::string&) override {
    state.Pick = core::Pick{core::PickPhase::FellBack, state.Pick.Round + 1, "", nullptr};
  }
  void ClosePicker() override {}
  void RemoveFolder(const std::string&) override {}
  void SetDefaultFolder(const std::string&) override {}
  void SetDownloadLimit(const std::string&) override {}
  void RefreshFolders() override {}
  void CoverRefused(const std::string&, uint64_t) override {}

 private:
  mutable uint64_t changes_ = 0;
};

}  // namespace velmorine::testing
