// Everything the window keeps between frames, and the frame itself: input
// first (handle), then a fresh snapshot, then the screen it names. The
// frame and its input are in view.cpp; the status screens and the sign-in
// form in screens.cpp, the library's list in list.cpp, a game's card in
// card.cpp, the settings in settings_view.cpp, the fonts' missing glyphs in
// glyphs.cpp. What a card offers is the core's (core::Offer): the view only
// draws it.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <vector>
#include <unordered_map>
#include <memory>
#include <string>

#include <imgui.h>

#include "core/arrange.h"
#include "core/ops.h"
#include "core/state.h"
#include "ui/pictures.h"
#include "ui/theme.h"
#include "ui/widgets.h"

namespace velmorine::ui {

struct Logo {
  ImTextureID texture = nullptr;
  ImVec2 size{256, 256};
  std::string name = "Velmorine";  // the launcher's name, shown with the logo
};

class View {
 public:
  // Starts the core. close asks the window to close.
  View(Theme theme, Logo logo, std::unique_ptr<core::Ops> core, std::function<void()> close);

  // Draws one frame into the current ImGui frame, over the whole display.
  void frame();
  // A click or Enter was registered and waits for the next frame's handle.
  bool pending() const;

  core::Ops& core() { return *core_; }
  // For tests: the editors and click states the frame drew.
  Editor& email() { return email_; }
  Editor& password() { return password_; }
  Editor& confirm() { return confirm_; }
  Click& clicks(const std::string& name);
  Click& action(const std::string& id);
  // A card's link below its button ("Désinstaller", "Annuler" while asking)
  // and its progress line's "Annuler".
  Click& cardLink(const std::string& id);
  Click& cancelLink(const std::string& id);
  // A card's "Vérifier les fichiers", beside "Désinstaller".
  Click& checkLink(const std::string& id);
  // The settings view (over the library while open): its fields and each
  // folder's "Par défaut" button and "Retirer" link.
  bool settingsOpen() const { return settingsOpen_; }
  Editor& folderPath() { return folderPath_; }
  Editor& limit() { return limit_; }
  // The library's search field, and its sort and filter buttons
  // ("sort", "filter" in clicks).
  Editor& search() { return search_; }
  Click& folderDefault(const std::string& path);
  Click& folderRemove(const std::string& path);
  // "Annuler" of a folder row's question.
  Click& folderKeep(const std::string& path);
  // A folder listed by the browser, by name.
  Click& browseEntry(const std::string& name);
  const Kit& kit() const { return kit_; }

  // The characters the shown texts needed that the fonts lack, every one
  // asked for so far, once a new one came up; else nothing. The window bakes
  // them and hands the new fonts back with SetFonts.
  std::optional<std::vector<ImWchar>> TakeGlyphs();
  void SetFonts(const Fonts& fonts);
  // Where the games' pictures come from; without it cards have none.
  void SetPictures(std::unique_ptr<Pictures> pictures) { pictures_ = std::move(pictures); }
  Pictures* pictures() { return pictures_.get(); }

 private:
  // Notes the characters of text that the fonts lack.
  void needGlyphs(std::string_view text);
  void needGlyphs(const core::State& s);
  void enter(core::Screen s);
  void handle(const core::State& s);
  // Moves and presses the keyboard focus of buttons and links.
  void keys(core::Screen screen);
  // Takes a new snapshot when the core changed since the last one.
  void refresh();

  Widget checking();
  Widget updating(const core::State& s);
  Widget registered();
  Widget failed(const core::State& s);
  Widget signInForm(const core::State& s);
  void library(const core::State& s, ImVec2 at, ImVec2 size);
  // The library's and the settings' header; nav is the link between them.
  Widget header(const std::string& email, bool signOutEnabled, Click& nav, const std::string& navText);
  void settings(const core::State& s, ImVec2 at, ImVec2 size);
  Widget folderRow(const core::Folder& f, bool enabled);
  // A field with its button on its right, level with its box.
  Widget fieldWithButton(Widget field, Widget button) const;
  Widget card(const core::Card& c);
  // Where each card of the snapshot starts and how tall it is. Done again
  // only for a new snapshot or width, and then a card is measured again only
  // when what shapes it differs from the card measured at its place before,
  // so that a long library costs no more than the cards on screen.
  // In a grid of columns, cards are tiles.
  void layoutList(float width, float gap, int columns);
  // The search field with the sort and filter buttons.
  Widget toolbar();
  // A card as a tile of the grid: its picture over its text, its button at
  // the bottom.
  Widget tile(const core::Card& c);
  // A card's button with the link under it, right-aligned (or as wide as
  // given, when wide).
  Widget cardButton(const core::Card& c, bool wide);
  // The progress bar and line of a card whose files are changing.
  Widget progressBlock(const core::Card& c);
  Widget cardText(const core::Card& c);
  // The game's picture in the band between a card's text and its button,
  // when the band is wide enough and the picture is ready.
  void drawCover(const std::string& path, uint64_t copy, ImVec2 min, ImVec2 max) const;
  // The picture alone, cut to the band around its centre, its top corners
  // rounded by radius; false while it is not ready.
  bool drawPicture(const std::string& path, uint64_t copy, ImVec2 min, ImVec2 max, float radius) const;

