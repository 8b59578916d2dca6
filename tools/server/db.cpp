#include "tools/server/db.h"

#include <libpq-fe.h>
#include <sqlite3.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/fs.h"

namespace velmorine::server {
namespace {

// Runs a transaction on a connection that already holds it; on the thread
// that holds it only.
class Within : public Db {
 public:
  explicit Within(std::function<Rows(std::string_view, const std::vector<std::string>&)> run) : run_(std::move(run)) {}
  Rows Query(std::string_view sql, const std::vector<std::string>& params) override { return run_(sql, params); }
  void Exclusive(const std::function<void(Db&)>& fn) override { fn(*this); }

 private:
  std::function<Rows(std::string_view, const std::vector<std::string>&)> run_;
};


// Lends a fixed set of connections, first come first served: one given back
// goes to the longest waiter, so no request waits behind a stream of later
// ones (an unfair lock let some wait hundreds of milliseconds under load).
// A wait is bounded, and so is the number of borrowers at once.
// Thread-safe: Take and Give from any thread.
template <class T>
class Lender {
 public:
  Lender(std::chrono::milliseconds wait, int most) : wait_(wait), most_(most) {}

  void Add(T* item) { Give(item, false); }

  // An item, or DbBusy when none came free in time or too many wait, or
  // DbError once stopped.
  T* Take() {
    std::unique_lock lock(mu_);
    if (stopped_) throw DbError("the service is stopping");
    if (!idle_.empty()) {
      T* item = idle_.back();
      idle_.pop_back();
      ++lent_;
      return item;
    }
    if (most_ > 0 && lent_ + static_cast<int>(waiters_.size()) >= most_) throw DbBusy("too many statements wait");
    Waiter w;
    waiters_.push_back(&w);
    w.ready.wait_for(lock, wait_, [&] { return w.item != nullptr || stopped_; });
    if (w.item) {
      ++lent_;
      return w.item;
    }
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &w));
    if (stopped_) throw DbError("the service is stopping");
    throw DbBusy("no database connection came free in time");
  }

  void Give(T* item, bool wasLent = true) {
    std::lock_guard lock(mu_);
    if (wasLent) --lent_;
    if (waiters_.empty()) {
      idle_.push_back(item);
      return;
    }
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    w->item = item;
    w->ready.notify_one();
  }

  void Stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    for (Waiter* w : waiters_) w->ready.notify_one();
  }

  DbStats Stats() {
    std::lock_guard lock(mu_);
    return {lent_, static_cast<int>(waiters_.size())};
  }

  struct Loan {
    explicit Loan(Lender& l) : lender(l), item(l.Take()) {}
    ~Loan() { lender.Give(item); }
    Loan(const Loan&) = delete;
    Loan& operator=(const Loan&) = delete;
    Lender& lender;
    T* item;
  };

 private:
  struct Waiter {
    std::condition_variable ready;
    T* item = nullptr;
  };
  const std::chrono::milliseconds wait_;
  const int most_;
  std::mutex mu_;
  std::deque<Waiter*> waiters_;
  std::vector<T*> idle_;
  int lent_ = 0;
  bool stopped_ = false;
};

// --- SQLite: one connection writes, one statement at a time (each takes
// microseconds), and a few others read beside it: in WAL mode a reader
// never waits for a writer, so a write that waits for another process's
// lock (or a long transaction) holds up no read.

