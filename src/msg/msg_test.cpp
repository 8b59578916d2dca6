#include "msg/msg.h"

#include <gtest/gtest.h>

#include "api/client.h"
#include "core/core.h"
#include "fetch/client.h"
#include "install/installer.h"
#include "manifest/manifest.h"
#include "selfupdate/errors.h"
#include "trust/trust.h"

namespace velmorine::msg {
namespace {

using namespace std::chrono_literals;

TEST(Size, Steps) {
  struct Case {
    int64_t n;
    std::string want;
  } cases[] = {{0, "0 o"},
               {1023, "1023 o"},
               {-5, "-5 o"},
               {1024, "1,0 Ko"},
               {1536, "1,5 Ko"},
               {1048575, "1024,0 Ko"},
               {1048576, "1,0 Mo"},
               {1610612736, "1,5 Go"},
               {int64_t{1} << 40, "1,0 To"},
               {int64_t{1} << 50, "1024,0 To"}};
  for (const auto& c : cases) EXPECT_EQ(Size(c.n), c.want) << c.n;
}

TEST(Remaining, Steps) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  } cases[] = {{0s, "moins d'une minute"},
               {-5s, "moins d'une minute"},
               {59900ms, "moins d'une minute"},
               {60s, "1 min restante"},
               {61s, "2 min restantes"},
               {59min + 30s, "1 h 00 min restantes"},
               {60min, "1 h 00 min restantes"},
               {2h + 5min, "2 h 05 min restantes"},
               {119min + 1s, "2 h 00 min restantes"}};
  for (const auto& c : cases) EXPECT_EQ(Remaining(c.d), c.want) << c.d.count();
}

TEST(Progress, Lines) {
  EXPECT_EQ(Progress({1024, 2048, 0, 0ns}), "1,0 Ko / 2,0 Ko");
  EXPECT_EQ(Progress({0, 10, 0.9, 0ns}), "0 o / 10 o \u00b7 0 o/s");
  EXPECT_EQ(Progress({1048576, 10485760, 1048576, 9s}), "1,0 Mo / 10,0 Mo \u00b7 1,0 Mo/s \u00b7 moins d'une minute");
  EXPECT_EQ(Progress({0, 10, std::nan(""), 0ns}), "0 o / 10 o");
  core::Card c;
  c.Phase = core::Phase::Installing;
  c.Progress = {1, 2, 0, 0ns};
  EXPECT_EQ(CardProgress(c), "T\u00e9l\u00e9chargement \u00b7 1 o / 2 o");
  c.Phase = core::Phase::Verifying;
  EXPECT_EQ(CardProgress(c), "V\u00e9rification des fichiers \u00b7 1 o / 2 o");
  // A check that fetches as it goes shows the speed, but foretells no time.
  c.Progress = {1, 2000, 1000, 120s};
  EXPECT_EQ(CardProgress(c), "V\u00e9rification des fichiers \u00b7 1 o / 2,0 Ko \u00b7 1000 o/s");
  c.Phase = core::Phase::Installing;
  EXPECT_EQ(CardProgress(c), "T\u00e9l\u00e9chargement \u00b7 1 o / 2,0 Ko \u00b7 1000 o/s \u00b7 2 min restantes");
  // A transfer that waits to go on after a network failure says so.
  c.Progress.Retrying = 1;
  EXPECT_EQ(CardProgress(c), "Connexion interrompue, nouvel essai\u2026 \u00b7 1 o / 2,0 Ko");
}

TEST(Button, Labels) {
  using core::Action;
  using core::Phase;
  EXPECT_EQ(Button(Action::Install, Phase::Idle), "Installer");
  EXPECT_EQ(Button(Action::Update, Phase::Idle), "Mettre \u00e0 jour");
  EXPECT_EQ(Button(Action::Play, Phase::Idle), "Jouer");
  EXPECT_EQ(Button(Action::Repair, Phase::Idle), "R\u00e9parer");
  EXPECT_EQ(Button(Action::Running, Phase::Idle), "En jeu");
  EXPECT_EQ(Button(Action::Unavailable, Phase::Idle), "Indisponible sur ce syst\u00e8me");
  EXPECT_EQ(Button(Action::Busy, Phase::Installing), "Installation\u2026");
  EXPECT_EQ(Button(Action::Busy, Phase::Verifying), "V\u00e9rification\u2026");
  EXPECT_EQ(Button(Action::Busy, Phase::Launching), "Lancement\u2026");
  EXPECT_EQ(Button(Action::Busy, Phase::Preparing), "Pr\u00e9paration\u2026");
  EXPECT_EQ(Button(Action::Busy, Phase::Idle), "Pr\u00e9paration\u2026");
}

