/*
 * Turns launcher data into the French text the interface shows: byte sizes, remaining time,
 * progress lines, button labels, version lines, play history, download caps, folder status and one
 * sentence per error. Each function formats only its arguments, except Played, which also reads
 * the local time zone through localtime_r. Size is the shared building block: Progress,
 * CardProgress, Versions, Kept, Error and FolderStatus all print byte counts through it, and
 * Remaining supplies the time part of both progress lines. Error tests the error against known
 * kinds in a fixed order, so the first match decides the sentence.
 */
#include "msg/msg.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "api/client.h"
#include "base/fs.h"
#include "core/core.h"
#include "fetch/client.h"
#include "install/installer.h"
#include "manifest/manifest.h"
#include "portal/chooser.h"
#include "selfupdate/errors.h"
#include "trust/trust.h"

namespace velmorine::msg {
namespace {

// Prints one decimal and swaps the point snprintf writes for the French decimal comma, so 1.5 with
// "Ko" becomes "1,5 Ko".
std::string printf1(double v, const char* unit) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f %s", v, unit);
  std::string s = buf;
  if (auto dot = s.find('.'); dot != std::string::npos) s[dot] = ',';
  return s;
}

}  // namespace

std::string Size(int64_t n) {
  static constexpr const char* units[] = {"o", "Ko", "Mo", "Go", "To"};
  double v = static_cast<double>(n);
  int i = 0;
  // Stops at index 4 ("To"), so anything from 2^40 up stays in To and 2^50 gives "1024,0 To". The
  // factor equals 1/1024 exactly, being a power of two, so each step scales without rounding.
  while (v >= 1024 && i < 4) {
    v *= 0.0009765625;
    ++i;
  }
  // No step taken means the value is under 1024, zero and negatives included: the exact integer is
  // printed, "1023 o" or "-5 o", never a decimal.
  if (i == 0) return std::to_string(n) + " o";
  // The unit is fixed before printf1 rounds, so 1048575 bytes, 1023.999 Ko, prints as "1024,0 Ko"
  // and not "1,0 Mo".
  return printf1(v, units[i]);
}

std::string Remaining(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  // Anything under a minute, zero and negative durations too, gets this phrase rather than a
  // count.
  if (d < 60s) return "moins d'une minute";
  // Whole minutes plus the leftover nanoseconds as a fraction of a minute (60e9 ns), so sub-minute
  // precision survives until rounding.
  const double mins = static_cast<double>(duration_cast<std::chrono::minutes>(d).count()) +
                         static_cast<double>((d % 1min).count()) / 60000000000.0;
  // Rounded up, so the count never promises less time than is left: 61 s gives 1.0167, shown as "2
  // min restantes", and 59 min 30 s gives 60, which goes to the hours form.
  const auto m = static_cast<int64_t>(std::ceil(mins));
  // Exactly one minute is the only singular case: 60 s gives 1.0 and "1 min restante".
  if (m == 1) return "1 min restante";
  if (m < 60) return std::to_string(m) + " min restantes";
  // From 60 minutes on, the text splits into hours and zero-padded minutes: 125 min gives "2 h 05
  // min restantes".
  char buf[64];
  std::snprintf(buf, sizeof buf, "%lld h %02lld min restantes", static_cast<long long>(m / 60),
                static_cast<long long>(m % 60));
  return buf;
}

std::string Progress(const fetch::Progress& p) {
  std::string out = Size(p.Done) + " / " + Size(p.Total);
  // The comparison is false for NaN as well as for zero and negatives, so an unknown speed adds
  // nothing.
  if (p.Speed > 0) {
    // Truncated to whole bytes and capped at INT64_MAX, since converting a double beyond the int64
    // range is undefined. A speed of 0.9 still shows as "0 o/s" because the positive test was made
    // on the double.
    const double s = std::trunc(p.Speed);
    const int64_t speed = s >= 9.2e18 ? INT64_MAX : static_cast<int64_t>(s);
    out += " \u00b7 " + Size(speed) + "/s";
  }
  // A zero or negative ETA means none is known, and no time is shown.
  if (p.ETA.count() > 0) out += " \u00b7 " + Remaining(p.ETA);
  return out;
}

