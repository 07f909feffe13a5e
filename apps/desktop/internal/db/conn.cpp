#include "internal/db/conn.h"

#include <algorithm>

#include "internal/base/format.h"
#include "internal/base/text.h"

namespace varlo::db::internal {

namespace {

// How many virtual-machine steps SQLite runs between checks of the context.
constexpr int kProgressSteps = 1000;
constexpr int kBusyTimeoutMs = 5000;

bool IsBlank(const char* p, const char* end) {
  for (; p < end; ++p) {
    if (!base::IsAsciiSpace(*p) && *p != ';') return false;
  }
  return true;
}

base::Error ArgCountError(size_t want, size_t got) {
  return base::Errorf("sql: expected %d arguments, got %d", want, got);
}

base::Status Bind(sqlite3* db, sqlite3_stmt* st, const std::vector<Value>& vals, size_t first,
                  int n, bool copy) {
  auto destructor = copy ? SQLITE_TRANSIENT : SQLITE_STATIC;
  for (int i = 0; i < n; ++i) {
    const Value& v = vals[first + i];
    int rc = SQLITE_OK;
    int pos = i + 1;
    if (std::holds_alternative<std::monostate>(v)) {
      rc = sqlite3_bind_null(st, pos);
    } else if (auto* iv = std::get_if<int64_t>(&v)) {
      rc = sqlite3_bind_int64(st, pos, *iv);
    } else if (auto* dv = std::get_if<double>(&v)) {
      rc = sqlite3_bind_double(st, pos, *dv);
    } else if (auto* sv = std::get_if<std::string>(&v)) {
      rc = sqlite3_bind_text64(st, pos, sv->data(), sv->size(), destructor, SQLITE_UTF8);
    } else if (auto* bv = std::get_if<Blob>(&v)) {
      rc = sqlite3_bind_blob64(st, pos, bv->bytes.data(), bv->bytes.size(), destructor);
    }
    if (rc != SQLITE_OK) return SqliteErr(db, rc);
  }
  return base::Ok();
}

// An interrupted statement reports the context's own error, so callers can
// tell a cancel from a database failure.
base::Error StepError(Conn* conn, const base::Context& ctx, int rc) {
  if (rc == SQLITE_INTERRUPT) {
    if (auto e = ctx.Err()) return *e;
  }
  return SqliteErr(conn->raw(), rc);
}

struct StmtGuard {
  Conn* conn;
  sqlite3_stmt* st;
  ~StmtGuard() { conn->Recycle(st); }
};

}  // namespace

base::Error SqliteErr(sqlite3* db, int rc) {
  int extended = db ? sqlite3_extended_errcode(db) : rc;
  if (extended == SQLITE_OK) extended = rc;
  std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return base::Error::Typed(std::move(text), SqliteError{rc & 0xff, extended});
}

base::Result<std::unique_ptr<Conn>> Conn::Open(const std::string& path, Mode mode) {
  // This SQLite is built to read "file:" names as URIs; a plain path that
  // happens to start that way must still name a file.
  std::string name = path;
  if (name.rfind("file:", 0) == 0) name = "./" + name;
  const bool memory = path == ":memory:";

  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  if (mode == Mode::kWrite) flags |= SQLITE_OPEN_CREATE;
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &raw, flags, nullptr);
  if (rc != SQLITE_OK) {
    base::Error err = SqliteErr(raw, rc);
    sqlite3_close_v2(raw);
    return err;
  }
  std::unique_ptr<Conn> conn(new Conn(raw));
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_progress_handler(raw, kProgressSteps, &Conn::OnProgress, conn.get());