// One connection and the statements it has prepared. Used by one thread at
// a time: the one it is lent to.
class SqliteConn {
 public:
  SqliteConn(const std::string& path, const DbOptions& o, bool reader) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) {
      std::string e = db_ ? sqlite3_errmsg(db_) : "out of memory";
      sqlite3_close(db_);
      db_ = nullptr;
      throw DbError("open " + path + ": " + e);
    }
    // Another process's write lock is waited for as long as a statement may
    // take.
    sqlite3_busy_timeout(db_, static_cast<int>(o.statementTimeout.count()));
    // NORMAL: a commit survives the process being killed; sessions and
    // tickets need no flush to disk each. The file is first read here: one
    // that is no database fails now, named.
    try {
      if (reader) {
        Run("PRAGMA query_only=1", {});
      } else {
        Run("PRAGMA journal_mode=WAL", {});
        Run("PRAGMA synchronous=NORMAL", {});
      }
    } catch (const DbError& e) {
      cache_.clear();
      sqlite3_close(db_);
      db_ = nullptr;
      throw DbError(path + ": " + e.what());
    }
  }
  ~SqliteConn() {
    cache_.clear();
    sqlite3_close(db_);
  }
  SqliteConn(const SqliteConn&) = delete;
  SqliteConn& operator=(const SqliteConn&) = delete;

  sqlite3* handle() const { return db_; }

  Rows Run(std::string_view sql, const std::vector<std::string>& params) {
    sqlite3_stmt* st = prepared(sql);
    Reset after{st};
    for (size_t i = 0; i < params.size(); ++i) {
      // By name: "$2" may come before "$1" in a statement.
      const int at = sqlite3_bind_parameter_index(st, ("$" + std::to_string(i + 1)).c_str());
      if (at > 0) sqlite3_bind_text(st, at, params[i].data(), static_cast<int>(params[i].size()), SQLITE_TRANSIENT);
    }
    Rows rows;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      Row row;
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        const auto* t = sqlite3_column_text(st, c);
        row.emplace_back(t ? reinterpret_cast<const char*>(t) : "", static_cast<size_t>(sqlite3_column_bytes(st, c)));
      }
      rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) throw DbError(sqlite3_errmsg(db_));
    return rows;
  }

 private:
  // Prepared once per text and kept (the service runs a handful of
  // statements over and over); reset after each use.
  struct Statement {
    sqlite3_stmt* st = nullptr;
    ~Statement() { sqlite3_finalize(st); }
  };
  struct Reset {
    sqlite3_stmt* st;
    ~Reset() {
      sqlite3_reset(st);
      sqlite3_clear_bindings(st);
    }
  };

  sqlite3_stmt* prepared(std::string_view sql) {
    auto it = cache_.find(sql);
    if (it != cache_.end()) return it->second.st;
    Statement s;
    if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &s.st, nullptr) !=
        SQLITE_OK) {
      throw DbError(sqlite3_errmsg(db_));
    }
    auto& kept = cache_[std::string(sql)];
    std::swap(kept.st, s.st);
    return kept.st;
  }

  sqlite3* db_ = nullptr;
  std::map<std::string, Statement, std::less<>> cache_;
};

// Thread-safe: statements from many threads take their turn, writes on the
// writer, reads (a statement that starts with SELECT) on a free reader.
class Sqlite : public Db {
 public:
  static constexpr int kReaders = 4;

  Sqlite(const std::string& path, const DbOptions& o) : writer_(path, o, false), turn_(o.lendWait, o.most), reading_(o.lendWait, o.most) {
    turn_.Add(&writer_);
    // A file of its own only: each ":memory:" connection is a database of
    // its own.
    if (path.empty() || path == ":memory:" || path.starts_with("file:")) return;
    for (int i = 0; i < kReaders; ++i) {
      readers_.push_back(std::make_unique<SqliteConn>(path, o, true));
      reading_.Add(readers_.back().get());
    }
  }

  Rows Query(std::string_view sql, const std::vector<std::string>& params) override {
    const bool read = !readers_.empty() && sql.starts_with("SELECT");
    Lender<SqliteConn>::Loan turn(read ? reading_ : turn_);
    return turn.item->Run(sql, params);
  }

  void Exclusive(const std::function<void(Db&)>& fn) override {
    Lender<SqliteConn>::Loan turn(turn_);
    writer_.Run("BEGIN IMMEDIATE", {});
    try {
      Within tx([this](std::string_view s, const std::vector<std::string>& p) { return writer_.Run(s, p); });
      fn(tx);
      writer_.Run("COMMIT", {});
    } catch (...) {
      sqlite3_exec(writer_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
  }

  void Abort() override {
    turn_.Stop();
    reading_.Stop();
    sqlite3_interrupt(writer_.handle());
    for (auto& r : readers_) sqlite3_interrupt(r->handle());
  }
  DbStats Stats() override {
    const DbStats w = turn_.Stats(), r = reading_.Stats();
    return {w.lent + r.lent, w.waiting + r.waiting};
  }

 private:
  SqliteConn writer_;
  std::vector<std::unique_ptr<SqliteConn>> readers_;
  Lender<SqliteConn> turn_;     // the writer, one statement at a time, in order of asking
  Lender<SqliteConn> reading_;  // the readers
};

// --- PostgreSQL: a pool of connections; a request borrows one for each
// statement.

struct Result {
  PGresult* r;
  explicit Result(PGresult* p) : r(p) {}
  Result(Result&& o) noexcept : r(std::exchange(o.r, nullptr)) {}
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  ~Result() { PQclear(r); }
};

std::string pgError(PGconn* c, const PGresult* r = nullptr) {
  std::string e = r ? PQresultErrorMessage(r) : c ? PQerrorMessage(c) : "out of memory";
  while (!e.empty() && e.back() == '\n') e.pop_back();
  return e;
}

void check(PGconn* c, const Result& res) {
  const auto status = PQresultStatus(res.r);
  if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) return;
  throw DbError(pgError(c, res.r));
}

using Clock = std::chrono::steady_clock;

// Waits until the socket is ready for `events` (POLLIN, POLLOUT); false
// when the deadline passed or the stop descriptor became readable first.
bool await(int socket, short events, Clock::time_point deadline, int stop) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p[2] = {{socket, events, 0}, {stop, POLLIN, 0}};
    const int n = ::poll(p, 2, static_cast<int>(std::min<int64_t>(left, 60000)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (p[1].revents & POLLIN)) return false;
    if (n > 0) return true;
  }
}

