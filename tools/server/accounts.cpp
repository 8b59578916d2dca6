#include "tools/server/accounts.h"

#include <algorithm>
#include <map>
#include <string_view>

namespace velmorine::server {
namespace {

int64_t num(const std::string& s) {
  try {
    return std::stoll(s);
  } catch (const std::exception&) {
    return 0;
  }
}

std::string str(int64_t n) { return std::to_string(n); }

// Addresses become canonical (trimmed, lower-cased), so that look-alikes
// ("ALICE@example.com", "alice@example.com ") cannot be registered beside an
// account nor share its sign-in limit. An address alone in its canonical
// form is renamed to it, with its sessions and tickets. Of several accounts
// with one canonical form, one takes it: the one already in that form,
// else the most restricted (banned, then active, then pending; then the
// smallest address), so that ambiguity never frees a banned mailbox. The
// others keep their rows for the administrator, but lose their sessions and
// tickets, and no sign-in reaches them again: sign-ins and the admin
// commands look up canonical forms only.
void canonicalAddresses(Db& tx) {
  auto rank = [](const std::string& status) { return status == "banned" ? 0 : status == "active" ? 1 : 2; };
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> groups;
  for (auto& row : tx.Query("SELECT email, status FROM accounts")) {
    groups[CanonicalEmail(row[0])].emplace_back(row[0], row[1]);
  }
  for (auto& [canonical, members] : groups) {
    if (members.size() == 1 && members[0].first == canonical) continue;
    std::sort(members.begin(), members.end(), [&](const auto& a, const auto& b) {
      const bool ac = a.first == canonical, bc = b.first == canonical;
      if (ac != bc) return ac;
      if (rank(a.second) != rank(b.second)) return rank(a.second) < rank(b.second);
      return a.first < b.first;
    });
    for (size_t i = 1; i < members.size(); ++i) {
      tx.Query("DELETE FROM sessions WHERE email = $1", {members[i].first});
      tx.Query("DELETE FROM tickets WHERE email = $1", {members[i].first});
    }
    const std::string& kept = members[0].first;
    if (kept == canonical) continue;
    tx.Query("UPDATE accounts SET email = $1 WHERE email = $2", {canonical, kept});
    tx.Query("UPDATE sessions SET email = $1 WHERE email = $2", {canonical, kept});
    tx.Query("UPDATE tickets SET email = $1 WHERE email = $2", {canonical, kept});
  }
}

// Each step brings the schema from its position to the next; a database's
// position is the number of steps it has taken. Step 1 is the first layout,
// which files made before this table existed already have.
struct Step {
  std::vector<std::string_view> sql;
  void (*then)(Db&) = nullptr;
};
const std::vector<Step> kSteps = {
    {{
        "CREATE TABLE IF NOT EXISTS accounts(email TEXT PRIMARY KEY, salt TEXT, hash TEXT, status TEXT)",
        "CREATE TABLE IF NOT EXISTS sessions(token_hash TEXT PRIMARY KEY, email TEXT, device TEXT)",
        "CREATE TABLE IF NOT EXISTS tickets(ticket_hash TEXT PRIMARY KEY, email TEXT, game TEXT, version TEXT, "
        "expires BIGINT)",
    }},
    {{
        "ALTER TABLE sessions ADD COLUMN expires BIGINT NOT NULL DEFAULT 0",
        "UPDATE sessions SET expires = $1",
        "CREATE INDEX sessions_expires ON sessions(expires)",
        "CREATE INDEX tickets_expires ON tickets(expires)",
        "CREATE TABLE strikes(key TEXT PRIMARY KEY, count BIGINT NOT NULL, last BIGINT NOT NULL)",
        "CREATE INDEX strikes_last ON strikes(last)",
    }},
    {{}, canonicalAddresses},
};

}  // namespace

std::string CanonicalEmail(std::string_view email) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!email.empty() && space(email.front())) email.remove_prefix(1);
  while (!email.empty() && space(email.back())) email.remove_suffix(1);
  std::string out(email);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void Accounts::Migrate(int64_t now, int64_t sessionSeconds) {
  db_.Exclusive([&](Db& tx) {
    tx.Query("CREATE TABLE IF NOT EXISTS schema_version(version BIGINT NOT NULL)");
    auto rows = tx.Query("SELECT version FROM schema_version");
    if (rows.empty()) tx.Query("INSERT INTO schema_version(version) VALUES(0)");
    size_t at = rows.empty() ? 0 : static_cast<size_t>(num(rows[0][0]));
    if (at > kSteps.size()) {
      throw DbError("the database's schema (" + str(static_cast<int64_t>(at)) + ") is newer than this server's (" +
                    str(static_cast<int64_t>(kSteps.size())) + ")");
    }
    for (; at < kSteps.size(); ++at) {
      for (auto sql : kSteps[at].sql) {
        tx.Query(sql, sql.find("$1") != std::string_view::npos ? std::vector{str(now + sessionSeconds)}
                                                               : std::vector<std::string>{});
      }
      if (kSteps[at].then) kSteps[at].then(tx);
    }
    tx.Query("UPDATE schema_version SET version = $1", {str(static_cast<int64_t>(kSteps.size()))});
  });
}

