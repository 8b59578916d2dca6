// The status screens, the sign-in form and the header the library and
// the settings share.
#include "ui/view.h"

#include <algorithm>
#include <cmath>

#include "msg/msg.h"

namespace velmorine::ui {

// A fixed column 420 dp wide holding the logo, the name and a muted line. It reads no state, so it
// looks the same on every frame.
Widget View::checking() {
  const Metric& m = kit_.m();
  return Kit::column(m.dp(420), {kit_.logo(logo_.texture, logo_.size, 72), kit_.space(20), kit_.title(logo_.name, 28),
                                 kit_.space(10), kit_.centered("Recherche de mises \u00e0 jour\u2026", 16, palette::muted)});
}

// Rebuilt from s on every frame, so the bar follows s.Update.Fraction() and the line below it
// shows msg::Progress(s.Update). The version string is shown exactly as s.UpdateVersion gives it.
Widget View::updating(const core::State& s) {
  const Metric& m = kit_.m();
  return Kit::column(m.dp(420), {kit_.logo(logo_.texture, logo_.size, 72), kit_.space(20),
                                 kit_.title("Mise \u00e0 jour du launcher", 28), kit_.space(10),
                                 kit_.centered("Installation de la version " + s.UpdateVersion, 16, palette::muted),
                                 kit_.space(28), kit_.progress(s.Update.Fraction()), kit_.space(12),
                                 kit_.centered(msg::Progress(s.Update), 14, palette::muted)});
}

// Its only control is back_, which is always enabled, on a primary button 200 dp wide.
Widget View::registered() {
  const Metric& m = kit_.m();
  return Kit::column(m.dp(440), {kit_.logo(logo_.texture, logo_.size, 64), kit_.space(20), kit_.title("Bienvenue", 28),
                                 kit_.space(12),
                                 kit_.centered("Compte cr\u00e9\u00e9. Il sera activ\u00e9 par l'administrateur.", 16, palette::muted),
                                 kit_.space(32), kit_.button(back_, Kind::Primary, "Retour", true, 200)});
}

// The text comes from msg::Error(s.Err). The two 160 dp buttons sit side by side in a row, with
// retry_ first.
Widget View::failed(const core::State& s) {
  const Metric& m = kit_.m();
  return Kit::column(m.dp(520), {kit_.title("Impossible de continuer", 28), kit_.space(16),
                                 kit_.centered(msg::Error(s.Err), 16, palette::muted), kit_.space(32),
                                 Kit::row({kit_.button(retry_, Kind::Primary, "R\u00e9essayer", true, 160), kit_.space(12),
                                           kit_.button(quit_, Kind::Secondary, "Quitter", true, 160)})});
}

// While s.Submitting, every field and button is disabled, so nothing can be edited or pressed
// until the request ends. registering_ chooses between the sign-in layout and the account-creation
// layout of the same column.
Widget View::signInForm(const core::State& s) {
  const Metric& m = kit_.m();
  const bool enabled = !s.Submitting;
  std::vector<Widget> rows = {
      kit_.logo(logo_.texture, logo_.size, 64),
      kit_.space(16),
      kit_.title(logo_.name, 28),
      kit_.space(8),
      kit_.centered(registering_ ? "Cr\u00e9ez votre compte : il sera activ\u00e9 par l'administrateur."
                                 : "Connectez-vous pour acc\u00e9der \u00e0 vos jeux.",
                    16, palette::muted),
      kit_.space(32),
      kit_.field("Adresse e-mail", email_, enabled, focusEmail_),
      kit_.space(16),
      kit_.field(registering_ ? "Mot de passe (4 caract\u00e8res au moins)" : "Mot de passe", password_, enabled,
                 focusPassword_),
      // The notice's line keeps its place when there is none, so that the
      // form does not jump when one comes or goes.
      kit_.space(16),
      kit_.centered(msg::Error(s.Notice), 14, palette::errorText),
  };
  // At this point end() - 2 is the spacer before the notice line, so the confirmation field lands
  // just after the password field and the notice stays last. This must run before the push_backs
  // below, or the offset would point somewhere else.
  if (registering_) {
    rows.insert(rows.end() - 2, {kit_.space(16), kit_.field("Confirmer le mot de passe", confirm_, enabled, focusConfirm_)});
  }
  rows.push_back(kit_.space(28));
  // In both layouts the primary action comes first, and Kit::wide stretches both buttons to the
  // column's width. register_ is the primary button while registering and the secondary one
  // otherwise.
  if (registering_) {
    rows.push_back(Kit::wide(
        kit_.button(register_, Kind::Primary, s.Submitting ? "Cr\u00e9ation\u2026" : "Cr\u00e9er le compte", enabled, 0)));
    rows.push_back(kit_.space(12));
    rows.push_back(Kit::wide(kit_.button(haveAccount_, Kind::Secondary, "J'ai d\u00e9j\u00e0 un compte", enabled, 0)));
  } else {
    rows.push_back(
        Kit::wide(kit_.button(signIn_, Kind::Primary, s.Submitting ? "Connexion\u2026" : "Se connecter", enabled, 0)));
    rows.push_back(kit_.space(12));
    rows.push_back(Kit::wide(kit_.button(register_, Kind::Secondary, "Cr\u00e9er un compte", enabled, 0)));
  }
  return Kit::column(m.dp(380), std::move(rows));
}

// The left block holds the logo and the name. The right block holds the address, the nav link and
// the sign-out link, and is pushed to the right edge.
Widget View::header(const std::string& email, bool signOutEnabled, Click& nav, const std::string& navText) {
  Widget left = Kit::row({kit_.logo(logo_.texture, logo_.size, 32), kit_.space(12), kit_.title(logo_.name, 22)});
  Widget address = kit_.line(email, 14, palette::muted);
  Widget toNav = kit_.link(nav, navText, true);
  Widget link = kit_.link(signOut_, "Se d\u00e9connecter", signOutEnabled);
  const Widget spacer = kit_.space(16);
  const float space = kit_.m().dp(16), gap = kit_.m().dp(24);
  // A long address gives way: it is cut with "…" before it reaches the title.
  auto right = [=](float maxW, float leftW) {
    const float linkW = link.measure(maxW).x + toNav.measure(maxW).x;
    const float room = std::max(0.0f, maxW - leftW - gap - 2 * space - linkW);
    // The address keeps its own draw, but its measure always uses room instead of the width the
    // row offers, which is what cuts it short.
    return Kit::row({Widget{[=](float) { return address.measure(room); }, address.draw}, spacer, toNav, spacer, link});
  };
  // The width is always the whole maxW and the height is that of the taller block. The right row
  // is rebuilt from the left block's width on each measure and each draw, because its room depends
  // on that width.
  return {[=](float maxW) {
            const float lh = left.measure(maxW).y;
            return ImVec2(maxW, std::max(lh, right(maxW, left.measure(maxW).x).measure(maxW).y));
          },
          [=](ImVec2 at, ImVec2 size) {
            const ImVec2 l = left.measure(size.x);
            const Widget rw = right(size.x, l.x);
            const ImVec2 r = rw.measure(size.x);
            // Each block is centred vertically in the header, floored to whole pixels. The right
            // block ends flush with the right edge.
            left.draw(ImVec2(at.x, at.y + std::floor((size.y - l.y) / 2)), l);
            rw.draw(ImVec2(at.x + size.x - r.x, at.y + std::floor((size.y - r.y) / 2)), r);
          }};
}

}  // namespace velmorine::ui