// Used by one thread at a time: the one it is lent to.
struct Conn {
  PGconn* pg = nullptr;  // not made yet, or dropped
  // Statements this connection has prepared, by text: the service runs a
  // handful of statements over and over, and planning each anew costs the
  // server more than running it.
  std::unordered_map<std::string, std::string> prepared;
  ~Conn() { drop(); }

  void drop() {
    PQfinish(pg);
    pg = nullptr;
    prepared.clear();
  }

  // The result of what was sent, within the deadline; a connection that
  // does not answer in time (a server stopped, a network cut without a
  // word) is dropped, to be made again.
  Result await(Clock::time_point deadline, int stop) {
    const int fd = PQsocket(pg);
    for (;;) {
      const int flushed = PQflush(pg);
      if (flushed < 0) break;
      if (flushed == 0) break;
      if (!velmorine::server::await(fd, POLLOUT | POLLIN, deadline, stop)) return late();
      if (!PQconsumeInput(pg)) break;
    }
    // Every result of the statement, until the connection is free again;
    // the first is the statement's. PQgetResult would wait for ever on a
    // connection still busy.
    Result first{nullptr};
    for (;;) {
      while (PQisBusy(pg)) {
        if (!velmorine::server::await(fd, POLLIN, deadline, stop)) return late();
        if (!PQconsumeInput(pg)) break;
      }
      PGresult* r = PQgetResult(pg);
      if (!r) break;
      if (first.r) {
        PQclear(r);
      } else {
        first.r = r;
      }
      if (PQstatus(pg) != CONNECTION_OK) break;
    }
    if (!first.r || PQstatus(pg) != CONNECTION_OK) {
      const std::string e = pgError(pg, first.r);
      drop();
      throw DbError(e.empty() ? "the connection to the database was lost" : e);
    }
    return first;
  }

  [[noreturn]] Result late() {
    drop();
    throw DbError("the database did not answer in time");
  }

  Rows run(std::string_view sql, const std::vector<std::string>& params, bool prepare, Clock::duration timeout,
           int stop) {
    const auto deadline = Clock::now() + timeout;
    std::vector<const char*> values;
    std::vector<int> lengths;
    for (const auto& p : params) {
      values.push_back(p.c_str());
      lengths.push_back(static_cast<int>(p.size()));
    }
    const std::string text(sql);
    const int n = static_cast<int>(params.size());
    int sent;
    if (prepare) {
      auto it = prepared.find(text);
      if (it == prepared.end()) {
        const std::string name = "s" + std::to_string(prepared.size());
        if (!PQsendPrepare(pg, name.c_str(), text.c_str(), n, nullptr)) throw lost();
        check(pg, await(deadline, stop));
        it = prepared.emplace(text, name).first;
      }
      sent = PQsendQueryPrepared(pg, it->second.c_str(), n, values.data(), lengths.data(), nullptr, 0);
    } else {
      sent = PQsendQueryParams(pg, text.c_str(), n, nullptr, values.data(), lengths.data(), nullptr, 0);
    }
    if (!sent) throw lost();
    Result res = await(deadline, stop);
    check(pg, res);
    Rows rows;
    const int count = PQntuples(res.r), cols = PQnfields(res.r);
    rows.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
      Row row;
      for (int c = 0; c < cols; ++c) row.emplace_back(PQgetvalue(res.r, i, c), static_cast<size_t>(PQgetlength(res.r, i, c)));
      rows.push_back(std::move(row));
    }
    return rows;
  }

  DbError lost() {
    const std::string e = pgError(pg);
    drop();
    return DbError(e);
  }
};