  Theme th_;
  Kit kit_;
  Logo logo_;
  std::unique_ptr<core::Ops> core_;
  std::function<void()> close_;
  std::unique_ptr<Pictures> pictures_;
  Editor email_;
  Editor password_;
  // A new account: the form asks for the password twice.
  Editor confirm_;
  bool registering_ = false;
  bool focusConfirm_ = false;
  Click haveAccount_;
  Click signIn_, register_, back_, retry_, quit_, signOut_;
  Click openSettings_, closeSettings_, addFolder_, applyLimit_;
  bool settingsOpen_ = false;
  Editor folderPath_, limit_;
  struct FolderClicks {
    Click def, remove, keep;
  };
  // The folder whose row asks whether to remove it (games lie there).
  std::string removing_;
  Click createFolder_;
  // The folder browser under the field: open or not, its buttons, and a
  // click state per folder listed (by name, for the listing shown).
  bool browsing_ = false;
  Click browse_, browseUp_, browseChoose_, browseClose_;
  std::string browseShown_;
  std::unordered_map<std::string, std::unique_ptr<Click>> browseClicks_;
  std::vector<std::pair<std::string, Click*>> drawnBrowse_;
  Widget browser(const core::Listing& l);
  // The desktop's chooser: each answer is taken once (by its round), and a
  // close asked for once.
  uint64_t pickTaken_ = 0, pickClosed_ = 0;
  void takePick(const core::Pick& p);
  void closePicker(const core::Pick& p);
  FolderClicks& folderClicksOf(const std::string& path);
  std::unordered_map<std::string, std::unique_ptr<FolderClicks>> folderClicks_;
  std::vector<std::pair<std::string, FolderClicks*>> drawnFolders_;
  // Which part of the settings the player changed last: its refusal shows
  // under it. A folder asked for leaves its field once it is listed.
  // Pick: the chooser's answer was refused.
  enum class Asked { None, Folder, Limit, Pick } asked_ = Asked::None;
  bool folderAsked_ = false;
  // A card's click states: its button, the link below it, the cancel link.
  struct CardClicks {
    Click act, link, cancel, check;
  };
  CardClicks& clicksOf(const std::string& id);
  std::unordered_map<std::string, std::unique_ptr<CardClicks>> actions_;
  // The cards drawn in the last frame: only they can hold a click.
  std::vector<std::pair<std::string, CardClicks*>> drawn_;
  // The cards asking whether to uninstall, or to remove what a download kept.
  std::set<std::string> confirming_;
  // The card the list keeps in view: one whose action the player started or
  // which grew (until the player scrolls), or the one the keyboard focus
  // moved into (once).
  struct Reveal {
    std::string id;
    bool once = false;
  };
  std::optional<Reveal> reveal_;
  // The list's scroll its cards were last drawn at, in which frame, and
  // whether the player moved its bar then.
  float drawnScroll_ = 0;
  int listFrame_ = -1;
  bool barMoved_ = false;
  bool focusMoved_ = false;
  std::shared_ptr<const core::State> snap_;
  uint64_t snapAt_ = 0;
  // The library's search, sort and filter.
  Editor search_;
  core::Sort sort_ = core::Sort::Name;
  core::Filter filter_ = core::Filter::All;
  Click sortClick_, filterClick_;
  bool focusSearch_ = false;
  struct List {
    std::shared_ptr<const core::State> from;  // the snapshot laid out
    std::string query;
    core::Sort sort = core::Sort::Name;
    core::Filter filter = core::Filter::All;
    float width = -1, gap = -1, cardW = 0;
    int columns = 1;
    // The positions in the snapshot's games of the cards shown, in order,
    // and where each is drawn; natural is each card's own height, heights
    // its row's.
    std::vector<size_t> order;
    std::vector<float> tops, lefts, heights, natural;
    float height = 0;
  } list_;
  int shown_ = -1;
  bool focusEmail_ = false;
  bool focusPassword_ = false;
  // The form was waiting for the service in the last frame.
  bool submitting_ = false;
  std::set<ImWchar> glyphs_;  // asked for once each, found or not
  bool newGlyphs_ = false;
  const core::State* scanned_ = nullptr;  // the snapshot whose texts were looked at
};

}  // namespace velmorine::ui