std::string CardProgress(const core::Card& c) {
  const bool checking = c.Phase == core::Phase::Verifying;
  // Building files from their old copies is mostly reading and writing the
  // disk: the speed and time of the few bytes fetched meanwhile say
  // nothing of it.
  const bool building = !checking && c.Building;
  // A transfer that waits to go on after a network failure says so, with
  // no speed and no time.
  const bool retrying = c.Progress.Retrying > 0;
  // Labels win in this order: a retry, a check, a rebuild, an update before playing, then the
  // plain download. A retry during a check therefore still says "Connexion interrompue".
  std::string out = retrying          ? "Connexion interrompue, nouvel essai\u2026"
                    : checking        ? "V\u00e9rification des fichiers"
                    : building        ? "Reconstruction des fichiers"
                    : c.UpdatesFirst ? "Mise \u00e0 jour avant de jouer"
                                     : "T\u00e9l\u00e9chargement";
  // The whole action's share done, rounded down: 100 % only once it is.
  const double pct = std::floor(std::clamp(static_cast<double>(c.Fraction), 0.0, 1.0) * 100);
  // A Fraction of 0.999 shows 99 % and 0.426 shows 42 %. Values outside 0..1 are clamped first, so
  // the number stays between 0 and 100.
  out += " \u00b7 " + std::to_string(static_cast<int>(pct)) + " %";
  // Nothing is said of what is left before the phase's meter reports, nor
  // while a patch learns what it fetches only as it builds the new file.
  if (c.Left > 0) {
    // The suffix follows the phase, not the label: a retrying download still says "à télécharger",
    // and a check that is retrying says "à vérifier".
    out += " \u00b7 " + Size(c.Left) +
           (checking ? " \u00e0 v\u00e9rifier" : building ? " \u00e0 reconstruire" : " \u00e0 t\u00e9l\u00e9charger");
  }
  const fetch::Progress& p = c.Progress;
  // Speed is shown during a check too, for bytes fetched while verifying, but not while waiting to
  // retry or rebuilding. The same truncation and cap as in Progress apply.
  if (p.Speed > 0 && !retrying && !building) {
    const double s = std::trunc(p.Speed);
    const int64_t speed = s >= 9.2e18 ? INT64_MAX : static_cast<int64_t>(s);
    out += " \u00b7 " + Size(speed) + "/s";
  }
  // What a check has left is mostly bytes to read, not the bytes a patch
  // fetches meanwhile at the speed shown: no time is foretold from it.
  if (!checking && !building && !retrying && p.ETA.count() > 0) out += " \u00b7 " + Remaining(p.ETA);
  return out;
}

// The action decides first. Only actions without a case here, such as Busy, fall through to the
// phase, which then names the work under way.
std::string Button(core::Action action, core::Phase phase) {
  using core::Action;
  switch (action) {
    case Action::Install: return "Installer";
    case Action::Update: return "Mettre \u00e0 jour";
    // Play and an install on an absent disk share the label "Jouer"; Versions is what tells them
    // apart.
    case Action::Play:
    case Action::Absent: return "Jouer";
    case Action::Repair: return "R\u00e9parer";
    case Action::Running: return "En jeu";
    case Action::Unavailable: return "Indisponible sur ce syst\u00e8me";
    case Action::Reload: return "R\u00e9essayer";
    case Action::NeedsConnection: return "Connexion requise";
    default: break;
  }
  switch (phase) {
    case core::Phase::Installing: return "Installation\u2026";
    case core::Phase::Verifying: return "V\u00e9rification\u2026";
    case core::Phase::Launching: return "Lancement\u2026";
    case core::Phase::Uninstalling: return "D\u00e9sinstallation\u2026";
    // Phases without their own label, Idle and Preparing among them, read as "Préparation…".
    default: return "Pr\u00e9paration\u2026";
  }
}

std::string Versions(const core::Card& c) {
  // The checks run in this order, so a Repair or Absent card never shows a version comparison,
  // even when Installed is empty.
  if (c.Action == core::Action::Repair) {
    return "Version " + c.Installed + " install\u00e9e \u00b7 fichiers modifi\u00e9s ou endommag\u00e9s";
  }
  if (c.Action == core::Action::Absent) return "Install\u00e9 sur un disque absent (" + c.AbsentFolder + ")";
  // An Update with nothing installed falls through and reads like an install, "Version X
  // disponible", without the size.
  if (c.Action == core::Action::Update && !c.Installed.empty()) {
    return "Mise \u00e0 jour disponible (" + c.Available + ") \u00b7 " + Size(c.UpdateSize);
  }
  if (c.Installed.empty()) return "Version " + c.Available + " disponible";
  // Versions are compared as text, so only identical strings count as the same version.
  if (c.Installed == c.Available) return "Version " + c.Installed + " install\u00e9e";
  return "Version " + c.Installed + " install\u00e9e \u00b7 " + c.Available + " disponible";
}

