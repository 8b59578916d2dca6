// Where the account service keeps its tables: an embedded SQLite file or a
// PostgreSQL server, behind one small interface. Statements are written once
// for both: parameters are $1, $2, … and every value goes in and comes out as
// text.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velmorine::server {

using Row = std::vector<std::string>;
using Rows = std::vector<Row>;

// A statement the database refused, or a connection that could not be made.
struct DbError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// No connection came free in time, or too many statements wait already.
struct DbBusy : DbError {
  using DbError::DbError;
};

// How long the database may keep a request. Every wait is bounded, so that a
// database that hangs (stopped, or cut off without a word) costs requests
// a bounded time, and never holds every worker.
struct DbOptions {
  int connections = 0;  // PostgreSQL's, made at start; 0: two per core
  // A statement: its time-out on the server (and lock_timeout), and a
  // second more on our side, past which its connection is dropped and made
  // again for the next one.
  std::chrono::milliseconds statementTimeout{5000};
  std::chrono::milliseconds connectTimeout{5000};
  // For a free connection (SQLite: for its turn); then DbBusy.
  std::chrono::milliseconds lendWait{1000};
  // Statements running or waiting at once; past it DbBusy at once, so that
  // workers stay free for requests that need no database. 0: no bound.
  int most = 0;
};

struct DbStats {
  int lent = 0;     // connections lent now
  int waiting = 0;  // statements waiting for one
};

// Thread-safe: every worker runs its statements on the one Db at once
// (each back end lends its connections one statement or transaction at a
// time).
class Db {
 public:
  virtual ~Db() = default;
  // Runs one statement; the rows it gives (NULL reads as "").
  virtual Rows Query(std::string_view sql, const std::vector<std::string>& params = {}) = 0;
  // Runs fn in one transaction on one connection, alone among every process
  // that shares the database (schema changes at start); rolled back if fn
  // throws.
  virtual void Exclusive(const std::function<void(Db&)>& fn) = 0;
  // Ends what runs or waits now, and all that comes after, with DbError:
  // the process is stopping, and no hung statement keeps it.
  virtual void Abort() {}
  virtual DbStats Stats() { return {}; }
};

// "postgresql://…" or "postgres://…" (a libpq connection URI) opens a pool
// of connections; anything else is a SQLite file.
std::unique_ptr<Db> OpenDb(const std::string& where, DbOptions options);
std::unique_ptr<Db> OpenDb(const std::string& where, int connections = 0);

bool IsPostgres(const std::string& where);

}  // namespace velmorine::server