  const char* pragmas = nullptr;
  if (mode == Mode::kReadOnly) {
    sqlite3_busy_timeout(raw, kBusyTimeoutMs);
    pragmas = "PRAGMA foreign_keys = ON; PRAGMA query_only = ON;";
  } else if (memory) {
    pragmas = "PRAGMA foreign_keys = ON; PRAGMA secure_delete = ON;";
  } else {
    sqlite3_busy_timeout(raw, kBusyTimeoutMs);
    // FULL syncs the log at every commit, so what the user did (a send, a
    // move, a draft) survives a power cut. Storing fetched mail, which can be
    // fetched again, relaxes that per transaction (Durability::kRelaxed).
    // Checkpoints copy the log into the file and sync it; storing a chunk
    // of mail dirties thousands of index pages, so at the default (every
    // 1000 pages, 4 MiB) nearly every commit paid for one. A larger log
    // copies each page once for many commits: every checkpoint rewrites
    // the pages that every batch touches (the thread and folder indexes'
    // hot pages), so at 10,000 pages storing 100,000 messages wrote the
    // file over again 1.6 times, at 50,000 (200 MiB) 1.2 times. The log
    // file is cut back to 64 MiB after a checkpoint.
    pragmas =
        "PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL; PRAGMA secure_delete = ON; "
        "PRAGMA synchronous = FULL; PRAGMA wal_autocheckpoint = 50000; "
        "PRAGMA journal_size_limit = 67108864;";
  }
  rc = sqlite3_exec(raw, pragmas, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return SqliteErr(raw, rc);
  // Lists and counts walk the thread and membership indexes of the whole
  // mailbox, and storing mail inserts into all of them at random places;
  // SQLite's default page cache (2 MiB) holds a fraction of them. The one
  // writer gets more, since its misses are reads and its evictions writes.
  // Readers do not map the file: on a freshly opened handle every mapped
  // page's first touch cost far more than reading it into the cache (the
  // window's first list took ~70 ms of CPU mapped, ~15 ms read), and warm
  // counts read no faster mapped.
  rc =
      sqlite3_exec(raw,
                   mode == Mode::kWrite ? "PRAGMA cache_size = -65536; PRAGMA temp_store = MEMORY;"
                                        : "PRAGMA cache_size = -32768; PRAGMA temp_store = MEMORY;",
                   nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return SqliteErr(raw, rc);
  return conn;
}

Conn::~Conn() {
  for (auto& [sql, c] : cache_) sqlite3_finalize(c.stmt);
  sqlite3_close_v2(db_);
}

base::Result<sqlite3_stmt*> Conn::Prepare(std::string_view sql, const char** tail) {
  const char* end = sql.data() + sql.size();
  if (auto it = cache_.find(std::string(sql)); it != cache_.end()) {
    auto node = cache_.extract(it);
    sqlite3_stmt* st = node.mapped().stmt;
    owned_.emplace(st, std::move(node.key()));
    *tail = end;
    return st;
  }
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &st, tail);
  if (rc != SQLITE_OK) return SqliteErr(db_, rc);
  if (st && IsBlank(*tail, end)) owned_.emplace(st, std::string(sql));
  return st;
}

void Conn::Recycle(sqlite3_stmt* st) {
  if (!st) return;
  auto it = owned_.find(st);
  if (it == owned_.end()) {
    sqlite3_finalize(st);
    return;
  }
  std::string sql = std::move(it->second);
  owned_.erase(it);
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  if (cache_.contains(sql)) {
    sqlite3_finalize(st);
    return;
  }
  if (cache_.size() >= kStatementCacheSize) {
    auto oldest = cache_.begin();
    for (auto c = cache_.begin(); c != cache_.end(); ++c) {
      if (c->second.last_use < oldest->second.last_use) oldest = c;
    }
    sqlite3_finalize(oldest->second.stmt);
    cache_.erase(oldest);
  }
  cache_.emplace(std::move(sql), Cached{st, ++uses_});
}

int Conn::OnProgress(void* self) {
  auto* c = static_cast<Conn*>(self);
  return c->active_ && c->active_->Done() ? 1 : 0;
}

Lease::Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    Release();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
  }
  return *this;
}

Lease::~Lease() { Release(); }

void Lease::Release() {
  if (conn_ && pool_) pool_->Return(std::move(conn_));
  conn_.reset();
  pool_.reset();
}

void Lease::Discard() {
  if (conn_ && pool_) pool_->Discard(std::move(conn_));
  conn_.reset();
  pool_.reset();
}