std::string Kept(int64_t kept, int64_t total) {
  return Size(kept) + " sur " + Size(total) + " t\u00e9l\u00e9charg\u00e9s";
}

std::string Error(const Err& err) {
  // A null error yields an empty string, so callers can pass any result's error unchecked.
  if (!err) return "";
  const auto* apiErr = As<api::Error>(err);
  // A server-supplied message wins over every rule below, including the session and
  // launcher-version cases. An empty message falls through.
  if (apiErr && !apiErr->Message.empty()) return apiErr->Message;
  if (Is(err, core::ErrMissingCredentials)) return "Saisissez votre adresse e-mail et votre mot de passe.";
  if (Is(err, portal::ErrNotLocal)) {
    return "Cet emplacement n'est pas un dossier de cet ordinateur. Choisissez un dossier local.";
  }
  if (Is(err, core::ErrBadEmail)) return "Saisissez une adresse e-mail valide, par exemple nom@exemple.fr.";
  if (Is(err, core::ErrShortPassword)) return "Choisissez un mot de passe d'au moins 4 caract\u00e8res.";
  if (Is(err, core::ErrPasswordsDiffer)) return "Les deux mots de passe saisis ne sont pas identiques.";
  // These two come before the generic API sentence below, so a 401 or 426 response without a
  // message gets its own advice instead of a bare HTTP status.
  if (Is(err, api::ErrUnauthorized)) return "Votre session a expir\u00e9. Reconnectez-vous.";
  if (Is(err, api::ErrLauncherOutdated)) {
    return "Cette version du launcher n'est plus accept\u00e9e. R\u00e9essayez pour la mettre \u00e0 jour.";
  }
  // Any other API error ends here with its status, so none of the later checks ever sees an API
  // error.
  if (apiErr) {
    return "Le serveur a r\u00e9pondu par une erreur (HTTP " + std::to_string(apiErr->Status) +
           "). R\u00e9essayez dans un instant.";
  }
  // Checked before the signature and manifest kinds, so if an error carries both this kind and one
  // of those, the kept-copy sentence wins.
  if (Is(err, remote::ErrKeptDamaged)) {
    return "La copie de ce jeu gard\u00e9e sur cet ordinateur est endommag\u00e9e. Par s\u00e9curit\u00e9, il ne sera "
           "lanc\u00e9 qu'une fois le serveur joint.";
  }
  if (Is(err, trust::ErrBadSignature)) {
    return "Les informations re\u00e7ues du serveur ne sont pas authentiques. Par s\u00e9curit\u00e9, rien ne sera "
           "install\u00e9 ni lanc\u00e9.";
  }
  if (Is(err, manifest::ErrInvalid)) {
    return "Les informations re\u00e7ues du serveur sont invalides. Par s\u00e9curit\u00e9, rien ne sera install\u00e9 "
           "ni lanc\u00e9.";
  }
  if (Is(err, fetch::ErrStalled)) {
    return "Le t\u00e9l\u00e9chargement ne progresse plus. V\u00e9rifiez votre connexion puis r\u00e9essayez : il "
           "reprendra o\u00f9 il s'est arr\u00eat\u00e9.";
  }
  if (Is(err, fetch::ErrInterrupted)) {
    return "Le t\u00e9l\u00e9chargement a \u00e9t\u00e9 interrompu. V\u00e9rifiez votre connexion puis r\u00e9essayez : "
           "il reprendra o\u00f9 il s'est arr\u00eat\u00e9.";
  }
  if (Is(err, fetch::ErrCorrupt)) return "Un fichier t\u00e9l\u00e9charg\u00e9 est endommag\u00e9. R\u00e9essayez.";
  // A redirect refusal can arrive as the cause of a network error. Matching it here, before the
  // network fallbacks at the end, keeps it from reading as an unreachable server.
  if (Is(err, fetch::ErrRedirect)) {
    return "Le serveur a redirig\u00e9 vers un autre site. Par s\u00e9curit\u00e9, le t\u00e9l\u00e9chargement est "
           "refus\u00e9.";
  }
  // A 404 gets its own sentence as a missing file; every other status reports its code.
  if (const auto* st = As<fetch::StatusError>(err)) {
    if (st->Code == 404) {
      return "Un fichier attendu est introuvable sur le serveur. R\u00e9essayez dans quelques minutes.";
    }
    return "Le serveur de t\u00e9l\u00e9chargement a r\u00e9pondu par une erreur (HTTP " + std::to_string(st->Code) +
           "). R\u00e9essayez dans un instant.";
  }
  if (const auto* d = As<install::DiskSpaceError>(err)) {
    return "Espace disque insuffisant : il faut " + Size(static_cast<int64_t>(d->Need)) + ", mais seulement " +
           Size(static_cast<int64_t>(d->Free)) + " sont libres.";
  }
  if (Is(err, install::ErrNotAvailable)) return "Ce jeu n'est pas disponible sur ce syst\u00e8me.";
  if (Is(err, core::ErrGameRemoved)) return "Ce jeu n'est plus propos\u00e9.";
  if (Is(err, core::ErrNeedsConnection)) return "Il faut une connexion au serveur pour cela.";
  if (Is(err, core::ErrDefaultFolderMissing)) {
    return "Le dossier de jeux par d\u00e9faut est introuvable. Branchez le disque qui le contient, ou choisissez un "
           "autre dossier dans les r\u00e9glages.";
  }
  if (Is(err, store::ErrFolderGone)) {
    return "Le dossier de ce jeu est introuvable. Branchez le disque qui le contient, puis r\u00e9essayez.";
  }
  if (Is(err, core::ErrFolderNotAbsolute)) return "Saisissez le chemin complet du dossier, qui commence par /.";
  if (Is(err, core::ErrFolderMissing)) {
    return "Ce dossier est introuvable. V\u00e9rifiez le chemin, ou branchez le disque qui le contient.";
  }
  if (Is(err, core::ErrFolderNotWritable)) {
    return "Impossible d'\u00e9crire dans ce dossier. Choisissez un dossier o\u00f9 vous pouvez cr\u00e9er des "
           "fichiers.";
  }
  if (Is(err, core::ErrFolderListed)) return "Ce dossier est d\u00e9j\u00e0 dans la liste.";
  if (Is(err, core::ErrFolderNested)) {
    return "Ce dossier se trouve dans un dossier de jeux de la liste, ou en contient un. Choisissez-en un autre.";
  }
  if (Is(err, core::ErrBadLimit)) {
    return "Saisissez une limite en Mo/s, par exemple 20 ou 2,5, ou laissez le champ vide pour ne pas limiter.";
  }
  if (Is(err, selfupdate::ErrNoBuild)) return "Aucune version du launcher n'est publi\u00e9e pour ce syst\u00e8me.";
  if (Is(err, selfupdate::ErrInvalidArchive)) return "La mise \u00e0 jour du launcher est invalide. R\u00e9essayez plus tard.";
  if (Is(err, selfupdate::ErrNotThatVersion)) {
    return "La mise \u00e0 jour du launcher ne porte pas la version annonc\u00e9e. R\u00e9essayez plus tard.";
  }
  // What the system refused while files were written: the disk, not the
  // launcher, is to be seen to, and what arrived stays for the next try.
  if (const auto* sys = As<ErrnoError>(err)) {
    // Only these errno values get advice. Any other system error code falls through to the network
    // checks and then to the generic sentence with its text.
    switch (sys->code()) {
      case ENOSPC:
        return "Le disque est plein. Lib\u00e9rez de la place sur le disque de ce jeu, ou choisissez un autre dossier "
               "dans les r\u00e9glages, puis r\u00e9essayez : le t\u00e9l\u00e9chargement reprendra o\u00f9 il s'est "
               "arr\u00eat\u00e9.";
      case EDQUOT:
        return "Votre quota d'espace disque est atteint. Lib\u00e9rez de la place dans vos fichiers, ou choisissez un "
               "dossier sur un autre disque dans les r\u00e9glages, puis r\u00e9essayez : le t\u00e9l\u00e9chargement "
               "reprendra o\u00f9 il s'est arr\u00eat\u00e9.";
      case EROFS:
        return "Le disque de ce jeu est en lecture seule. Remontez-le en \u00e9criture, ou choisissez un autre dossier "
               "dans les r\u00e9glages, puis r\u00e9essayez.";
      case EACCES:
      case EPERM:
        return "Le launcher n'a pas le droit d'\u00e9crire dans le dossier de ce jeu. Donnez-vous les droits sur ce "
               "dossier, ou choisissez-en un autre dans les r\u00e9glages, puis r\u00e9essayez.";
      default: break;
    }
  }
  const auto* net = As<fetch::NetError>(err);
  // A passed deadline and a network error flagged as a timeout both read as a server that does not
  // answer. Other network errors read as an unreachable server.
  if (Is(err, ErrDeadlineExceeded) || (net && net->Timeout())) {
    return "Le serveur ne r\u00e9pond pas. V\u00e9rifiez votre connexion puis r\u00e9essayez.";
  }
  if (net) return "Impossible de joindre le serveur. V\u00e9rifiez votre connexion internet.";
  // The fallback appends the error's own text on a second line, so an unrecognized cause stays
  // visible.
  return "Une erreur inattendue est survenue.\n" + err->text();
}

