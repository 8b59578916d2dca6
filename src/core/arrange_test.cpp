/*
 * Checks Fold on accents, case, "ß" and damaged bytes. It then checks Arrange's name order, and a
 * table of searches, filters and sorts over six cards whose expected results are the card
 * positions.
 */
#include "core/arrange.h"

#include <gtest/gtest.h>

namespace velmorine::core {
namespace {

using namespace std::chrono_literals;

// "Œ" is lowered to "œ" but kept, since it has no decomposition. The byte 0xFF is expected back as
// the UTF-8 of 0xFFFD.
TEST(Fold, AccentsAndCase) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"Comète", "comete"}, {"ÉTOILE filante", "etoile filante"}, {"Nébuleuse", "nebuleuse"},
      {"Œuvre à cœur", "œuvre a cœur"}, {"Straße", "strasse"}, {"ÇA", "ca"}, {"naïve", "naive"},
      {"", ""}, {"abc\xff", "abc\xef\xbf\xbd"},  // a damaged byte stands for itself
  };
  for (const Case& c : cases) EXPECT_EQ(Fold(c.in), c.want) << c.in;
}

TEST(Arrange, NamesInFrenchOrderWithNumbersByValue) {
  std::vector<Card> cards;
  for (const char* n : {"Jeu 10", "jeu 2", "Été", "Zèbre", "ete", "Eté 2", "Jeu 1"}) {
    Card c;
    c.ID = c.Name = n;
    cards.push_back(c);
  }
  std::vector<std::string> got;
  for (size_t i : Arrange(cards, "", Sort::Name, Filter::All)) got.push_back(cards[i].Name);
  // "ete" and "Été" differ only in accents and case, and the collator puts "ete" first. "Eté 2" is
  // longer, so it comes after both. Numeric collation puts "jeu 2" between "Jeu 1" and "Jeu 10"
  // despite its lower case.
  EXPECT_EQ(got, (std::vector<std::string>{"ete", "Été", "Eté 2", "Jeu 1", "jeu 2", "Jeu 10", "Zèbre"}));
}

TEST(Arrange, SearchFilterAndSortAsATable) {
  auto card = [](std::string name, std::string tagline, std::string installed, std::string available,
                 int64_t playedAgo = -1) {
    Card c;
    c.ID = name;
    c.Name = std::move(name);
    c.Tagline = std::move(tagline);
    c.Installed = std::move(installed);
    c.Available = std::move(available);
    c.Action = c.Installed.empty() ? Action::Install : c.Installed == c.Available ? Action::Play : Action::Update;
    if (playedAgo >= 0) c.LastPlayed = Time(std::chrono::hours(1000 - playedAgo));
    return c;
  };
  // Nothing is installed, but the Absent action makes this card count as installed. It still never
  // counts as having an update.
  Card away = card("Vaste Monde", "Un monde de 300 Mo", "", "1.0.0");
  away.Action = Action::Absent;
  away.AbsentFolder = "/mnt/jeux";
  const std::vector<Card> cards = {
      card("Nébuleuse", "Explorez une galaxie", "0.9.1", "0.9.1", 5),  // 0
      card("comète", "", "", "2.0.0"),                                  // 1
      card("Étoile filante", "Un jeu de plateforme entre les astres", "1.1.0", "1.2.0", 1),  // 2
      away,                                                             // 3
      card("Astéroïdes", "Une pluie de cailloux", "", "1.0.0"),        // 4
      card("Zénith", "Plateforme en hauteur", "3.0.0", "3.0.0", 30),   // 5
  };
  // For "e", RecentlyPlayed and Installed, the installed cards are 0, 2, 3 and 5. By last played
  // they go 2, 0, 5, with 3, never played, last. For Updates, only card 2 has an installed version
  // that differs from the one offered.
  struct Case {
    const char* query;
    Sort sort;
    Filter filter;
    std::vector<size_t> want;
  } cases[] = {
      // By name, accents and case ignored; the order of the catalogue
      // does not matter.
      {"", Sort::Name, Filter::All, {4, 1, 2, 0, 3, 5}},
      {"COMETE", Sort::Name, Filter::All, {1}},
      {"ete", Sort::Name, Filter::All, {1}},
      // The tagline counts, every word must match, in any order.
      {"plateforme", Sort::Name, Filter::All, {2, 5}},
      {"  astres   etoile ", Sort::Name, Filter::All, {2}},
      {"astres zenith", Sort::Name, Filter::All, {}},
      {"aste", Sort::Name, Filter::All, {4, 3}},
      {"xyz", Sort::Name, Filter::All, {}},
      // Recently played first, then those never played by name.
      {"", Sort::RecentlyPlayed, Filter::All, {2, 0, 5, 4, 1, 3}},
      // Installed first (a game on a disk not there too), each part by name.
      {"", Sort::InstalledFirst, Filter::All, {2, 0, 3, 5, 4, 1}},
      {"", Sort::Name, Filter::Installed, {2, 0, 3, 5}},
      {"", Sort::Name, Filter::Updates, {2}},
      {"nebu", Sort::Name, Filter::Updates, {}},
      {"e", Sort::RecentlyPlayed, Filter::Installed, {2, 0, 5, 3}},
  };
  for (const Case& c : cases) {
    // The enums print as ints, so a failure names its case.
    EXPECT_EQ(Arrange(cards, c.query, c.sort, c.filter), c.want)
        << "\"" << c.query << "\" sort " << static_cast<int>(c.sort) << " filter " << static_cast<int>(c.filter);
  }
}

}  // namespace
}  // namespace velmorine::core
