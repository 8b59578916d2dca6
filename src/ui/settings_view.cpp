// The settings view: the game folders and the download limit.
#include "ui/view.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

#include "core/core.h"
#include "msg/msg.h"

namespace velmorine::ui {

// The button keeps its own measured width. The field gets what remains after a 12 dp gap, never
// below zero, and the row is as tall as the taller of the two.
Widget View::fieldWithButton(Widget field, Widget button) const {
  const float gap = kit_.m().dp(12);
  return {[=](float maxW) {
            const ImVec2 b = button.measure(maxW);
            const ImVec2 f = field.measure(std::max(0.0f, maxW - b.x - gap));
            return ImVec2(maxW, std::max(f.y, b.y));
          },
          [=](ImVec2 at, ImVec2 size) {
            // The draw repeats the measure's arithmetic on size.x instead of storing it, so the
            // two must be kept in step.
            const ImVec2 b = button.measure(size.x);
            const float fw = std::max(0.0f, size.x - b.x - gap);
            const ImVec2 f = field.measure(fw);
            field.draw(at, ImVec2(fw, f.y));
            // Level with the box, below the field's caption.
            button.draw(ImVec2(at.x + fw + gap, at.y + size.y - b.y), b);
          }};
}

// The click states are looked up by the folder's path and recorded in drawnFolders_ each time the
// row is built, so they follow the folder and not its place in the list. When removing_ equals
// this path, the row becomes a confirmation.
Widget View::folderRow(const core::Folder& f, bool enabled) {
  FolderClicks& fc = folderClicksOf(f.Path);
  drawnFolders_.emplace_back(f.Path, &fc);
  const Widget name = kit_.line(f.Path, 16, palette::foreground);
  const bool asking = removing_ == f.Path;
  const Widget status =
      asking ? kit_.label("Retirer ce dossier de la liste ? Ses jeux y restent et se lancent toujours, mais les nouveaux "
                          "jeux n'y iront plus.",
                          14, palette::errorText)
             : kit_.line(msg::FolderStatus(f), 14, f.Present ? palette::muted : palette::errorText);
  std::vector<Widget> buttons;
  // While confirming, the row has only the danger button and an always-enabled cancel link.
  // Otherwise the default folder gets no default button, a builtin folder gets no remove link, and
  // the default button also needs the folder to be present.
  if (asking) {
    buttons.push_back(kit_.button(fc.remove, Kind::Danger, "Retirer", enabled, 0));
    buttons.push_back(kit_.space(16));
    buttons.push_back(kit_.link(fc.keep, "Annuler", true));
  } else {
    if (!f.Default) {
      buttons.push_back(kit_.button(fc.def, Kind::Secondary, "Choisir par d\u00e9faut", enabled && f.Present, 0));
    }
    if (!f.Builtin) {
      // The 16 dp spacer goes only between two controls, so a row with one control has no leading
      // gap.
      if (!buttons.empty()) buttons.push_back(kit_.space(16));
      buttons.push_back(kit_.link(fc.remove, "Retirer", enabled));
    }
  }
  const Widget right = Kit::row(std::move(buttons));
  const float gap = kit_.m().dp(16), line = kit_.m().dp(4);
  // The path gives way to the buttons: cut with "…" when long.
  Widget content{[=](float maxW) {
                   const ImVec2 r = right.measure(maxW);
                   const float room = std::max(0.0f, maxW - r.x - gap);
                   const float h = name.measure(room).y + line + status.measure(room).y;
                   return ImVec2(maxW, std::max(h, r.y));
                 },
                 [=](ImVec2 at, ImVec2 size) {
                   const ImVec2 r = right.measure(size.x);
                   const float room = std::max(0.0f, size.x - r.x - gap);
                   const ImVec2 n = name.measure(room), st = status.measure(room);
                   // The text pair and the buttons are each centred vertically in the row, floored
                   // to whole pixels.
                   const float top = at.y + std::floor((size.y - n.y - line - st.y) / 2);
                   name.draw(ImVec2(at.x, top), ImVec2(room, n.y));
                   status.draw(ImVec2(at.x, top + n.y + line), ImVec2(room, st.y));
                   right.draw(ImVec2(at.x + size.x - r.x, at.y + std::floor((size.y - r.y) / 2)), r);
                 }};
  return kit_.surface(content);
}

// When the shown listing's path changes, the click states held in browseClicks_ are dropped. This
// way a name repeated in another folder starts with fresh state.
Widget View::browser(const core::Listing& l) {
  // The click states follow the listing shown.
  if (l.Path != browseShown_) {
    browseClicks_.clear();
    browseShown_ = l.Path;
  }
  // An empty path is shown as "…". The path and every entry name are passed to needGlyphs before
  // they are drawn.
  std::vector<Widget> rows = {kit_.line(l.Path.empty() ? "\u2026" : l.Path, 16, palette::foreground), kit_.space(10)};
  needGlyphs(l.Path);
  // There is no parent link at "/" or for an empty path, and the link is disabled while a listing
  // is being read.
  if (l.Path != "/" && !l.Path.empty()) {
    rows.push_back(kit_.link(browseUp_, "Dossier parent", !l.Busy));
    rows.push_back(kit_.space(8));
  }
  // At most one of the busy, error or empty messages is shown, checked in that order. Entries are
  // still listed after an error, as long as the listing is not busy.
  if (l.Busy) {
    rows.push_back(kit_.label("Lecture du dossier\u2026", 14, palette::muted));
  } else if (l.Err) {
    rows.push_back(kit_.label(msg::Error(l.Err), 14, palette::errorText));
  } else if (l.Folders.empty()) {
    rows.push_back(kit_.label("Ce dossier ne contient aucun dossier.", 14, palette::muted));
  }
  if (!l.Busy) {
    for (const std::string& name : l.Folders) {
      Click& c = browseEntry(name);
      drawnBrowse_.emplace_back(name, &c);
      needGlyphs(name);
      rows.push_back(kit_.link(c, name, true));
      rows.push_back(kit_.space(6));
    }
  }
  rows.push_back(kit_.space(12));
  // Choosing is allowed only once the listing has been read without error. Closing is always
  // allowed.
  rows.push_back(Kit::row({kit_.button(browseChoose_, Kind::Primary, "Choisir ce dossier", !l.Busy && !l.Err, 0),
                           kit_.space(16), kit_.link(browseClose_, "Fermer", true)}));
  return kit_.surface(Kit::stack(std::move(rows), true));
}

// The header is placed 40 dp in from the sides and 28 dp down from the top. The body starts 32 dp
// below the header, inside a child window that scrolls when the body is taller than the space
// left.
void View::settings(const core::State& s, ImVec2 at, ImVec2 size) {
  const Metric& m = kit_.m();
  const ImVec2 inner(at.x + m.dp(40), at.y + m.dp(28));
  const float w = std::max(0.0f, size.x - 2 * m.dp(40));
  const float bottom = at.y + size.y - m.dp(28);
  Widget head = header(s.Email, s.CanSignOut, closeSettings_, "Biblioth\u00e8que");
  const ImVec2 hs = head.measure(w);
  head.draw(inner, hs);
  const float top = inner.y + hs.y + m.dp(32);
  const bool enabled = !s.Settings.Busy;
  const core::Settings& st = s.Settings;

  std::vector<Widget> rows = {
      kit_.title("R\u00e9glages", 28),
      kit_.space(24),
      kit_.title("Dossiers de jeux", 20),
      kit_.space(6),
      kit_.label("Les nouveaux jeux s'installent dans le dossier par d\u00e9faut ; un jeu install\u00e9 reste dans le "
                 "sien.",
                 14, palette::muted),
      kit_.space(14),
  };
  for (const core::Folder& f : st.Folders) {
    rows.push_back(folderRow(f, enabled));
    rows.push_back(kit_.space(10));
  }
  rows.push_back(kit_.space(6));
  rows.push_back(fieldWithButton(kit_.field("Ajouter un dossier (chemin complet, par exemple /mnt/disque/Jeux ou ~/Jeux)",
                                            folderPath_, enabled, false),
                                 Kit::row({kit_.button(browse_, Kind::Secondary, "Parcourir\u2026", true, 0),
                                           kit_.space(12),
                                           kit_.button(addFolder_, Kind::Primary, "Ajouter", enabled, 120)})));
  if (s.Pick.Phase == core::PickPhase::Asking) {
    rows.push_back(kit_.space(8));
    rows.push_back(kit_.label("Choisissez le dossier dans la fen\u00eatre qui s'est ouverte.", 14, palette::muted));
  }
  if (browsing_) {
    rows.push_back(kit_.space(12));
    rows.push_back(browser(s.Browse));
  }
  rows.push_back(kit_.space(8));
  // The error line is always present, so the rows below do not move. It is empty unless asked_
  // names the folder request or the picker, and then it shows that request's own error.
  rows.push_back(kit_.label(asked_ == Asked::Folder ? msg::Error(st.Err)
                            : asked_ == Asked::Pick ? msg::Error(s.Pick.Err)
                                                    : "",
                            14, palette::errorText));
  // A folder that does not exist may be made here.
  if (asked_ == Asked::Folder && Is(st.Err, core::ErrFolderMissing) && !folderPath_.text.empty()) {
    rows.push_back(kit_.space(8));
    rows.push_back(Kit::row({kit_.button(createFolder_, Kind::Secondary, "Cr\u00e9er ce dossier", enabled, 0)}));
  }
  rows.push_back(kit_.space(28));
  rows.push_back(kit_.title("Vitesse de t\u00e9l\u00e9chargement", 20));
  rows.push_back(kit_.space(6));
  rows.push_back(kit_.label("Une seule limite pour tous les t\u00e9l\u00e9chargements \u00e0 la fois. Limite actuelle : " +
                                msg::Limit(st.DownloadLimit) + ".",
                            14, palette::muted));
  rows.push_back(kit_.space(14));
  const Widget limitRow = fieldWithButton(kit_.field("Limite en Mo/s (vide ou 0 : aucune limite)", limit_, enabled, false),
                                          kit_.button(applyLimit_, Kind::Primary, "Appliquer", enabled, 120));
  // The limit row is at most 420 dp wide. Its measure still reports the full width to the stack,
  // and only its draw narrows it.
  const float limitW = m.dp(420);
  rows.push_back({[=](float maxW) { return ImVec2(maxW, limitRow.measure(std::min(maxW, limitW)).y); },
                  [=](ImVec2 p, ImVec2 sz) {
                    const float lw = std::min(sz.x, limitW);
                    limitRow.draw(p, ImVec2(lw, limitRow.measure(lw).y));
                  }});
  rows.push_back(kit_.space(8));
  rows.push_back(kit_.label(asked_ == Asked::Limit ? msg::Error(st.Err) : "", 14, palette::errorText));
  // Every folder path, the limit text and any error shown are passed to needGlyphs.
  for (const core::Folder& f : st.Folders) needGlyphs(f.Path);
  needGlyphs(limit_.text);
  if (st.Err) needGlyphs(msg::Error(st.Err));
  if (s.Pick.Err) needGlyphs(msg::Error(s.Pick.Err));

  // The content keeps a readable width on a wide window, and scrolls in a
  // short one.
  const Widget body = Kit::stack(std::move(rows), true);
  const float viewH = std::max(0.0f, bottom - top);
  // The body is at most 820 dp wide, so on a wide window it leaves the right-hand side empty.
  float cw = std::min(w, m.dp(820));
  // When it scrolls, its bar takes a lane of its own at the right edge
  // rather than covering the folder rows and the buttons.
  const float lane = ImGui::GetStyle().ScrollbarSize + m.dp(8);
  // The body is measured first at full width. Only if it overflows is it narrowed by the
  // scrollbar's lane, then measured again, since narrower text may wrap taller. With w at 900 dp
  // the width stays 820, so the lane only matters once w - lane falls below 820.
  if (body.measure(cw).y > viewH) cw = std::min(w - lane, m.dp(820));
  const float bodyH = body.measure(cw).y;
  ImGui::SetCursorScreenPos(ImVec2(inner.x, top));
  ImGui::BeginChild("settings", ImVec2(w, viewH), false, ImGuiWindowFlags_NoBackground);
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  // The body is drawn by hand, shifted up by the child's scroll. Setting CursorMaxPos gives ImGui
  // a content height of exactly bodyH and a width of one pixel, so the child scrolls vertically
  // over the body alone.
  body.draw(ImVec2(inner.x, top - window->Scroll.y), ImVec2(cw, bodyH));
  window->DC.CursorMaxPos = ImVec2(window->DC.CursorStartPos.x + 1, window->DC.CursorStartPos.y + bodyH);
  ImGui::EndChild();
}

}  // namespace velmorine::ui
