// One game's card in the library: its text, its button and links, its
// progress block and its picture.
#include "ui/view.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>

#include "msg/msg.h"

namespace velmorine::ui {

using core::Action;
using core::Phase;

Widget View::cardText(const core::Card& c) {
  std::vector<Widget> rows = {kit_.title(c.Name, 24)};
  if (!c.Tagline.empty()) {
    rows.push_back(kit_.space(6));
    rows.push_back(kit_.label(c.Tagline, 16, palette::muted));
  }
  rows.push_back(kit_.space(12));
  if (confirming_.contains(c.ID) && c.CanInstallElsewhere) {
    rows.push_back(kit_.label("Installer ce jeu dans le dossier par d\u00e9faut ? Il sera t\u00e9l\u00e9charg\u00e9 \u00e0 "
                              "nouveau, et sa copie sur le disque absent ne sera plus utilis\u00e9e.",
                              14, palette::errorText));
  } else if (confirming_.contains(c.ID) && !c.Resumable) {
    rows.push_back(kit_.label("D\u00e9sinstaller ce jeu ? Ses fichiers seront supprim\u00e9s de cet ordinateur.", 14,
                              palette::errorText));
  } else if (confirming_.contains(c.ID)) {
    rows.push_back(kit_.label("Supprimer les fichiers d\u00e9j\u00e0 t\u00e9l\u00e9charg\u00e9s ? Le t\u00e9l\u00e9chargement "
                              "reprendra depuis le d\u00e9but.",
                              14, palette::errorText));
  } else if (!c.Available.empty()) {  // without its document, no version is known
    rows.push_back(kit_.label(msg::Versions(c), 14, palette::muted));
    // An installed game's time in play and when it was last played.
    const std::string played =
        c.Installed.empty() ? std::string()
                            : msg::Played(c, std::chrono::time_point_cast<std::chrono::nanoseconds>(
                                                 std::chrono::system_clock::now()));
    if (!played.empty()) {
      rows.push_back(kit_.space(4));
      rows.push_back(kit_.label(played, 14, palette::muted));
    }
  }
  // Before installing, what it will take on disk, or how much of it is
  // already there.
  if (c.Action == Action::Install) {
    rows.push_back(kit_.space(4));
    rows.push_back(kit_.label(c.Resumable ? msg::Kept(c.Kept, c.Size)
                                           : "Taille : " + msg::Size(c.Size),
                              14, palette::muted));
  }
  // Where the game is: the disk to plug back, or the settings that look
  // for it again.
  if (c.Action == Action::Absent && !confirming_.contains(c.ID)) {
    rows.push_back(kit_.space(4));
    rows.push_back(kit_.label("Branchez ce disque, puis ouvrez les R\u00e9glages pour retrouver le jeu.", 14,
                              palette::muted));
  }
  // Why the last action failed, until the game acts again.
  if (c.Err && c.Action != Action::Busy) {
    rows.push_back(kit_.space(8));
    rows.push_back(kit_.label(msg::Error(c.Err), 14, palette::errorText));
  }
  return Kit::stack(std::move(rows));
}

Widget View::cardButton(const core::Card& c, bool wide) {
  const bool block = c.Action == Action::Busy && (c.Phase == Phase::Installing || c.Phase == Phase::Verifying);
  const bool asking = confirming_.contains(c.ID);
  // The button confirms the card's question in the error colour; after a
  // failure it tries again; with a download kept, it resumes.
  std::string label = msg::Button(c.Action, c.Phase);
  if (asking && c.CanInstallElsewhere) {
    label = "Installer ailleurs";
  } else if (asking) {
    label = c.Resumable ? "Supprimer" : "D\u00e9sinstaller";
  } else if (c.Err && c.Enabled) {
    label = "R\u00e9essayer";
  } else if (c.Resumable) {
    label = "Reprendre";
  }
  Widget button = kit_.button(action(c.ID), asking ? Kind::Danger : Kind::Primary, label, c.Enabled || asking, 220);
  if (wide) button = Kit::wide(button);
  // Under its button, right-aligned with it: an installed game at rest
  // offers "Désinstaller", a download kept "Supprimer", an action that may
  // stop before its progress shows "Annuler"; a card without any looks as
  // it always did.
  std::optional<Widget> link;
  if (c.CanUninstall) {
    link = kit_.link(cardLink(c.ID), asking ? "Annuler" : c.Resumable ? "Supprimer" : "D\u00e9sinstaller", true);
    // An installed game at rest also offers a check of every byte, on the
    // same line, to the left.
    if (c.CanCheck && !asking) {
      const float gapX = kit_.m().dp(16);
      Widget gap{[=](float) { return ImVec2(gapX, 0); }, [](ImVec2, ImVec2) {}};
      link = Kit::row({kit_.link(checkLink(c.ID), "V\u00e9rifier les fichiers", true), gap, *link});
    }
  } else if (c.CanInstallElsewhere) {
    link = kit_.link(cardLink(c.ID), asking ? "Annuler" : "Installer ailleurs", true);
  } else if (c.CanStop) {
    link = kit_.link(cardLink(c.ID), "Arr\u00eater", true);
  } else if (c.CanCancel && !block) {
    link = kit_.link(cancelLink(c.ID), "Annuler", true);
  }
  if (!link) return button;
  Widget space = kit_.space(8);
  Widget b = button, l = *link;
  return {[=](float maxW) {
            const ImVec2 bs = b.measure(maxW), ls = l.measure(maxW), sp = space.measure(maxW);
            return ImVec2(std::max(bs.x, ls.x), bs.y + sp.y + ls.y);
          },
          [=](ImVec2 at, ImVec2 size) {
            const ImVec2 bs = b.measure(size.x), ls = l.measure(size.x), sp = space.measure(size.x);
            b.draw(ImVec2(at.x + size.x - bs.x, at.y), bs);
            l.draw(ImVec2(at.x + size.x - ls.x, at.y + bs.y + sp.y), ls);
          }};
}

Widget View::progressBlock(const core::Card& c) {
  std::vector<Widget> rows;
  rows.push_back(kit_.progress(c.Fraction));
  rows.push_back(kit_.space(10));
  // The progress line, with "Annuler" at its right end while the action
  // may stop.
  Widget line = kit_.label(msg::CardProgress(c), 14, palette::muted);
  Widget stop = c.CanCancel ? kit_.link(cancelLink(c.ID), "Annuler", true) : kit_.space(0);
  const float gapX = kit_.m().dp(16);
  rows.push_back({[=](float maxW) {
                    const ImVec2 ss = stop.measure(maxW);
                    const ImVec2 ls = line.measure(std::max(0.0f, maxW - ss.x - gapX));
                    return ImVec2(maxW, std::max(ls.y, ss.y));
                  },
                  [=](ImVec2 at, ImVec2 size) {
                    const ImVec2 ss = stop.measure(size.x);
                    const ImVec2 ls = line.measure(std::max(0.0f, size.x - ss.x - gapX));
                    line.draw(at, ls);
                    stop.draw(ImVec2(at.x + size.x - ss.x, at.y), ss);
                  }});
  return Kit::stack(std::move(rows), true);
}

Widget View::card(const core::Card& c) {
  const bool block = c.Action == Action::Busy && (c.Phase == Phase::Installing || c.Phase == Phase::Verifying);
  Widget text = cardText(c);
  Widget button = cardButton(c, false);
  const float gap = kit_.m().dp(24);
  const float inset = kit_.m().dp(24);  // the surface's margin around the row
  // With a picture, the text wraps before it would take the picture's band
  // (a long error or question line would otherwise leave no room for it).
  const float minText = kit_.m().dp(280);
  const auto textWidth = [=, covered = !c.Cover.empty()](float w) {
    return covered ? std::min(w, std::max(minText, w * 0.45f)) : w;
  };
  Widget rowW{[=](float maxW) {
                const ImVec2 b = button.measure(maxW);
                const ImVec2 t = text.measure(textWidth(std::max(0.0f, maxW - gap - b.x)));
                return ImVec2(maxW, std::max(t.y, b.y));
              },
              [=, this, cover = c.Cover, copy = c.CoverCopy](ImVec2 at, ImVec2 size) {
                const ImVec2 b = button.measure(size.x);
                const float tw = textWidth(std::max(0.0f, size.x - gap - b.x));
                const ImVec2 t = text.measure(tw);
                // From the card's top edge to its bottom edge (or to the
                // progress block), between the text and the button. Its left
                // edge is where the text may reach on every card of the
                // list, not where this card's text ends, so that the
                // pictures line up.
                if (!cover.empty()) {
                  const float left = std::max(t.x, textWidth(std::max(0.0f, size.x - gap - kit_.m().dp(220))));
                  drawCover(cover, copy, ImVec2(at.x + left + gap, at.y - inset),
                            ImVec2(at.x + size.x - b.x - gap, at.y + size.y + (block ? 0 : inset)));
                }
                text.draw(ImVec2(at.x, at.y + std::floor((size.y - t.y) / 2)), ImVec2(tw, t.y));
                button.draw(ImVec2(at.x + size.x - b.x, at.y + std::floor((size.y - b.y) / 2)), b);
              }};
  std::vector<Widget> rows = {rowW};
  if (block) {
    rows.push_back(kit_.space(24));
    rows.push_back(progressBlock(c));
  }
  Widget content = Kit::stack(std::move(rows), true);
  return kit_.surface(content);
}

Widget View::tile(const core::Card& c) {
  const Metric& m = kit_.m();
  const bool block = c.Action == Action::Busy && (c.Phase == Phase::Installing || c.Phase == Phase::Verifying);
  Widget text = cardText(c);
  Widget button = cardButton(c, true);
  std::optional<Widget> progress;
  if (block) progress = progressBlock(c);
  const float pad = m.dp(20), radius = m.dp(16), gap = m.dp(16);
  // Every tile's picture has the same shape, whatever its text: 16:9 of the
  // tile's width.
  auto band = [](float w) { return std::round(w * 9 / 16); };
  auto inner = [=](float w) {
    const float iw = std::max(0.0f, w - 2 * pad);
    float h = text.measure(iw).y + gap + button.measure(iw).y;
    if (progress) h += gap + progress->measure(iw).y;
    return h;
  };
  return {[=](float maxW) { return ImVec2(maxW, band(maxW) + 2 * pad + inner(maxW)); },
          [=, this, cover = c.Cover, copy = c.CoverCopy](ImVec2 at, ImVec2 size) {
            ImDrawList* dl = ImGui::GetWindowDrawList();
            const ImVec2 end(at.x + size.x, at.y + size.y);
            dl->AddRectFilled(at, end, palette::panel, radius);
            const float bh = band(size.x);
            const ImVec2 b1(end.x, at.y + bh);
            if (cover.empty() || !drawPicture(cover, copy, at, b1, radius)) {
              dl->AddRectFilled(at, b1, palette::raised, radius, ImDrawFlags_RoundCornersTop);
            }
            const float iw = std::max(0.0f, size.x - 2 * pad);
            const ImVec2 ts = text.measure(iw);
            text.draw(ImVec2(at.x + pad, at.y + bh + pad), ImVec2(iw, ts.y));
            // The button and the progress at the bottom, so that a row's
            // buttons line up.
            float y = end.y - pad;
            if (progress) {
              const ImVec2 ps = progress->measure(iw);
              y -= ps.y;
              progress->draw(ImVec2(at.x + pad, y), ImVec2(iw, ps.y));
              y -= gap;
            }
            const ImVec2 bs = button.measure(iw);
            button.draw(ImVec2(at.x + pad, y - bs.y), ImVec2(iw, bs.y));
          }};
}

bool View::drawPicture(const std::string& path, uint64_t copy, ImVec2 min, ImVec2 max, float radius) const {
  const float w = max.x - min.x, h = max.y - min.y;
  if (pictures_ == nullptr || w <= 0 || h <= 0) return false;
  const auto tex = pictures_->Get(path, copy);
  if (!tex || tex->size.x <= 0 || tex->size.y <= 0) return false;
  const float band = w / h, pic = tex->size.x / tex->size.y;
  ImVec2 uv0(0, 0), uv1(1, 1);
  if (pic > band) {
    const float k = band / pic;
    uv0.x = (1 - k) / 2;
    uv1.x = 1 - uv0.x;
  } else {
    const float k = pic / band;
    uv0.y = (1 - k) / 2;
    uv1.y = 1 - uv0.y;
  }
  ImGui::GetWindowDrawList()->AddImageRounded(tex->id, min, max, uv0, uv1, IM_COL32_WHITE, radius,
                                              ImDrawFlags_RoundCornersTop);
  return true;
}

void View::drawCover(const std::string& path, uint64_t copy, ImVec2 min, ImVec2 max) const {
  const Metric& m = kit_.m();
  const float w = max.x - min.x, h = max.y - min.y;
  // A band narrower than this (a sliver cut out of the picture's middle,
  // the same on every card since the bands line up) shows too little of a
  // picture to tell it: the card stays as it is, and no texture is made
  // for it.
  if (pictures_ == nullptr || w < m.dp(180) || h < m.dp(24)) return;
  const auto tex = pictures_->Get(path, copy);
  if (!tex || tex->size.x <= 0 || tex->size.y <= 0) return;
  // Fills the band, cut to its proportions around the picture's centre.
  const float band = w / h, pic = tex->size.x / tex->size.y;
  ImVec2 uv0(0, 0), uv1(1, 1);
  if (pic > band) {
    const float k = band / pic;
    uv0.x = (1 - k) / 2;
    uv1.x = 1 - uv0.x;
  } else {
    const float k = pic / band;
    uv0.y = (1 - k) / 2;
    uv1.y = 1 - uv0.y;
  }
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddImage(tex->id, min, max, uv0, uv1);
  // Its ends melt into the panel, so that the text and the button stand
  // beside it rather than against an edge.
  const float fade = std::min(m.dp(48), w / 4);
  const ImU32 solid = palette::panel, clear = palette::panel & ~IM_COL32_A_MASK;
  dl->AddRectFilledMultiColor(min, ImVec2(min.x + fade, max.y), solid, clear, clear, solid);
  dl->AddRectFilledMultiColor(ImVec2(max.x - fade, min.y), max, clear, solid, solid, clear);
}

}  // namespace velmorine::ui
