// The library as the player narrows and orders it: a search on the games'
// names and taglines, a filter and a sort. The window shows the cards in
// the order Arrange gives.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/state.h"

namespace velmorine::core {

enum class Sort : int { Name = 0, RecentlyPlayed = 1, InstalledFirst = 2 };
enum class Filter : int { All = 0, Installed = 1, Updates = 2 };

// Text as a search compares it: accents removed, case folded ("Comète" and
// "COMETE" fold alike), as UTF-8.
std::string Fold(std::string_view text);

// A game counts as installed when its files are there or on a disk not
// there; it has an update when the version installed is not the one
// offered.
bool Installed(const Card& c);
bool HasUpdate(const Card& c);

// The positions in cards of those whose name or tagline holds every word of
// query (folded), that pass filter, in sort's order; ties by name, then by
// their order in cards.
std::vector<size_t> Arrange(const std::vector<Card>& cards, std::string_view query, Sort sort, Filter filter);

}  // namespace velmorine::core
