// The account service's records: accounts, sessions, one-time launch
// tickets and the strikes counted against failed attempts. Everything lives
// in the database, so any number of service processes share one account
// space. Secrets arrive here already hashed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/server/db.h"

namespace velmorine::server {

struct Account {
  std::string email, salt, hash, status;  // status: "pending", "active", "banned"
};

struct SessionOwner {
  std::string tokenHash;  // as stored, to be compared with the asked one
  std::string email, status;
  int64_t expires = 0;
};

struct Ticket {
  std::string ticketHash, email, game;
  int64_t expires = 0;
};

struct Strikes {
  int64_t count = 0;  // failures since the window began
  int64_t last = 0;   // when the last one was counted
};

// The one form of an e-mail address the service stores and looks up:
// without surrounding white space, ASCII letters in lower case.
std::string CanonicalEmail(std::string_view email);

// Thread-safe as its Db is: it keeps nothing of its own between calls.
class Accounts {
 public:
  explicit Accounts(Db& db) : db_(db) {}

  // Creates the tables or brings older ones up to date, in one transaction
  // that other starting processes wait for. Sessions from before session
  // expiry get sessionSeconds from now.
  void Migrate(int64_t now, int64_t sessionSeconds);

  std::optional<Account> Find(const std::string& email);
  // False when the address already has an account.
  bool Create(const Account& a);
  // Creates or replaces.
  void Put(const Account& a);
  // False when there is no such account.
  bool SetStatus(const std::string& email, const std::string& status);
  // Gives the account status `to` if its status is `from`; what its status
  // was, and nothing when there is no such account.
  std::optional<std::string> MoveStatus(const std::string& email, const std::string& from, const std::string& to);
  // Every account, or those of one status; by address.
  std::vector<Account> List(const std::string& status = "");
  // A new password (salt and hash) ends every session of the account. False
  // when there is no such account.
  bool SetPassword(const std::string& email, const std::string& salt, const std::string& hash);
  // The account with its sessions and tickets. False when there is none.
  bool Delete(const std::string& email);

  void AddSession(const std::string& tokenHash, const std::string& email, const std::string& device, int64_t expires);
  // The session of a sign-in whose password matched checkedHash; false, and
  // no session, when the account is no longer that one (deleted, given a
  // new password, no longer active) by the time it is made.
  bool SignedIn(const std::string& tokenHash, const std::string& email, const std::string& device, int64_t expires,
                const std::string& checkedHash);
  // The session's account unless the session is unknown or expired.
  std::optional<SessionOwner> Session(const std::string& tokenHash, int64_t now);
  void ExtendSession(const std::string& tokenHash, int64_t expires);
  void EndSession(const std::string& tokenHash);

  void AddTicket(const std::string& ticketHash, const std::string& email, const std::string& game,
                 const std::string& version, int64_t expires);
  // Removes the ticket and gives it, in one statement: of several askers,
  // only one gets it. Expiry is the caller's to judge.
  std::optional<Ticket> TakeTicket(const std::string& ticketHash);

  // Counts an attempt for key unless its strikes within the window make it
  // wait: 0 when counted, else when the next attempt may be made
  // (nextAllowed of the strikes). Counting is a compare-and-set on the
  // strikes it decided on, so of attempts made at once no more pass than
  // the count allows, on any number of processes.
  int64_t Take(const std::string& key, int64_t now, int64_t windowStart,
               const std::function<int64_t(const Strikes&)>& nextAllowed);
  // Takes back one attempt counted by Take (it turned out not to be a
  // failure).
  void Untake(const std::string& key);
  void Forgive(const std::string& key);

  // Removes expired sessions and tickets and strikes last counted before
  // strikesBefore.
  void Sweep(int64_t now, int64_t strikesBefore);

 private:
  Db& db_;
};

}  // namespace velmorine::server
