/*
 * Narrows a list of game cards by a search, a filter and a sort, and returns the positions of the
 * cards it keeps. Fold gives text one form for matching: case folded, accents dropped, UTF-8. The
 * query is folded and split into words, and each word must occur in a card's folded name or
 * tagline. The names of the kept cards get collation keys from a Collator opened once per call. A
 * stable sort then orders the positions by the sort mode and falls back to those keys.
 */
#include "core/arrange.h"

#include <unicode/ucol.h>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <numeric>

namespace velmorine::core {
namespace {

// Splits on spaces and tabs only, so runs of them give no empty words: "  a  b " gives {"a", "b"},
// and blank text gives nothing.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    size_t j = i;
    while (j < text.size() && text[j] != ' ' && text[j] != '\t') ++j;
    if (j > i) out.emplace_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

// Converts in two passes: a call with no buffer measures and reports overflow, then a second call
// fills. Invalid bytes become 0xFFFD, and any other failure gives an empty string.
std::u16string wide(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = 0;
  u_strFromUTF8WithSub(nullptr, 0, &n, text.data(), static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return {};
  std::u16string out(static_cast<size_t>(n), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(out.data(), n, nullptr, text.data(), static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
  return U_FAILURE(status) ? std::u16string() : out;
}

// French order for the names: accents count only between names otherwise
// alike, and numbers go by their value ("Jeu 2" before "Jeu 10").
struct Collator {
  // Stays null when the "fr" collator fails to open, and key then falls back to Fold.
  UCollator* c = nullptr;
  Collator() {
    UErrorCode status = U_ZERO_ERROR;
    c = ucol_open("fr", &status);
    if (U_FAILURE(status)) {
      c = nullptr;
      return;
    }
    ucol_setAttribute(c, UCOL_NUMERIC_COLLATION, UCOL_ON, &status);
  }
  ~Collator() {
    if (c != nullptr) ucol_close(c);
  }
  // Copying is deleted because the destructor closes c, so two copies would close it twice.
  Collator(const Collator&) = delete;
  Collator& operator=(const Collator&) = delete;
  // A key whose byte order is the names' order; the folded name without
  // a collator.
  std::string key(std::string_view name) const {
    if (c == nullptr) return Fold(name);
    const std::u16string w = wide(name);
    // The buffer starts at a guess. When the key is longer, ucol_getSortKey returns the length it
    // needs, the buffer takes exactly that size, and the loop runs once more.
    std::string out(w.size() * 4 + 16, '\0');
    for (;;) {
      const int32_t n = ucol_getSortKey(c, w.data(), static_cast<int32_t>(w.size()),
                                        reinterpret_cast<uint8_t*>(out.data()), static_cast<int32_t>(out.size()));
      if (n <= static_cast<int32_t>(out.size())) {
        // std::max keeps a returned 0 (a failed call) from resizing to -1.
        out.resize(static_cast<size_t>(std::max(n, 1) - 1));  // without its final zero
        return out;
      }
      out.resize(static_cast<size_t>(n));
    }
  }
};

}  // namespace

std::string Fold(std::string_view text) {
  if (text.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  // UTF-8 to UTF-16, invalid bytes replaced, so that a damaged name still
  // folds.
  int32_t n = 0;
  u_strFromUTF8WithSub(nullptr, 0, &n, text.data(), static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
  // Overflow is the expected status of the measuring pass. Any other failure returns the text
  // unchanged, so Fold never fails, it only leaves text unfolded.
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::string(text);
  std::u16string wide(static_cast<size_t>(n), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(wide.data(), n, nullptr, text.data(), static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return std::string(text);
  // Case folded first ("ß" becomes "ss"), then decomposed: a letter and its
  // accents apart, the accents dropped.
  std::u16string folded(wide.size() * 3 + 1, u'\0');
  status = U_ZERO_ERROR;
  n = u_strFoldCase(folded.data(), static_cast<int32_t>(folded.size()), wide.data(), static_cast<int32_t>(wide.size()),
                    U_FOLD_CASE_DEFAULT, &status);
  if (U_FAILURE(status)) return std::string(text);
  folded.resize(static_cast<size_t>(n));
  const UNormalizer2* nfd = unorm2_getNFDInstance(&status);
  if (U_FAILURE(status)) return std::string(text);
  std::u16string split(folded.size() * 4 + 1, u'\0');
  n = unorm2_normalize(nfd, folded.data(), static_cast<int32_t>(folded.size()), split.data(),
                       static_cast<int32_t>(split.size()), &status);
  if (U_FAILURE(status)) return std::string(text);
  split.resize(static_cast<size_t>(n));
  std::u16string bare;
  bare.reserve(split.size());
  // U16_NEXT steps by whole code points, so surrogate pairs stay together. Each non-spacing mark
  // is dropped: "é" decomposes to "e" plus U+0301, and only "e" is kept. "œ" has no decomposition
  // and stays.
  for (size_t i = 0; i < split.size();) {
    UChar32 c;
    const size_t at = i;
    U16_NEXT(split.data(), i, split.size(), c);
    if (u_charType(c) == U_NON_SPACING_MARK) continue;
    bare.append(split, at, i - at);
  }
  // A UTF-16 unit takes at most 3 UTF-8 bytes, and a surrogate pair takes 4 for 2 units, so three
  // times plus one is enough.
  std::string out(bare.size() * 3 + 1, '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &n, bare.data(), static_cast<int32_t>(bare.size()), &status);
  if (U_FAILURE(status)) return std::string(text);
  out.resize(static_cast<size_t>(n));
  return out;
}

bool Installed(const Card& c) { return !c.Installed.empty() || c.Action == Action::Absent; }

// A card with nothing installed never counts as having an update, whatever it offers.
bool HasUpdate(const Card& c) { return !c.Installed.empty() && c.Installed != c.Available; }

std::vector<size_t> Arrange(const std::vector<Card>& cards, std::string_view query, Sort sort, Filter filter) {
  // The query is folded before it is split, so it matches the haystack's folding. A blank query
  // gives no words and skips the search.
  const std::vector<std::string> wanted = words(Fold(query));
  const Collator collator;
  // Indexed by card position and filled only for kept cards, which are the only ones the
  // comparator reads.
  std::vector<std::string> names(cards.size());
  std::vector<size_t> out;
  out.reserve(cards.size());
  for (size_t i = 0; i < cards.size(); ++i) {
    const Card& c = cards[i];
    if (filter == Filter::Installed && !Installed(c)) continue;
    if (filter == Filter::Updates && !HasUpdate(c)) continue;
    if (!wanted.empty()) {
      // Matching is by substring: "aste" finds both "Astéroïdes" and "Vaste Monde". The newline
      // keeps a word from spanning the end of the name and the start of the tagline.
      const std::string hay = Fold(c.Name) + "\n" + Fold(c.Tagline);
      if (!std::all_of(wanted.begin(), wanted.end(), [&](const std::string& w) { return hay.find(w) != std::string::npos; })) {
        continue;
      }
    }
    names[i] = collator.key(c.Name);
    out.push_back(i);
  }
  auto byName = [&](size_t a, size_t b) { return names[a] < names[b]; };
  // Cards that tie on the mode's key fall through to the name keys. stable_sort keeps cards with
  // equal keys in their catalogue order. Cards never played share the same LastPlayed, so under
  // RecentlyPlayed they fall back to name order.
  std::stable_sort(out.begin(), out.end(), [&](size_t a, size_t b) {
    const Card& x = cards[a];
    const Card& y = cards[b];
    if (sort == Sort::RecentlyPlayed && x.LastPlayed != y.LastPlayed) return x.LastPlayed > y.LastPlayed;
    if (sort == Sort::InstalledFirst && Installed(x) != Installed(y)) return Installed(x);
    return byName(a, b);
  });
  return out;
}

}  // namespace velmorine::core
