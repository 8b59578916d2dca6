/*
 * Checks each formatter of msg against exact French strings, mostly through tables of cases run in
 * a loop, so a failing row prints its input. The cases pin the boundaries the code chooses at:
 * unit steps in Size, the minute and hour thresholds in Remaining, the parts each progress line
 * drops, the order of Error's checks through wrapped errors, and the local-day arithmetic of
 * Played under a fixed time zone. Two tests build real failures, a write to /dev/full and an HTTP
 * request to a closed local port, so Error is also checked against what the file and network
 * layers return.
 */
#include "msg/msg.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "api/client.h"
#include "base/fs.h"
#include "core/core.h"
#include "fetch/client.h"
#include "install/installer.h"
#include "portal/chooser.h"
#include "manifest/manifest.h"
#include "selfupdate/errors.h"
#include "trust/trust.h"

namespace velmorine::msg {
namespace {

using namespace std::chrono_literals;

// Each row pins one edge. Zero and negatives stay in bytes, and 1023 is the last whole-byte value.
// 1048575 rounds to 1024,0 Ko without moving to Mo, and 2^50 stays in To, the largest unit.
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

// 59.9 s is still under a minute. 61 s rounds up to 2 min, and 59 min 30 s rounds up to 60 and so
// takes the hours form. 119 min 1 s rounds up to 120, "2 h 00".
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

// The braces fill Done, Total, Speed and ETA in that order; zero speed and zero ETA leave only the
// sizes.
TEST(Progress, Lines) {
  EXPECT_EQ(Progress({1024, 2048, 0, 0ns}), "1,0 Ko / 2,0 Ko");
  // A speed of 0.9 is positive, so it is shown, truncated to "0 o/s".
  EXPECT_EQ(Progress({0, 10, 0.9, 0ns}), "0 o / 10 o \u00b7 0 o/s");
  // An ETA of 9 s is under a minute, so it gets the phrase rather than a count.
  EXPECT_EQ(Progress({1048576, 10485760, 1048576, 9s}), "1,0 Mo / 10,0 Mo \u00b7 1,0 Mo/s \u00b7 moins d'une minute");
  // A NaN speed fails the positive test and adds nothing.
  EXPECT_EQ(Progress({0, 10, std::nan(""), 0ns}), "0 o / 10 o");
}

TEST(CardProgress, Lines) {
  // Sets only the phase, fraction, bytes left and meter; every other field stays as a
  // default-constructed Card has it.
  auto card = [](core::Phase phase, float fraction, int64_t left, fetch::Progress p) {
    core::Card c;
    c.Phase = phase;
    c.Fraction = fraction;
    c.Left = left;
    c.Progress = p;
    return c;
  };
  using core::Phase;
  // In the rows, 0.426 floors to 42 % and 562176 bytes left print as 549,0 Ko. 0.999 floors to 99
  // %, so 100 % waits for the end. A download with 0 left adds no amount, even though its meter
  // holds bytes.
  struct Case {
    core::Card card;
    std::string want;
  } cases[] = {
      // Before the phase's meter reports.
      {card(Phase::Installing, 0, 0, {}), "T\u00e9l\u00e9chargement \u00b7 0 %"},
      {card(Phase::Installing, 0.426f, 562176, {100, 562276, 0, 0ns}),
       "T\u00e9l\u00e9chargement \u00b7 42 % \u00b7 549,0 Ko \u00e0 t\u00e9l\u00e9charger"},
      {card(Phase::Installing, 0.999f, 1, {1, 2000, 1000, 120s}),
       "T\u00e9l\u00e9chargement \u00b7 99 % \u00b7 1 o \u00e0 t\u00e9l\u00e9charger \u00b7 1000 o/s \u00b7 2 min "
       "restantes"},
      {card(Phase::Verifying, 1, 0, {10, 10, 0, 0ns}), "V\u00e9rification des fichiers \u00b7 100 %"},
      {card(Phase::Installing, 0.33f, 0, {500, 500, 0, 0ns}), "T\u00e9l\u00e9chargement \u00b7 33 %"},
      // A check that fetches as it goes shows the speed, but foretells no time.
      {card(Phase::Verifying, 0.5f, 1999, {1, 2000, 1000, 120s}),
       "V\u00e9rification des fichiers \u00b7 50 % \u00b7 2,0 Ko \u00e0 v\u00e9rifier \u00b7 1000 o/s"},
      // A "Jouer" that found a new version says it updates first.
      {[&] {
         // UpdatesFirst changes only the label; the percent and the amount stay.
         core::Card c = card(Phase::Installing, 0.5f, 1, {1, 2, 0, 0ns});
         c.UpdatesFirst = true;
         return c;
       }(),
       "Mise \u00e0 jour avant de jouer \u00b7 50 % \u00b7 1 o \u00e0 t\u00e9l\u00e9charger"},
      // A transfer that waits to go on after a network failure says so.
      {[&] {
         core::Card c = card(Phase::Installing, 0.5f, 1000, {1, 2000, 1000, 120s});
         // Any positive Retrying count switches to the retry label and drops the speed and ETA,
         // while the bytes left remain.
         c.Progress.Retrying = 1;
         return c;
       }(),
       "Connexion interrompue, nouvel essai\u2026 \u00b7 50 % \u00b7 1000 o \u00e0 t\u00e9l\u00e9charger"},
      // Files built from their old copies: the bytes to build, without the
      // speed and time of the few fetched meanwhile, even before playing.
      {[&] {
         // 3 << 20 bytes left print as 3,0 Mo. The meter carries a speed and an ETA, yet neither
         // appears because the card is building.
         core::Card c = card(Phase::Installing, 0.612f, 3 << 20, {1, 2000, 1000, 120s, 0, 1 << 20, 4 << 20});
         c.Building = true;
         // UpdatesFirst is set too, and the rebuild label still wins because it is checked
         // earlier.
         c.UpdatesFirst = true;
         return c;
       }(),
       "Reconstruction des fichiers \u00b7 61 % \u00b7 3,0 Mo \u00e0 reconstruire"},
  };
  for (const Case& c : cases) EXPECT_EQ(CardProgress(c.card), c.want);
}

TEST(Button, Labels) {
  using core::Action;
  using core::Phase;
  EXPECT_EQ(Button(Action::Install, Phase::Idle), "Installer");
  EXPECT_EQ(Button(Action::Update, Phase::Idle), "Mettre \u00e0 jour");
  EXPECT_EQ(Button(Action::Play, Phase::Idle), "Jouer");
  EXPECT_EQ(Button(Action::Absent, Phase::Idle), "Jouer");
  EXPECT_EQ(Button(Action::Repair, Phase::Idle), "R\u00e9parer");
  EXPECT_EQ(Button(Action::Running, Phase::Idle), "En jeu");
  EXPECT_EQ(Button(Action::NeedsConnection, Phase::Idle), "Connexion requise");
  EXPECT_EQ(Button(Action::Unavailable, Phase::Idle), "Indisponible sur ce syst\u00e8me");
  // Busy has no label of its own, so these rows test the phase fallback; Idle, like Preparing,
  // reads "Préparation…".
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
  core::Card update = card("1.0.0", "1.2.0", core::Action::Update);
  // 562176 bytes print as 549,0 Ko in the update line.
  update.UpdateSize = 562176;
  EXPECT_EQ(Versions(update), "Mise \u00e0 jour disponible (1.2.0) \u00b7 549,0 Ko");
  // Installed stays empty here, but the Absent check comes before any test of Installed, so the
  // folder is named anyway.
  core::Card away = card("", "1.2.0", core::Action::Absent);
  away.AbsentFolder = "/mnt/jeux";
  EXPECT_EQ(Versions(away), "Install\u00e9 sur un disque absent (/mnt/jeux)");
  EXPECT_EQ(Versions(card("1.2.0", "1.2.0", core::Action::Repair)),
            "Version 1.2.0 install\u00e9e \u00b7 fichiers modifi\u00e9s ou endommag\u00e9s");
}

TEST(Played, Lines) {
  // Fixes the zone so local days are Paris days; tzset makes localtime_r pick up the new TZ.
  setenv("TZ", "Europe/Paris", 1);
  tzset();
  // Tuesday 2027-01-19, 10:00 in Paris.
  const Time now = Time(std::chrono::sys_days(std::chrono::year(2027) / 1 / 19)) + 9h;
  auto card = [](std::chrono::nanoseconds played, Time last) {
    core::Card c;
    c.Played = played;
    c.LastPlayed = last;
    return c;
  };
  // Here now - 24h falls on the 18th, "hier", and 3 × 24 h back is the 16th, "il y a 3 jours". 1
  // January is 18 days back, so it is shown as a date with "1er" and no year. 14 August 2026 falls
  // in another year, so the year is added, and 61 min reads "1 h 01".
  struct Case {
    core::Card card;
    std::string want;
  } cases[] = {
      {card(0ns, Time{}), ""},
      {card(3h + 12min + 40s, now - 24h), "Jou\u00e9 3 h 12 \u00b7 hier"},
      // 23:30 the day before in UTC, but 00:30 the same day in Paris.
      {card(2h + 5min, now - 9h - 30min), "Jou\u00e9 2 h 05 \u00b7 aujourd'hui"},
      {card(12min, now - 8h), "Jou\u00e9 12 min \u00b7 aujourd'hui"},
      {card(30s, now - 3 * 24h), "Jou\u00e9 moins d'une minute \u00b7 il y a 3 jours"},
      {card(40min, Time(std::chrono::sys_days(std::chrono::year(2027) / 1 / 1)) + 12h), "Jou\u00e9 40 min \u00b7 le 1er janvier"},
      {card(61min, Time(std::chrono::sys_days(std::chrono::year(2026) / 8 / 14)) + 12h),
       "Jou\u00e9 1 h 01 \u00b7 le 14 ao\u00fbt 2026"},
  };
  for (const Case& c : cases) EXPECT_EQ(Played(c.card, now), c.want);
  // Unsets TZ and rereads it, so later tests run in the process's default zone.
  unsetenv("TZ");
  tzset();
}

TEST(Kept, Line) {
  // 203423744 bytes are exactly 194 MiB and 314572800 exactly 300 MiB; 512 bytes stay in bytes.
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
  // Each row is checked three ways: the settings text, the field text, and the field read back
  // through core::ParseLimit. The read-back must fall within 0.005 MiB, half of the last printed
  // digit, the most two-decimal rounding can move it.
  for (const Case& c : cases) {
    EXPECT_EQ(Limit(c.bytes), c.shown) << c.bytes;
    EXPECT_EQ(LimitInput(c.bytes), c.input) << c.bytes;
    // What the field shows reads back as (nearly) the same cap.
    EXPECT_NEAR(static_cast<double>(core::ParseLimit(LimitInput(c.bytes)).value()), static_cast<double>(c.bytes),
                0.005 * 1048576) << c.bytes;
  }
}

TEST(FolderStatus, Lines) {
  // The braces give path, Default, a value FolderStatus does not read, Present, then Free.
  // 157286400 bytes are 150 MiB.
  EXPECT_EQ(FolderStatus({"/a", true, true, true, 157286400}), "Par d\u00e9faut \u00b7 150,0 Mo libres");
  // A present folder with a negative Free reads as unknown space.
  EXPECT_EQ(FolderStatus({"/a", false, false, true, -1}), "Espace libre inconnu");
  // A missing folder takes precedence over the space, and the default prefix stays.
  EXPECT_EQ(FolderStatus({"/a", true, false, false, -1}), "Par d\u00e9faut \u00b7 Introuvable : branchez le disque qui le contient");
}

TEST(Error, Rows) {
  // A non-empty message is returned as is. With an empty one, the row with status 403 and code
  // "pending" still gets the generic status sentence.
  auto apiErr = [](int status, std::string code, std::string message) {
    return std::make_shared<api::Error>(status, std::move(code), std::move(message));
  };
  // A network error with the given timeout flag and an optional cause; Error goes by its type,
  // flag and cause, not by its text.
  auto net = [](bool timeout, Err cause = nullptr) {
    return std::make_shared<fetch::NetError>("Get \"https://x/\": reason", timeout ? 28 : 7, timeout, cause);
  };
  // Both an ENOSPC write wrapped in a prefix and an ENOSPC flush error must give this full-disk
  // sentence.
  const std::string full =
      "Le disque est plein. Lib\u00e9rez de la place sur le disque de ce jeu, ou choisissez un autre dossier dans les "
      "r\u00e9glages, puis r\u00e9essayez : le t\u00e9l\u00e9chargement reprendra o\u00f9 il s'est arr\u00eat\u00e9.";
  // EACCES on open and EPERM on rename must both give this sentence.
  const std::string denied =
      "Le launcher n'a pas le droit d'\u00e9crire dans le dossier de ce jeu. Donnez-vous les droits sur ce dossier, ou "
      "choisissez-en un autre dans les r\u00e9glages, puis r\u00e9essayez.";
  // Wrapped and prefixed errors are matched through to their kind. A network error whose text says
  // "transfer interrupted" is still "cannot reach", since only the ErrInterrupted kind gets the
  // interrupted sentence. A network error caused by a refused redirect gets the redirect sentence.
  // 171966464 and 157286400 bytes print as 164,0 and 150,0 Mo. An error made from text alone, even
  // one reading "permission denied", and an EIO path error both end in the generic sentence with
  // their text.
  struct Case {
    Err err;
    std::string want;
  } cases[] = {
      {nullptr, ""},
      {apiErr(401, "unauthorized", "Session termin\u00e9e"), "Session termin\u00e9e"},
      {core::ErrMissingCredentials, "Saisissez votre adresse e-mail et votre mot de passe."},
      {core::ErrBadEmail, "Saisissez une adresse e-mail valide, par exemple nom@exemple.fr."},
      {core::ErrShortPassword, "Choisissez un mot de passe d'au moins 4 caract\u00e8res."},
      {core::ErrPasswordsDiffer, "Les deux mots de passe saisis ne sont pas identiques."},
      {apiErr(401, "unauthorized", ""), "Votre session a expir\u00e9. Reconnectez-vous."},
      {apiErr(426, "", ""), "Cette version du launcher n'est plus accept\u00e9e. R\u00e9essayez pour la mettre \u00e0 jour."},
      {apiErr(503, "", ""), "Le serveur a r\u00e9pondu par une erreur (HTTP 503). R\u00e9essayez dans un instant."},
      {apiErr(403, "pending", ""), "Le serveur a r\u00e9pondu par une erreur (HTTP 403). R\u00e9essayez dans un instant."},
      {Prefix("games.json", trust::ErrBadSignature),
       "Les informations re\u00e7ues du serveur ne sont pas authentiques. Par s\u00e9curit\u00e9, rien ne sera install\u00e9 ni lanc\u00e9."},
      {Wrap(remote::ErrKeptDamaged, "kept games/x.json: trust: bad signature"),
       "La copie de ce jeu gard\u00e9e sur cet ordinateur est endommag\u00e9e. Par s\u00e9curit\u00e9, il ne sera lanc\u00e9 qu'une fois le serveur joint."},
      {core::ErrNeedsConnection, "Il faut une connexion au serveur pour cela."},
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
      {Wrap(portal::ErrNotLocal, "portal: chosen location is not a local folder: \"smb://nas/Jeux\""),
       "Cet emplacement n'est pas un dossier de cet ordinateur. Choisissez un dossier local."},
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
      {Prefix("install monde", PathErr("write", "/g/monde/monde.pak.part", ENOSPC)), full},
      {FlushErr("/g/monde/monde.pak.part", ENOSPC), full},
      {PathErr("write", "/g/monde/monde.pak.part", EDQUOT),
       "Votre quota d'espace disque est atteint. Lib\u00e9rez de la place dans vos fichiers, ou choisissez un dossier "
       "sur un autre disque dans les r\u00e9glages, puis r\u00e9essayez : le t\u00e9l\u00e9chargement reprendra "
       "o\u00f9 il s'est arr\u00eat\u00e9."},
      {PathErr("open", "/g/monde/monde.pak.part", EROFS),
       "Le disque de ce jeu est en lecture seule. Remontez-le en \u00e9criture, ou choisissez un autre dossier dans "
       "les r\u00e9glages, puis r\u00e9essayez."},
      {PathErr("open", "/g/monde/monde.pak.part", EACCES), denied},
      {PathErr("rename", "/g/monde/monde.pak", EPERM), denied},
      {PathErr("read", "/g/monde/monde.pak", EIO),
       "Une erreur inattendue est survenue.\nread /g/monde/monde.pak: input/output error"},
  };
  // The streamed text of the error names the failing row.
  for (const auto& c : cases) EXPECT_EQ(Error(c.err), c.want) << Text(c.err);
}

TEST(Error, RealDiskFull) {
  // A write the kernel refuses for want of room, as a download's sink meets it.
  auto f = OpenFile("/dev/full", O_WRONLY);
  ASSERT_TRUE(f) << Text(f.error());
  Err e = WriteAll(f->get(), "bytes", "/dev/full");
  ASSERT_NE(e, nullptr);
  // rfind from position 0 is a prefix test: the sentence must begin with the full-disk text,
  // whatever follows.
  EXPECT_EQ(Error(e).rfind("Le disque est plein.", 0), 0u) << Error(e);
}

TEST(Error, RealClientErrors) {
  // A connection refused by the real HTTP client reads as "cannot reach".
  fetch::Client c = fetch::New("1.1.0");
  // Port 1 on the loopback address, where the request fails without any answer from a server.
  auto r = c.Bytes(Context::Background(), boost::urls::url("http://127.0.0.1:1/x"), 10);
  ASSERT_FALSE(r);
  // The client's error must be classed as a plain network error, not a timeout, to get this
  // sentence.
  EXPECT_EQ(Error(r.error()), "Impossible de joindre le serveur. V\u00e9rifiez votre connexion internet.");
}

}  // namespace
}  // namespace velmorine::msg
