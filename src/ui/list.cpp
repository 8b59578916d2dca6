// The library: the header and the search, sort and filter over the list of
// cards, which lays out and draws only the cards in view and keeps the one
// the player acts on in sight. In a wide window the cards flow in a grid of
// covers.
#include "ui/view.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

#include "msg/msg.h"

namespace velmorine::ui {

namespace {

// Whether two cards have the same height at the same width.
bool sameShape(const core::Card& a, const core::Card& b) {
  return a.Action == b.Action && a.Phase == b.Phase && a.Name == b.Name && a.Tagline == b.Tagline &&
         a.Installed == b.Installed && a.Available == b.Available && a.Size == b.Size && a.Err == b.Err &&
         a.Resumable == b.Resumable && a.CanUninstall == b.CanUninstall && a.CanCancel == b.CanCancel &&
         a.CanCheck == b.CanCheck &&
         a.AbsentFolder == b.AbsentFolder && a.Played == b.Played && a.LastPlayed == b.LastPlayed &&
         a.Cover.empty() == b.Cover.empty();  // text wraps narrower beside a picture
}

const char* sortName(core::Sort s) {
  switch (s) {
    case core::Sort::RecentlyPlayed: return "Tri : jou\u00e9s r\u00e9cemment";
    case core::Sort::InstalledFirst: return "Tri : install\u00e9s d'abord";
    default: return "Tri : nom";
  }
}

const char* filterName(core::Filter f) {
  switch (f) {
    case core::Filter::Installed: return "Afficher : install\u00e9s";
    case core::Filter::Updates: return "Afficher : mises \u00e0 jour";
    default: return "Afficher : tous";
  }
}

}  // namespace

void View::layoutList(float width, float gap, int columns) {
  const bool arranged = list_.from == snap_ && list_.query == search_.text && list_.sort == sort_ &&
                        list_.filter == filter_;
  if (arranged && list_.width == width && list_.gap == gap && list_.columns == columns) return;
  const std::vector<core::Card>& games = snap_->Games;
  const std::vector<core::Card>* before =
      list_.from && list_.width == width && list_.columns == columns ? &list_.from->Games : nullptr;
  const std::vector<size_t> was = std::move(list_.order);
  list_.order = core::Arrange(games, search_.text, sort_, filter_);
  const size_t n = list_.order.size();
  std::vector<float> heights(n);
  // A tile's picture reaches its right edge: the grid leaves the scroll
  // bar its own lane, where a list's cards have their margin.
  const float lane = columns > 1 ? kit_.m().dp(16) : 0;
  const float cardW =
      columns > 1 ? std::floor((width - lane - gap * static_cast<float>(columns - 1)) / static_cast<float>(columns))
                  : width;
  for (size_t i = 0; i < n; ++i) {
    const core::Card& c = games[list_.order[i]];
    if (before != nullptr && i < was.size() && i < list_.heights.size() && sameShape((*before)[was[i]], c)) {
      heights[i] = list_.natural[i];
    } else {
      heights[i] = (columns > 1 ? tile(c) : card(c)).measure(cardW).y;
    }
  }
  list_.natural = heights;
  list_.tops.assign(n, 0);
  list_.lefts.assign(n, 0);
  list_.heights.assign(n, 0);
  // Row by row: a row is as tall as its tallest card, and every card of it
  // takes that height, so that the grid's edges line up.
  float y = 0;
  const auto cols = static_cast<size_t>(columns);
  for (size_t row = 0; row < n; row += cols) {
    float h = 0;
    for (size_t i = row; i < std::min(n, row + cols); ++i) h = std::max(h, heights[i]);
    for (size_t i = row; i < std::min(n, row + cols); ++i) {
      list_.tops[i] = y;
      list_.lefts[i] = static_cast<float>(i - row) * (cardW + gap);
      list_.heights[i] = h;
    }
    y += h + gap;
  }
  list_.height = y;
  list_.cardW = cardW;
  list_.from = snap_;
  list_.width = width;
  list_.gap = gap;
  list_.columns = columns;
  list_.query = search_.text;
  list_.sort = sort_;
  list_.filter = filter_;
}

Widget View::toolbar() {
  const Metric& m = kit_.m();
  Widget field = kit_.search(search_, "Rechercher un jeu\u2026", focusSearch_);
  Widget sort = kit_.button(sortClick_, Kind::Secondary, sortName(sort_), true, 0);
  Widget filter = kit_.button(filterClick_, Kind::Secondary, filterName(filter_), true, 0);
  const float gap = m.dp(12), most = m.dp(420);
  return {[=](float maxW) {
            const ImVec2 s = sort.measure(maxW), f = filter.measure(maxW);
            return ImVec2(maxW, std::max({field.measure(maxW).y, s.y, f.y}));
          },
          [=](ImVec2 at, ImVec2 size) {
            const ImVec2 s = sort.measure(size.x), f = filter.measure(size.x);
            const float fieldW = std::clamp(size.x - s.x - f.x - 3 * gap, 0.0f, most);
            const ImVec2 fs = field.measure(fieldW);
            field.draw(ImVec2(at.x, at.y + std::floor((size.y - fs.y) / 2)), ImVec2(fieldW, fs.y));
            filter.draw(ImVec2(at.x + size.x - f.x, at.y + std::floor((size.y - f.y) / 2)), f);
            sort.draw(ImVec2(at.x + size.x - f.x - gap - s.x, at.y + std::floor((size.y - s.y) / 2)), s);
          }};
}

void View::library(const core::State& s, ImVec2 at, ImVec2 size) {
  const Metric& m = kit_.m();
  const ImGuiIO& io = ImGui::GetIO();
  const ImVec2 inner(at.x + m.dp(40), at.y + m.dp(28));
  const float w = std::max(0.0f, size.x - 2 * m.dp(40));
  const float bottom = at.y + size.y - m.dp(28);
  const float gap = m.dp(16);
  // Keys typed anywhere in the library go to the search, after what it
  // holds; Ctrl+F takes it there too. A space alone presses the focused
  // button instead.
  if (!search_.focused && !io.WantTextInput && !io.KeyCtrl && !io.KeyAlt) {
    std::string typed;
    for (const ImWchar ch : io.InputQueueCharacters) {
      if (ch < 0x20 || ch == 0x7f) continue;
      char buf[5] = {};
      ImTextCharToUtf8(buf, ch);
      typed += buf;
    }
    if (!typed.empty() && typed.find_first_not_of(' ') != std::string::npos) {
      search_.text += typed;
      search_.cursorToEnd = true;
      focusSearch_ = true;
      ImGui::GetIO().InputQueueCharacters.resize(0);
    }
  }
  // Escape in the search empties it and gives the keys back to the list
  // (ImGui's own Escape would bring back the text it had when it took the
  // keys, which may be a key typed before).
  if (search_.focused && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false)) {
    search_.text.clear();
    search_.focused = false;
    ImGui::ClearActiveID();
  }
  if (io.KeyCtrl && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_A) + ('F' - 'A'), false)) {
    search_.cursorToEnd = true;
    focusSearch_ = true;
  }
  if (sortClick_.Take()) {
    sort_ = static_cast<core::Sort>((static_cast<int>(sort_) + 1) % 3);
  }
  if (filterClick_.Take()) {
    filter_ = static_cast<core::Filter>((static_cast<int>(filter_) + 1) % 3);
  }
  Widget head = header(s.Email, s.CanSignOut, openSettings_, "R\u00e9glages");
  const ImVec2 hs = head.measure(w);
  head.draw(inner, hs);
  float top = inner.y + hs.y + m.dp(24);
  if (s.Offline) {
    // Without the server: a line at the top says so, and tries it again.
    Widget line = s.Reconnecting
                      ? kit_.line("Hors ligne \u00b7 Connexion au serveur\u2026", 14, palette::muted)
                      : Kit::row({kit_.line("Hors ligne \u00b7 ", 14, palette::muted), kit_.link(retry_, "R\u00e9essayer", true)});
    const ImVec2 ls = line.measure(w);
    line.draw(ImVec2(inner.x, top), ls);
    top += ls.y + m.dp(12);
  }
  if (!s.Games.empty()) {
    Widget bar = toolbar();
    const ImVec2 ts = bar.measure(w);
    bar.draw(ImVec2(inner.x, top), ts);
    top += ts.y + m.dp(20);
  }
  focusSearch_ = false;
  const float listH = std::max(0.0f, bottom - top);
  // A wide window shows a grid of covers, as many columns of at least
  // 300 dp as fit; a narrower one a list of cards as wide as the window.
  const int columns = size.x > m.dp(1400) ? std::max(2, static_cast<int>((w + gap) / (m.dp(300) + gap))) : 1;
  layoutList(w, gap, columns);
  if (s.Games.empty() || list_.order.empty()) {
    Widget text = kit_.centered(s.Games.empty() ? "Aucun jeu n'est disponible pour le moment."
                                                : "Aucun jeu ne correspond \u00e0 votre recherche.",
                                16, palette::muted);
    const ImVec2 ts = text.measure(w);
    text.draw(ImVec2(inner.x, top + std::floor((listH - ts.y) / 2)), ts);
    return;
  }
  ImGui::SetCursorScreenPos(ImVec2(inner.x, top));
  // The scroll bar floats over the cards: they keep the list's full width.
  // ImGui's own bar would take its width out of the list's clip rectangle
  // and cut the cards' right edge, so the list draws its bar itself, last,
  // with ImGui's look and behaviour. The wheel is the list's own too.
  ImGui::BeginChild("games", ImVec2(w, listH), false,
                    ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoNav | ImGuiWindowFlags_NoScrollbar |
                        ImGuiWindowFlags_NoScrollWithMouse);
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const std::vector<size_t>& order = list_.order;
  const float most = std::max(0.0f, list_.height - listH);
  // The wheel moves about a third of a card (of a row in the grid); the
  // page keys a list's height but a card; Home and End go to either end
  // (while no field takes them).
  const bool hovered = ImGui::IsWindowHovered(ImGuiHoveredFlags_ChildWindows);
  window->Scroll.y = std::clamp(window->Scroll.y, 0.0f, most);
  const float moved = window->Scroll.y;
  if (hovered && io.MouseWheel != 0) {
    const float rowH = list_.height / std::ceil(static_cast<float>(order.size()) / static_cast<float>(columns));
    window->Scroll.y -= io.MouseWheel * std::max(m.dp(24), std::round(rowH / 3));
  }
  auto pressed = [](ImGuiKey k) { return ImGui::IsKeyPressed(ImGui::GetKeyIndex(k), true); };
  const bool typing = io.WantTextInput && !search_.focused;
  if (!typing && !settingsOpen_) {
    const float page = std::max(m.dp(48), listH - m.dp(48));
    if (pressed(ImGuiKey_PageDown)) window->Scroll.y += page;
    if (pressed(ImGuiKey_PageUp)) window->Scroll.y -= page;
    if (!io.WantTextInput && pressed(ImGuiKey_Home)) window->Scroll.y = 0;
    if (!io.WantTextInput && pressed(ImGuiKey_End)) window->Scroll.y = most;
  }
  window->Scroll.y = std::clamp(window->Scroll.y, 0.0f, most);
  const bool keyed = window->Scroll.y != moved;
  // The keyboard focus moved into a card: that card comes into view, once.
  if (focusMoved_ && kit_.focus().current != nullptr) {
    for (const core::Card& c : s.Games) {
      const auto it = actions_.find(c.ID);
      if (it == actions_.end()) continue;
      const CardClicks& cc = *it->second;
      const Click* f = kit_.focus().current;
      if (f == &cc.act || f == &cc.link || f == &cc.cancel) reveal_ = Reveal{c.ID, true};
    }
  }
  // A card whose action the player started stays in view as it grows, until
  // the player scrolls the list: with the wheel or the keys, or with its
  // bar. ImGui's own moves of the scroll (kept within a list that shrank)
  // are not the player's.
  const int frameNo = ImGui::GetFrameCount();
  const bool byPlayer = keyed || (barMoved_ && listFrame_ == frameNo - 1);
  barMoved_ = false;
  if (reveal_ && !reveal_->once && byPlayer) reveal_.reset();
  const float given = window->Scroll.y;
  if (reveal_) {
    const auto it = std::find_if(order.begin(), order.end(), [&](size_t k) { return s.Games[k].ID == reveal_->id; });
    if (it == order.end()) {
      reveal_.reset();
    } else {
      const auto i = static_cast<size_t>(it - order.begin());
      const float cardTop = list_.tops[i], cardBottom = cardTop + list_.heights[i];
      float y = window->Scroll.y;
      if (cardBottom > y + listH) y = std::ceil(cardBottom - listH);
      if (cardTop < y) y = std::floor(cardTop);
      window->Scroll.y = std::max(0.0f, y);
      if (reveal_->once) reveal_.reset();
    }
  }
  const float scroll = window->Scroll.y;
  // The cards moved by the player's scrolling alone are no change under the
  // pointer.
  kit_.scrolled(byPlayer && scroll == given ? drawnScroll_ - scroll : 0);
  const ImVec2 origin = ImGui::GetWindowPos();
  // Only the cards in view are laid out and drawn, and one more on either
  // side, out of sight, so that Tab and Shift+Tab reach past the edge.
  const auto& tops = list_.tops;
  size_t i = std::upper_bound(tops.begin(), tops.end(), scroll) - tops.begin();
  i = i == 0 ? 0 : i - 1;
  while (i > 0 && tops[i - 1] == tops[i]) --i;  // the row's first card
  if (i > 0 && tops[i - 1] + list_.heights[i - 1] >= scroll) --i;
  bool past = false;
  for (; i < order.size() && !past; ++i) {
    past = tops[i] > scroll + listH && (i + 1 == order.size() || tops[i + 1] != tops[i]);
    const core::Card& c = s.Games[order[i]];
    needGlyphs(c.Name);
    needGlyphs(c.Tagline);
    if (c.Err) needGlyphs(msg::Error(c.Err));
    const Widget wgt = columns > 1 ? tile(c) : card(c);
    wgt.draw(ImVec2(origin.x + list_.lefts[i], origin.y + tops[i] - scroll), ImVec2(list_.cardW, list_.heights[i]));
    drawn_.emplace_back(c.ID, &clicksOf(c.ID));
  }
  kit_.scrolled(0);
  drawnScroll_ = scroll;
  listFrame_ = frameNo;
  // The list's height, from where ImGui started this frame's content: the
  // scroll may have moved since (a card brought into view), and a content
  // measured from the moved origin would be short by as much, and the next
  // frame would clamp the scroll back.
  window->DC.CursorMaxPos = ImVec2(window->DC.CursorStartPos.x + 1, window->DC.CursorStartPos.y + list_.height);
  if (list_.height > listH) {
    const ImGuiID id = ImGui::GetWindowScrollbarID(window, ImGuiAxis_Y);
    ImGui::KeepAliveID(id);
    // ImGui insets the grab by 3 px from every side of the bar's rectangle:
    // the rectangle is chosen so that the grab is 12 dp wide, a handle a
    // finger finds, 2 dp from the list's right edge, within the cards'
    // margin.
    const float inset = 3, grabW = kit_.m().dp(12), edge = kit_.m().dp(2);
    const float right = origin.x + w - edge + inset;
    const ImRect bar(ImVec2(right - grabW - 2 * inset, origin.y), ImVec2(right, origin.y + listH));
    auto position = static_cast<ImS64>(window->Scroll.y);
    const ImS64 was = position;
    ImGui::PushStyleVar(ImGuiStyleVar_ScrollbarRounding, grabW / 2);
    ImGui::ScrollbarEx(bar, id, ImGuiAxis_Y, &position, static_cast<ImS64>(listH), static_cast<ImS64>(list_.height),
                       ImDrawFlags_RoundCornersNone);
    ImGui::PopStyleVar();
    barMoved_ = position != was;
    window->Scroll.y = static_cast<float>(position);
  }
  ImGui::EndChild();
}

}  // namespace velmorine::ui