namespace {

// The size, in log pages, at which a commit checkpoints the log: the
// wal_autocheckpoint setting, which a commit hook of our own replaces.
constexpr int kCheckpointPages = 50000;

}  // namespace

void Conn::SetCommitHook(std::shared_ptr<std::function<void()>> hook) {
  commit_hook_ = std::move(hook);
  if (commit_hook_) {
    sqlite3_wal_hook(db_, &Conn::OnWalCommit, this);
  } else {
    sqlite3_wal_autocheckpoint(db_, kCheckpointPages);
  }
}

int Conn::OnWalCommit(void* self, sqlite3* db, const char* name, int pages) {
  auto* c = static_cast<Conn*>(self);
  // Called once the commit is in the log, so the hook sees it durable.
  if (c->commit_hook_ && *c->commit_hook_) (*c->commit_hook_)();
  if (pages >= kCheckpointPages) sqlite3_wal_checkpoint(db, name);
  return SQLITE_OK;
}

void Pool::SetCommitHook(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  commit_hook_ = fn ? std::make_shared<std::function<void()>>(std::move(fn)) : nullptr;
  for (auto& c : idle_) c->SetCommitHook(commit_hook_);
}

base::Status Pool::Warm() {
  auto lease = Acquire(base::Context::Background());
  if (!lease) return lease.error();
  return base::Ok();
}

base::Result<Lease> Pool::Acquire(const base::Context& ctx) {
  base::Context::AfterFuncHandle wake;
  bool registered = false;
  struct StopWake {
    base::Context::AfterFuncHandle* h;
    bool* on;
    ~StopWake() {
      if (*on) h->Stop();
    }
  } stop_wake{&wake, &registered};

  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return ErrClosed;
    if (auto e = ctx.Err()) return *e;
    if (!idle_.empty()) {
      std::unique_ptr<Conn> c = std::move(idle_.back());
      idle_.pop_back();
      holders_.emplace_back(c.get(), std::this_thread::get_id());
      return Lease(shared_from_this(), std::move(c));
    }
    if (open_ < max_open_) {
      ++open_;
      lock.unlock();
      auto c = Conn::Open(path_, mode_);
      lock.lock();
      if (!c) {
        --open_;
        cv_.notify_one();
        return c.error();
      }
      if (commit_hook_) (*c)->SetCommitHook(commit_hook_);
      holders_.emplace_back(c->get(), std::this_thread::get_id());
      return Lease(shared_from_this(), std::move(*c));
    }
    const auto me = std::this_thread::get_id();
    if (std::all_of(holders_.begin(), holders_.end(),
                    [me](const auto& h) { return h.second == me; })) {
      return ErrConnectionHeld;
    }
    if (!registered) {
      // Registered unlocked: the callback takes the lock and may run at once.
      lock.unlock();
      wake = ctx.AfterFunc([self = shared_from_this()] {
        std::lock_guard g(self->mu_);
        self->cv_.notify_all();
      });
      registered = true;
      lock.lock();
      continue;
    }
    cv_.wait(lock);
  }
}

void Pool::Return(std::unique_ptr<Conn> conn) {
  std::unique_ptr<Conn> to_close;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(holders_.begin(), holders_.end(),
                           [&](const auto& h) { return h.first == conn.get(); });
    if (it != holders_.end()) holders_.erase(it);
    if (closed_) {
      --open_;
      to_close = std::move(conn);
    } else {
      idle_.push_back(std::move(conn));
    }
  }
  cv_.notify_all();
}

void Pool::Discard(std::unique_ptr<Conn> conn) {
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(holders_.begin(), holders_.end(),
                           [&](const auto& h) { return h.first == conn.get(); });
    if (it != holders_.end()) holders_.erase(it);
    --open_;
  }
  cv_.notify_all();
  conn.reset();  // closed outside the lock
}

base::Status Pool::Close() {
  std::vector<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Ok();
    closed_ = true;
    open_ -= static_cast<int>(idle_.size());
    idle.swap(idle_);
  }
  cv_.notify_all();
  return base::Ok();
}