std::string Played(const core::Card& c, Time now) {
  using namespace std::chrono;
  // Nothing is said for a game never played: it has neither a last date nor any play time.
  if (c.LastPlayed == Time{} && c.Played <= nanoseconds{0}) return "";
  std::string out = "Jou\u00e9 ";
  // duration_cast truncates, so 3 h 12 min 40 s shows as "3 h 12".
  const auto mins = duration_cast<minutes>(c.Played).count();
  if (mins < 1) {
    out += "moins d'une minute";
  } else if (mins < 60) {
    out += std::to_string(mins) + " min";
  } else {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lld h %02lld", static_cast<long long>(mins / 60), static_cast<long long>(mins % 60));
    out += buf;
  }
  // A play time without a last date shows the duration alone.
  if (c.LastPlayed == Time{}) return out;
  // The local calendar days of both moments.
  auto localDay = [](Time t, std::tm& tm) {
    const std::time_t s = system_clock::to_time_t(time_point_cast<system_clock::duration>(t));
    localtime_r(&s, &tm);
    return sys_days(year_month_day(year(tm.tm_year + 1900), month(static_cast<unsigned>(tm.tm_mon + 1)),
                                   day(static_cast<unsigned>(tm.tm_mday))));
  };
  std::tm then{}, today{};
  // Under Paris time, 23:30 UTC on the previous day is 00:30 local on the same day, so the
  // difference is 0.
  const auto days = (localDay(now, today) - localDay(c.LastPlayed, then)).count();
  static constexpr const char* months[] = {"janvier", "f\u00e9vrier", "mars",     "avril",   "mai",      "juin",
                                           "juillet", "ao\u00fbt",    "septembre", "octobre", "novembre", "d\u00e9cembre"};
  out += " \u00b7 ";
  // Zero and negative differences, the latter meaning a last play dated after now, both read as
  // "aujourd'hui".
  if (days <= 0) return out + "aujourd'hui";
  if (days == 1) return out + "hier";
  if (days < 7) return out + "il y a " + std::to_string(days) + " jours";
  // After a week the date is written out, with the first of a month as "1er". tm_mon counts from
  // 0, matching the months array.
  out += "le " + std::string(then.tm_mday == 1 ? "1er" : std::to_string(then.tm_mday)) + " " + months[then.tm_mon];
  // The year is added only when it differs from the current local year.
  if (then.tm_year != today.tm_year) out += " " + std::to_string(then.tm_year + 1900);
  return out;
}

