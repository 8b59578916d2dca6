// Every French text that depends on data: sizes, remaining time, progress
// lines, button labels, version lines, and one sentence for any error.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/errors.h"
#include "core/state.h"
#include "fetch/meter.h"

namespace velmorine::msg {

std::string Size(int64_t n);
std::string Remaining(std::chrono::nanoseconds d);
std::string Progress(const fetch::Progress& p);
std::string CardProgress(const core::Card& c);
std::string Button(core::Action action, core::Phase phase);
std::string Versions(const core::Card& c);
// How much of a download is already on disk: "194,0 Mo sur 300,0 Mo téléchargés".
std::string Kept(int64_t kept, int64_t total);
std::string Error(const Err& err);
// How long and when a game was played, as its card says it: "Joué 3 h 12 ·
// hier", "Joué 12 min · aujourd'hui", "Joué moins d'une minute · il y a
// 3 jours", "Joué 40 min · le 2 mars"; empty when never. Days are the local
// calendar's, now the moment it is said.
std::string Played(const core::Card& c, Time now);
// The cap on downloads as the settings show it: "aucune", "20 Mo/s", "2,5 Mo/s".
std::string Limit(int64_t bytesPerSecond);
// The same as the limit's field holds it: "", "20", "2,5".
std::string LimitInput(int64_t bytesPerSecond);
// A game folder's line under its path: default or not, free space, or
// missing.
std::string FolderStatus(const core::Folder& f);

}  // namespace velmorine::msg