RowsState::~RowsState() { Finish(); }

void RowsState::Finish() {
  // A statement still open here always has its connection held, through the
  // lease or the transaction it is registered with.
  if (stmt) conn->Recycle(stmt);
  stmt = nullptr;
  on_row = false;
  if (owner) {
    std::erase(owner->open_rows, this);
    owner = nullptr;
  }
  lease.Release();
}

TxState::~TxState() { ReleaseConnection(); }

void TxState::FinishOpenRows() {
  while (!open_rows.empty()) open_rows.back()->Finish();
}

base::Status TxState::Relax(const base::Context& ctx) {
  constexpr int64_t kNormal = 1;
  int64_t level = 0;
  {
    Rows rows = TRY(QueryOn(conn, Lease(), nullptr, ctx, "PRAGMA synchronous", Args()));
    if (!rows.Next()) return rows.Err();
    TRY(rows.Scan(level));
  }
  if (level <= kNormal) return base::Ok();
  TRY(ExecOn(conn, ctx, "PRAGMA synchronous = NORMAL", Args()));
  restore_synchronous = level;
  return base::Ok();
}

void TxState::ReleaseConnection() {
  if (restore_synchronous >= 0 && lease.conn() != nullptr) {
    // (SQLite refuses the change while a transaction is still open.)
    auto r = ExecOn(conn, base::Context::Background(),
                    base::Sprintf("PRAGMA synchronous = %d", restore_synchronous), Args());
    restore_synchronous = -1;
    if (!r) {
      lease.Discard();
      return;
    }
  }
  lease.Release();
}

base::Result<ExecResult> ExecOn(Conn* conn, const base::Context& ctx, std::string_view sql,
                                const Args& args) {
  const auto& vals = args.values();
  size_t next = 0;
  ExecResult res;
  const char* p = sql.data();
  const char* end = p + sql.size();
  while (p < end) {
    if (auto e = ctx.Err()) return *e;
    const char* tail = nullptr;
    sqlite3_stmt* st = TRY(conn->Prepare(std::string_view(p, end - p), &tail));
    p = tail;
    if (!st) continue;
    StmtGuard guard{conn, st};
    int rc;
    const int n = sqlite3_bind_parameter_count(st);
    if (next + n > vals.size() || (IsBlank(tail, end) && next + n != vals.size())) {
      return ArgCountError(next + n, vals.size());
    }
    TRY(Bind(conn->raw(), st, vals, next, n, /*copy=*/false));
    next += n;
    Conn::ActiveGuard active(conn, &ctx);
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return StepError(conn, ctx, rc);
    res.rows_affected = sqlite3_changes64(conn->raw());
  }
  if (next != vals.size()) return ArgCountError(next, vals.size());
  res.last_insert_id = sqlite3_last_insert_rowid(conn->raw());
  return res;
}

base::Result<Rows> QueryOn(Conn* conn, Lease lease, TxState* owner, const base::Context& ctx,
                           std::string_view sql, const Args& args) {
  if (auto e = ctx.Err()) return *e;
  const char* tail = nullptr;
  sqlite3_stmt* st = TRY(conn->Prepare(sql, &tail));
  if (!st) return base::Error::New("sql: empty query");
  auto state = std::make_unique<RowsState>();
  state->stmt = st;
  state->conn = conn;
  state->lease = std::move(lease);
  state->ctx = ctx;
  if (owner) {
    state->owner = owner;
    owner->open_rows.push_back(state.get());
  }
  const int n = sqlite3_bind_parameter_count(st);
  if (static_cast<size_t>(n) != args.size()) return ArgCountError(n, args.size());
  TRY(Bind(conn->raw(), st, args.values(), 0, n, /*copy=*/true));
  const int cols = sqlite3_column_count(st);
  for (int i = 0; i < cols; ++i) {
    const char* name = sqlite3_column_name(st, i);
    state->names.emplace_back(name ? name : "");
  }
  return Rows(std::move(state));
}

}  // namespace varlo::db::internal
