// Where the account service keeps its tables: an embedded SQLite file or a
// PostgreSQL server, behind one small interface. Statements are written once
// for both: parameters are $1, $2, … and every value goes in and comes out as
// text.
#pragma once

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
};

// "postgresql://…" or "postgres://…" (a libpq connection URI) opens a pool
// of that many connections (0: two per core); anything else is a SQLite
// file.
std::unique_ptr<Db> OpenDb(const std::string& where, int connections = 0);

bool IsPostgres(const std::string& where);

}  // namespace velmorine::server