std::optional<Account> Accounts::Find(const std::string& email) {
  auto rows = db_.Query("SELECT email, salt, hash, status FROM accounts WHERE email = $1", {email});
  if (rows.empty()) return std::nullopt;
  return Account{rows[0][0], rows[0][1], rows[0][2], rows[0][3]};
}

bool Accounts::Create(const Account& a) {
  return !db_.Query("INSERT INTO accounts(email, salt, hash, status) VALUES($1, $2, $3, $4) "
                    "ON CONFLICT(email) DO NOTHING RETURNING email",
                    {a.email, a.salt, a.hash, a.status})
              .empty();
}

void Accounts::Put(const Account& a) {
  db_.Query("INSERT INTO accounts(email, salt, hash, status) VALUES($1, $2, $3, $4) "
            "ON CONFLICT(email) DO UPDATE SET salt = excluded.salt, hash = excluded.hash, status = excluded.status",
            {a.email, a.salt, a.hash, a.status});
}

bool Accounts::SetStatus(const std::string& email, const std::string& status) {
  return !db_.Query("UPDATE accounts SET status = $1 WHERE email = $2 RETURNING email", {status, email}).empty();
}

std::optional<std::string> Accounts::MoveStatus(const std::string& email, const std::string& from,
                                                const std::string& to) {
  if (!db_.Query("UPDATE accounts SET status = $1 WHERE email = $2 AND status = $3 RETURNING email", {to, email, from})
           .empty()) {
    return from;
  }
  auto a = Find(email);
  if (!a) return std::nullopt;
  return a->status;
}

std::vector<Account> Accounts::List(const std::string& status) {
  const Rows rows = status.empty() ? db_.Query("SELECT email, salt, hash, status FROM accounts")
                                   : db_.Query("SELECT email, salt, hash, status FROM accounts WHERE status = $1", {status});
  std::vector<Account> out;
  for (const auto& r : rows) out.push_back({r[0], r[1], r[2], r[3]});
  // By bytes, whatever the database's collation.
  std::sort(out.begin(), out.end(), [](const Account& a, const Account& b) { return a.email < b.email; });
  return out;
}

bool Accounts::SetPassword(const std::string& email, const std::string& salt, const std::string& hash) {
  if (db_.Query("UPDATE accounts SET salt = $1, hash = $2 WHERE email = $3 RETURNING email", {salt, hash, email})
          .empty()) {
    return false;
  }
  db_.Query("DELETE FROM sessions WHERE email = $1", {email});
  return true;
}

bool Accounts::Delete(const std::string& email) {
  // The account first: a sign-in under way can then add no session that
  // outlives it (a session's owner is looked up in accounts).
  if (db_.Query("DELETE FROM accounts WHERE email = $1 RETURNING email", {email}).empty()) return false;
  db_.Query("DELETE FROM sessions WHERE email = $1", {email});
  db_.Query("DELETE FROM tickets WHERE email = $1", {email});
  return true;
}

void Accounts::AddSession(const std::string& tokenHash, const std::string& email, const std::string& device,
                          int64_t expires) {
  db_.Query("INSERT INTO sessions(token_hash, email, device, expires) VALUES($1, $2, $3, $4)",
            {tokenHash, email, device, str(expires)});
}