// Thread-safe: each statement borrows a connection of its own.
class Postgres : public Db {
 public:
  // Every connection is made now: a wrong URI fails at start, and the first
  // requests do not wait for connections being made.
  Postgres(const std::string& uri, const DbOptions& o)
      : uri_(uri), o_(o), stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), pool_(o.lendWait, o.most) {
    if (!stop_) throw DbError("eventfd: " + std::string(std::strerror(errno)));
    for (int i = 0; i < o.connections; ++i) {
      all_.push_back(std::make_unique<Conn>());
      connect(*all_.back());
      pool_.Add(all_.back().get());
    }
  }

  Rows Query(std::string_view sql, const std::vector<std::string>& params) override {
    Lease l(*this);
    return l.c->run(sql, params, true, lastChance(), stop_.get());
  }

  void Exclusive(const std::function<void(Db&)>& fn) override {
    Lease l(*this);
    auto run = [&](std::string_view s, const std::vector<std::string>& p) {
      if (!l.c->pg) throw DbError("the connection to the database was lost");
      return l.c->run(s, p, false, lastChance(), stop_.get());
    };
    run("BEGIN", {});
    try {
      run("SELECT pg_advisory_xact_lock(7405081)", {});
      Within tx(run);
      fn(tx);
      run("COMMIT", {});
    } catch (...) {
      // A connection still there rolls back; a dropped one took the
      // transaction with it.
      try {
        if (l.c->pg) run("ROLLBACK", {});
      } catch (const DbError&) {
      }
      throw;
    }
  }

  void Abort() override {
    const uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(stop_.get(), &one, sizeof one);
    pool_.Stop();
  }

  DbStats Stats() override { return pool_.Stats(); }

 private:
  // Our side's limit: a second past the server's own statement_timeout,
  // which, when the server is there to apply it, ends the statement first
  // and keeps the connection.
  Clock::duration lastChance() const { return o_.statementTimeout + std::chrono::seconds(1); }

  // Made when first lent after it was dropped (a server restarted, a
  // statement that timed out), within the connect time-out. The settings
  // before the URI are defaults that the URI may change.
  void connect(Conn& c) {
    if (c.pg && PQstatus(c.pg) == CONNECTION_OK && !stale(c)) return;
    c.drop();
    const std::string timeout = std::to_string(std::max<int64_t>(2, o_.connectTimeout.count() / 1000));
    const char* keys[] = {"connect_timeout", "keepalives", "keepalives_idle", "keepalives_interval", "keepalives_count",
                          "tcp_user_timeout", "dbname", nullptr};
    const std::string userTimeout = std::to_string(o_.statementTimeout.count() + 1000);
    const char* values[] = {timeout.c_str(), "1", "30", "10", "3", userTimeout.c_str(), uri_.c_str(), nullptr};
    c.pg = PQconnectStartParams(keys, values, 1);
    if (!c.pg || PQstatus(c.pg) == CONNECTION_BAD) throw unmade(c);
    const auto deadline = Clock::now() + o_.connectTimeout;
    for (;;) {
      const auto state = PQconnectPoll(c.pg);
      if (state == PGRES_POLLING_OK) break;
      if (state == PGRES_POLLING_FAILED) throw unmade(c);
      const short events = state == PGRES_POLLING_READING ? POLLIN : POLLOUT;
      if (!await(PQsocket(c.pg), events, deadline, stop_.get())) {
        c.drop();
        throw DbError("connect: the database did not answer in time");
      }
    }
    if (PQsetnonblocking(c.pg, 1) != 0) throw unmade(c);
    // Notices ("already exists, skipping") are the server talking to itself.
    PQsetNoticeProcessor(c.pg, [](void*, const char*) {}, nullptr);
    const std::string ms = std::to_string(o_.statementTimeout.count());
    c.run("SELECT set_config('statement_timeout', $1, false), set_config('lock_timeout', $1, false)", {ms}, false,
          lastChance(), stop_.get());
  }

  // An idle connection has nothing to read (the service listens for no
  // notification): anything there is the server ending it (restarted, its
  // backend killed), said before its socket closed.
  static bool stale(Conn& c) {
    pollfd p{PQsocket(c.pg), POLLIN, 0};
    return ::poll(&p, 1, 0) != 0;
  }

  DbError unmade(Conn& c) {
    const std::string e = pgError(c.pg);
    c.drop();
    return DbError("connect: " + e);
  }

  struct Lease {
    explicit Lease(Postgres& p) : loan(p.pool_), c(loan.item) { p.connect(*c); }
    Lender<Conn>::Loan loan;
    Conn* c;
  };

  const std::string uri_;
  const DbOptions o_;
  const Fd stop_;  // readable once Abort is called
  std::vector<std::unique_ptr<Conn>> all_;
  Lender<Conn> pool_;
};

}  // namespace

bool IsPostgres(const std::string& where) {
  return where.starts_with("postgresql://") || where.starts_with("postgres://");
}

std::unique_ptr<Db> OpenDb(const std::string& where, DbOptions o) {
  if (IsPostgres(where)) {
    // Two per core: each request holds one for microseconds, and more only
    // adds server processes fighting for the same cores.
    if (o.connections <= 0) o.connections = 2 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    return std::make_unique<Postgres>(where, o);
  }
  return std::make_unique<Sqlite>(where, o);
}

std::unique_ptr<Db> OpenDb(const std::string& where, int connections) {
  DbOptions o;
  o.connections = connections;
  return OpenDb(where, o);
}

}  // namespace velmorine::server