std::string LimitInput(int64_t bytesPerSecond) {
  // Zero or a negative cap means no limit and leaves the field empty.
  if (bytesPerSecond <= 0) return "";
  char buf[64];
  // Mebibytes with two decimals; trailing zeros and then a bare point are stripped. 20 MiB gives
  // "20.00", then "20". 2.5 MiB gives "2.50", then "2,5". 1 MiB plus one byte gives "1.00", then
  // "1".
  std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(bytesPerSecond) / (1024.0 * 1024.0));
  std::string s = buf;
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  if (auto dot = s.find('.'); dot != std::string::npos) s[dot] = ',';
  return s;
}

std::string Limit(int64_t bytesPerSecond) {
  // A zero or negative cap reads as "aucune"; any other cap reuses the field text followed by the
  // unit.
  if (bytesPerSecond <= 0) return "aucune";
  return LimitInput(bytesPerSecond) + " Mo/s";
}

std::string FolderStatus(const core::Folder& f) {
  std::string out = f.Default ? "Par d\u00e9faut \u00b7 " : "";
  // A missing folder says nothing about space. A negative Free is taken as unknown rather than
  // printed.
  if (!f.Present) return out + "Introuvable : branchez le disque qui le contient";
  if (f.Free < 0) return out + "Espace libre inconnu";
  return out + Size(f.Free) + " libres";
}

}  // namespace velmorine::msg