TEST(Versions, Lines) {
  auto card = [](std::string installed, std::string available, core::Action a) {
    core::Card c;
    c.Installed = std::move(installed);
    c.Available = std::move(available);
    c.Action = a;
    return c;
  };
  EXPECT_EQ(Versions(card("1.2.0", "1.2.0", core::Action::Play)), "Version 1.2.0 install\u00e9e");
  EXPECT_EQ(Versions(card("", "1.2.0", core::Action::Install)), "Version 1.2.0 disponible");
  EXPECT_EQ(Versions(card("1.0.0", "1.2.0", core::Action::Update)), "Version 1.0.0 install\u00e9e \u00b7 1.2.0 disponible");
  EXPECT_EQ(Versions(card("1.2.0", "1.2.0", core::Action::Repair)),
            "Version 1.2.0 install\u00e9e \u00b7 fichiers modifi\u00e9s ou endommag\u00e9s");
}

TEST(Kept, Line) {
  EXPECT_EQ(Kept(203423744, 314572800), "194,0 Mo sur 300,0 Mo t\u00e9l\u00e9charg\u00e9s");
  EXPECT_EQ(Kept(512, 2048), "512 o sur 2,0 Ko t\u00e9l\u00e9charg\u00e9s");
}

TEST(Limit, Texts) {
  struct Case {
    int64_t bytes;
    const char* shown;
    const char* input;
  } cases[] = {{0, "aucune", ""}, {20 << 20, "20 Mo/s", "20"}, {5 << 19, "2,5 Mo/s", "2,5"},
               {10486, "0,01 Mo/s", "0,01"}, {(1 << 20) + 1, "1 Mo/s", "1"}};
  for (const Case& c : cases) {
    EXPECT_EQ(Limit(c.bytes), c.shown) << c.bytes;
    EXPECT_EQ(LimitInput(c.bytes), c.input) << c.bytes;
    // What the field shows reads back as (nearly) the same cap.
    EXPECT_NEAR(static_cast<double>(core::ParseLimit(LimitInput(c.bytes)).value()), static_cast<double>(c.bytes),
                0.005 * 1048576) << c.bytes;
  }
}

TEST(FolderStatus, Lines) {
  EXPECT_EQ(FolderStatus({"/a", true, true, true, 157286400}), "Par d\u00e9faut \u00b7 150,0 Mo libres");
  EXPECT_EQ(FolderStatus({"/a", false, false, true, -1}), "Espace libre inconnu");
  EXPECT_EQ(FolderStatus({"/a", true, false, false, -1}), "Par d\u00e9faut \u00b7 Introuvable : branchez le disque qui le contient");
}

