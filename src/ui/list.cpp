// The library: the header over the list of cards, which lays out and
// draws only the cards in view and keeps the one the player acts on in sight.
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
         a.Cover.empty() == b.Cover.empty();  // text wraps narrower beside a picture
}

}  // namespace

void View::layoutList(float width, float gap) {
  if (list_.from == snap_ && list_.width == width && list_.gap == gap) return;
  const std::vector<core::Card>& games = snap_->Games;
  const std::vector<core::Card>* before = list_.from && list_.width == width ? &list_.from->Games : nullptr;
  list_.heights.resize(games.size());
  list_.tops.resize(games.size());
  float y = 0;
  for (size_t i = 0; i < games.size(); ++i) {
    if (before == nullptr || i >= before->size() || !sameShape((*before)[i], games[i])) {
      list_.heights[i] = card(games[i]).measure(width).y;
    }
    list_.tops[i] = y;
    y += list_.heights[i] + gap;
  }
  list_.height = y;
  list_.from = snap_;
  list_.width = width;
  list_.gap = gap;
}

void View::library(const core::State& s, ImVec2 at, ImVec2 size) {
  const Metric& m = kit_.m();
  const ImVec2 inner(at.x + m.dp(40), at.y + m.dp(28));
  const float w = std::max(0.0f, size.x - 2 * m.dp(40));
  const float bottom = at.y + size.y - m.dp(28);
  const float gap = m.dp(16);
  layoutList(w, gap);
  Widget head = header(s.Email, s.CanSignOut, openSettings_, "R\u00e9glages");
  const ImVec2 hs = head.measure(w);
  head.draw(inner, hs);
  float top = inner.y + hs.y + m.dp(32);
  if (s.Offline) {
    // Without the server: a line at the top says so, and tries it again.
    Widget line = s.Reconnecting
                      ? kit_.line("Hors ligne \u00b7 Connexion au serveur\u2026", 14, palette::muted)
                      : Kit::row({kit_.line("Hors ligne \u00b7 ", 14, palette::muted), kit_.link(retry_, "R\u00e9essayer", true)});
    const ImVec2 ls = line.measure(w);
    line.draw(ImVec2(inner.x, inner.y + hs.y + m.dp(20)), ls);
    top += ls.y + m.dp(8);
  }
  const float listH = std::max(0.0f, bottom - top);
  if (s.Games.empty()) {
    Widget text = kit_.centered("Aucun jeu n'est disponible pour le moment.", 16, palette::muted);
    const ImVec2 ts = text.measure(w);
    text.draw(ImVec2(inner.x, top + std::floor((listH - ts.y) / 2)), ts);
    return;
  }
  ImGui::SetCursorScreenPos(ImVec2(inner.x, top));
  // The scroll bar floats over the cards: they keep the list's full width.
  // ImGui's own bar would take its width out of the list's clip rectangle
  // and cut the cards' right edge, so the list draws its bar itself, last,
  // with ImGui's look and behaviour.
  ImGui::BeginChild("games", ImVec2(w, listH), false,
                    ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoNav | ImGuiWindowFlags_NoScrollbar);
  ImGuiWindow* window = ImGui::GetCurrentWindow();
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
  // the player scrolls the list: with the wheel over it, or with its bar.
  // ImGui's own moves of the scroll (kept within a list that shrank) are not
  // the player's.
  const int frameNo = ImGui::GetFrameCount();
  const bool wheeled = ImGui::GetIO().MouseWheel != 0 && GImGui->WheelingWindow == window;
  const bool byPlayer = (wheeled || barMoved_) && listFrame_ == frameNo - 1;
  barMoved_ = false;
  if (reveal_ && !reveal_->once && byPlayer) reveal_.reset();
  const float given = window->Scroll.y;
  if (reveal_) {
    const auto it = std::find_if(s.Games.begin(), s.Games.end(), [&](const core::Card& c) { return c.ID == reveal_->id; });
    if (it == s.Games.end()) {
      reveal_.reset();
    } else {
      const size_t i = static_cast<size_t>(it - s.Games.begin());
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
  if (i > 0 && tops[i] + list_.heights[i] >= scroll) --i;
  bool past = false;
  for (; i < s.Games.size() && !past; ++i) {
    past = tops[i] > scroll + listH;
    const float h = list_.heights[i];
    const core::Card& c = s.Games[i];
    needGlyphs(c.Name);
    needGlyphs(c.Tagline);
    if (c.Err) needGlyphs(msg::Error(c.Err));
    card(c).draw(ImVec2(origin.x, origin.y + tops[i] - scroll), ImVec2(w, h));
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
    // the rectangle is chosen so that the grab is 6 dp wide, 2 dp from the
    // list's right edge.
    const float inset = 3, grabW = kit_.m().dp(6), edge = kit_.m().dp(2);
    const float right = origin.x + w - edge + inset;
    const ImRect bar(ImVec2(right - grabW - 2 * inset, origin.y), ImVec2(right, origin.y + listH));
    auto position = static_cast<ImS64>(window->Scroll.y);
    const ImS64 was = position;
    ImGui::ScrollbarEx(bar, id, ImGuiAxis_Y, &position, static_cast<ImS64>(listH), static_cast<ImS64>(list_.height),
                       ImDrawFlags_RoundCornersNone);
    barMoved_ = position != was;
    window->Scroll.y = static_cast<float>(position);
  }
  ImGui::EndChild();
}

}  // namespace velmorine::ui