bool Accounts::SignedIn(const std::string& tokenHash, const std::string& email, const std::string& device,
                        int64_t expires, const std::string& checkedHash) {
  // Only while the account is still the one whose password was checked: a
  // delete or a new password between the check and this insert would
  // otherwise leave a live session behind it (and one for whoever is
  // given the address next).
  return !db_
              .Query("INSERT INTO sessions(token_hash, email, device, expires) SELECT $1, $2, $3, $4 "
                     "WHERE EXISTS (SELECT 1 FROM accounts WHERE email = $2 AND hash = $5 AND status = 'active') "
                     "RETURNING token_hash",
                     {tokenHash, email, device, str(expires), checkedHash})
              .empty();
}

std::optional<SessionOwner> Accounts::Session(const std::string& tokenHash, int64_t now) {
  auto rows = db_.Query(
      "SELECT s.token_hash, a.email, a.status, s.expires FROM sessions s JOIN accounts a ON a.email = s.email "
      "WHERE s.token_hash = $1 AND s.expires > $2",
      {tokenHash, str(now)});
  if (rows.empty()) return std::nullopt;
  return SessionOwner{rows[0][0], rows[0][1], rows[0][2], num(rows[0][3])};
}

void Accounts::ExtendSession(const std::string& tokenHash, int64_t expires) {
  db_.Query("UPDATE sessions SET expires = $1 WHERE token_hash = $2", {str(expires), tokenHash});
}

void Accounts::EndSession(const std::string& tokenHash) {
  db_.Query("DELETE FROM sessions WHERE token_hash = $1", {tokenHash});
}

void Accounts::AddTicket(const std::string& ticketHash, const std::string& email, const std::string& game,
                         const std::string& version, int64_t expires) {
  db_.Query("INSERT INTO tickets(ticket_hash, email, game, version, expires) VALUES($1, $2, $3, $4, $5)",
            {ticketHash, email, game, version, str(expires)});
}

std::optional<Ticket> Accounts::TakeTicket(const std::string& ticketHash) {
  auto rows = db_.Query("DELETE FROM tickets WHERE ticket_hash = $1 RETURNING ticket_hash, email, game, expires",
                        {ticketHash});
  if (rows.empty()) return std::nullopt;
  return Ticket{rows[0][0], rows[0][1], rows[0][2], num(rows[0][3])};
}

int64_t Accounts::Take(const std::string& key, int64_t now, int64_t windowStart,
                       const std::function<int64_t(const Strikes&)>& nextAllowed) {
  // Each round that loses the compare-and-set lost it to an attempt that
  // was counted; the count only grows, so the rounds end.
  for (int round = 0; round < 1000; ++round) {
    auto rows = db_.Query("SELECT count, last FROM strikes WHERE key = $1", {key});
    const Strikes seen = rows.empty() ? Strikes{} : Strikes{num(rows[0][0]), num(rows[0][1])};
    const Strikes live = seen.last < windowStart ? Strikes{} : seen;
    const int64_t until = nextAllowed(live);
    if (until > now) return until;
    const bool counted =
        rows.empty()
            ? !db_.Query("INSERT INTO strikes(key, count, last) VALUES($1, 1, $2) ON CONFLICT(key) DO NOTHING "
                         "RETURNING count",
                         {key, str(now)})
                   .empty()
            : !db_.Query("UPDATE strikes SET count = $2, last = $3 WHERE key = $1 AND count = $4 AND last = $5 "
                         "RETURNING count",
                         {key, str(live.count + 1), str(now), str(seen.count), str(seen.last)})
                   .empty();
    if (counted) return 0;
  }
  return now + 1;
}

void Accounts::Untake(const std::string& key) {
  db_.Query("UPDATE strikes SET count = count - 1 WHERE key = $1 AND count > 0", {key});
}

void Accounts::Forgive(const std::string& key) { db_.Query("DELETE FROM strikes WHERE key = $1", {key}); }

void Accounts::Sweep(int64_t now, int64_t strikesBefore) {
  db_.Query("DELETE FROM sessions WHERE expires <= $1", {str(now)});
  db_.Query("DELETE FROM tickets WHERE expires < $1", {str(now)});
  db_.Query("DELETE FROM strikes WHERE last < $1", {str(strikesBefore)});
}

}  // namespace velmorine::server