TEST(Error, Rows) {
  auto apiErr = [](int status, std::string code, std::string message) {
    return std::make_shared<api::Error>(status, std::move(code), std::move(message));
  };
  auto net = [](bool timeout, Err cause = nullptr) {
    return std::make_shared<fetch::NetError>("Get \"https://x/\": reason", timeout ? 28 : 7, timeout, cause);
  };
  struct Case {
    Err err;
    std::string want;
  } cases[] = {
      {nullptr, ""},
      {apiErr(401, "unauthorized", "Session termin\u00e9e"), "Session termin\u00e9e"},
      {core::ErrMissingCredentials, "Saisissez votre adresse e-mail et votre mot de passe."},
      {apiErr(401, "unauthorized", ""), "Votre session a expir\u00e9. Reconnectez-vous."},
      {apiErr(426, "", ""), "Cette version du launcher n'est plus accept\u00e9e. R\u00e9essayez pour la mettre \u00e0 jour."},
      {apiErr(503, "", ""), "Le serveur a r\u00e9pondu par une erreur (HTTP 503). R\u00e9essayez dans un instant."},
      {apiErr(403, "pending", ""), "Le serveur a r\u00e9pondu par une erreur (HTTP 403). R\u00e9essayez dans un instant."},
      {Prefix("games.json", trust::ErrBadSignature),
       "Les informations re\u00e7ues du serveur ne sont pas authentiques. Par s\u00e9curit\u00e9, rien ne sera install\u00e9 ni lanc\u00e9."},
      {Wrap(manifest::ErrInvalid, "invalid manifest: x"),
       "Les informations re\u00e7ues du serveur sont invalides. Par s\u00e9curit\u00e9, rien ne sera install\u00e9 ni lanc\u00e9."},
      {fetch::ErrStalled,
       "Le t\u00e9l\u00e9chargement ne progresse plus. V\u00e9rifiez votre connexion puis r\u00e9essayez : il reprendra o\u00f9 il s'est arr\u00eat\u00e9."},
      {Prefix("fetch: transfer interrupted", net(false)),  // text only; kind below
       "Impossible de joindre le serveur. V\u00e9rifiez votre connexion internet."},
      {Wrap(fetch::ErrInterrupted, "fetch: transfer interrupted: x"),
       "Le t\u00e9l\u00e9chargement a \u00e9t\u00e9 interrompu. V\u00e9rifiez votre connexion puis r\u00e9essayez : il reprendra o\u00f9 il s'est arr\u00eat\u00e9."},
      {Wrap(fetch::ErrCorrupt, "fetch: corrupt download: x"), "Un fichier t\u00e9l\u00e9charg\u00e9 est endommag\u00e9. R\u00e9essayez."},
      {net(false, fetch::ErrRedirect),
       "Le serveur a redirig\u00e9 vers un autre site. Par s\u00e9curit\u00e9, le t\u00e9l\u00e9chargement est refus\u00e9."},
      {std::make_shared<fetch::StatusError>("https://x/a", 404),
       "Un fichier attendu est introuvable sur le serveur. R\u00e9essayez dans quelques minutes."},
      {std::make_shared<fetch::StatusError>("https://x/a", 500),
       "Le serveur de t\u00e9l\u00e9chargement a r\u00e9pondu par une erreur (HTTP 500). R\u00e9essayez dans un instant."},
      {std::make_shared<install::DiskSpaceError>(171966464, 157286400),
       "Espace disque insuffisant : il faut 164,0 Mo, mais seulement 150,0 Mo sont libres."},
      {install::ErrNotAvailable, "Ce jeu n'est pas disponible sur ce syst\u00e8me."},
      {core::ErrGameRemoved, "Ce jeu n'est plus propos\u00e9."},
      {Wrap(core::ErrFolderMissing, "core: game folder does not exist: \"/mnt/x\""),
       "Ce dossier est introuvable. V\u00e9rifiez le chemin, ou branchez le disque qui le contient."},
      {Wrap(core::ErrDefaultFolderMissing, "core: default game folder does not exist: \"/mnt/x\""),
       "Le dossier de jeux par d\u00e9faut est introuvable. Branchez le disque qui le contient, ou choisissez un "
       "autre dossier dans les r\u00e9glages."},
      {Wrap(store::ErrFolderGone, "store: game folder is not there: \"/mnt/x\""),
       "Le dossier de ce jeu est introuvable. Branchez le disque qui le contient, puis r\u00e9essayez."},
      {core::ErrFolderNotAbsolute, "Saisissez le chemin complet du dossier, qui commence par /."},
      {core::ErrFolderNotWritable,
       "Impossible d'\u00e9crire dans ce dossier. Choisissez un dossier o\u00f9 vous pouvez cr\u00e9er des fichiers."},
      {core::ErrFolderListed, "Ce dossier est d\u00e9j\u00e0 dans la liste."},
      {core::ErrFolderNested,
       "Ce dossier se trouve dans un dossier de jeux de la liste, ou en contient un. Choisissez-en un autre."},
      {core::ErrBadLimit,
       "Saisissez une limite en Mo/s, par exemple 20 ou 2,5, ou laissez le champ vide pour ne pas limiter."},
      {selfupdate::ErrNoBuild, "Aucune version du launcher n'est publi\u00e9e pour ce syst\u00e8me."},
      {selfupdate::ErrInvalidArchive, "La mise \u00e0 jour du launcher est invalide. R\u00e9essayez plus tard."},
      {selfupdate::ErrNotThatVersion, "La mise \u00e0 jour du launcher ne porte pas la version annonc\u00e9e. R\u00e9essayez plus tard."},
      {net(false, ErrDeadlineExceeded), "Le serveur ne r\u00e9pond pas. V\u00e9rifiez votre connexion puis r\u00e9essayez."},
      {net(true), "Le serveur ne r\u00e9pond pas. V\u00e9rifiez votre connexion puis r\u00e9essayez."},
      {net(false), "Impossible de joindre le serveur. V\u00e9rifiez votre connexion internet."},
      {NewError("open /x: permission denied"), "Une erreur inattendue est survenue.\nopen /x: permission denied"},
  };
  for (const auto& c : cases) EXPECT_EQ(Error(c.err), c.want) << Text(c.err);
}

TEST(Error, RealClientErrors) {
  // A connection refused by the real HTTP client reads as "cannot reach".
  fetch::Client c = fetch::New("1.1.0");
  auto r = c.Bytes(Context::Background(), boost::urls::url("http://127.0.0.1:1/x"), 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(Error(r.error()), "Impossible de joindre le serveur. V\u00e9rifiez votre connexion internet.");
}

}  // namespace
}  // namespace velmorine::msg
