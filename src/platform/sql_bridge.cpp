#include "platform/sql_bridge.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "platform/commands.hpp"

namespace mx::sql {

using Clock = std::chrono::steady_clock;

// The text starts with a fixed prefix followed by the extended code. error_code below reads that
// code back to tell a busy file from other failures.
std::string database_error(int extended_code, const std::string& message) {
    return "error returned from database: (code: " + std::to_string(extended_code) + ") " + message;
}

std::string database_error(sqlite3* db) {
    // A null handle means SQLite could not allocate one, so the out-of-memory code and its text
    // are reported.
    if (!db) return database_error(SQLITE_NOMEM, sqlite3_errstr(SQLITE_NOMEM));
    return database_error(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
}

void create_private_file(const std::string& path) {
    // O_EXCL leaves an existing file untouched, and O_NOFOLLOW refuses a symbolic link as the
    // final name. Any failure returns silently, and sqlite3_open_v2 then opens or reports on the
    // path itself.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    // The creation mask may have cleared bits of 0600; set exactly 0600.
    (void)::fchmod(fd, 0600);
    ::close(fd);
}

bool decode_value(const Json& v, Value& out) {
    switch (v.type()) {
        case Json::value_t::null:
            out = std::monostate{};
            return true;
        case Json::value_t::boolean:
            // SQLite has no boolean type, so true binds as 1 and false as 0.
            out = std::int64_t{v.get<bool>() ? 1 : 0};
            return true;
        case Json::value_t::number_integer:
            out = v.get<std::int64_t>();
            return true;
        case Json::value_t::number_unsigned: {
            auto u = v.get<std::uint64_t>();
            // Unsigned values above INT64_MAX become doubles and lose precision:
            // 18446744073709551615 binds as 1.8446744073709552e19.
            if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                out = static_cast<std::int64_t>(u);
            else
                out = static_cast<double>(u);
            return true;
        }
        case Json::value_t::number_float:
            out = v.get<double>();
            return true;
        case Json::value_t::string:
            // The Value keeps a view into the JSON string, not a copy, so the JSON must outlive
            // the decoded values.
            out = std::string_view(v.get_ref<const std::string&>());
            return true;
        // Arrays and objects cannot be bound, so one of them fails the whole decoding.
        default:
            return false;
    }
}

Result<std::vector<Value>> decode_values(const Json& values) {
    std::vector<Value> out;
    // A null list means the query has no parameters and gets an empty vector.
    if (values.is_null()) return Result<std::vector<Value>>::ok(std::move(out));
    if (!values.is_array()) return Result<std::vector<Value>>::err(kComplexParameter);
    // The vector is sized first so that each slot can be assigned in place by decode_value.
    out.resize(values.size());
    std::size_t i = 0;
    for (const Json& v : values) {
        if (!decode_value(v, out[i++])) return Result<std::vector<Value>>::err(kComplexParameter);
    }
    return Result<std::vector<Value>>::ok(std::move(out));
}

// ---------------------------------------------------------------- reach guard

namespace {

// The refusal the guard gave on this thread for the statement being prepared
// or run; the authorizer runs on the thread that prepares or steps.
thread_local std::string t_refusal;

bool same_name(const char* a, const char* b) { return a && b && sqlite3_stricmp(a, b) == 0; }

// Records the refusal text on this thread before answering SQLITE_DENY, which makes the prepare
// fail.
int deny(std::string text) {
    t_refusal = std::move(text);
    return SQLITE_DENY;
}

int reach_authorizer(void* refuse_control, int action, const char* arg1, const char* arg2, const char*,
                     const char*) {
    switch (action) {
        case SQLITE_ATTACH:
            // A plain VACUUM attaches a private temporary database with an
            // empty name; any named file is another database on the disk.
            if (arg1 && arg1[0] == '\0') return SQLITE_OK;
            return deny(kRefusedAttach);
        case SQLITE_DETACH:
            return deny(kRefusedDetach);
        case SQLITE_PRAGMA:
            if (!arg2) return SQLITE_OK;  // reading a setting
            if (same_name(arg1, "journal_mode")) {
                return same_name(arg2, "wal") ? SQLITE_OK : deny(refused_pragma("journal_mode"));
            }
            for (const char* name : {"synchronous", "writable_schema", "trusted_schema"}) {
                if (same_name(arg1, name)) return deny(refused_pragma(name));
            }
            return SQLITE_OK;
        case SQLITE_FUNCTION:
            // Only a call of the function named load_extension is refused.
            return same_name(arg2, "load_extension") ? deny(kRefusedExtension) : SQLITE_OK;
        case SQLITE_TRANSACTION:
            // Transaction statements are refused only when guard_reach got a non-null flag. No
            // text is recorded in that case, so the failure carries SQLite's own message.
            return refuse_control ? SQLITE_DENY : SQLITE_OK;
        default:
            return SQLITE_OK;
    }
}

// A statement the guard refused fails (SQLITE_DENY never lets it run); its
// refusal then explains the failure better than SQLite's "not authorized".
bool refused_by_guard() { return !t_refusal.empty(); }

}  // namespace

std::string refused_pragma(const std::string& name) {
    return "Instrução SQLite recusada: PRAGMA " + name + " não pode ser alterado nesta conexão.";
}

void guard_reach(sqlite3* db, bool refuse_transaction_control) {
    // Defensive mode is switched on before the authorizer, for every guarded connection.
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    // The static int is only a non-null marker that outlives every connection; the authorizer
    // never reads its value.
    static int refuse = 1;
    sqlite3_set_authorizer(db, reach_authorizer, refuse_transaction_control ? &refuse : nullptr);
}

// ---------------------------------------------------------------- Connection

Result<Connection> Connection::open(const std::string& path, const Options& options) {
    // Creating the file ahead of SQLite gives a new database mode 0600.
    if (options.create_if_missing) create_private_file(path);
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
    if (options.create_if_missing) flags |= SQLITE_OPEN_CREATE;
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    // The handle is wrapped before rc is checked, so a handle that SQLite returns from a failed
    // open is still closed when conn goes out of scope.
    Connection conn(raw);
    if (rc != SQLITE_OK) return Result<Connection>::err(database_error(raw));
    // Extended codes make database_error's text carry, for example, 261 (SQLITE_BUSY_RECOVERY)
    // rather than only 5.
    sqlite3_extended_result_codes(raw, 1);
    if (sqlite3_busy_timeout(raw, options.busy_timeout_ms) != SQLITE_OK)
        return Result<Connection>::err(database_error(raw));
    if (options.foreign_keys) {
        if (auto s = conn.exec("PRAGMA foreign_keys = ON"); !s) return Result<Connection>::err(s.error());
    }
    if (options.wal) {
        // Switching to WAL can fail on a busy file; that error is returned like any other.
        if (auto s = conn.exec("PRAGMA journal_mode = WAL"); !s) return Result<Connection>::err(s.error());
    }
    return Result<Connection>::ok(std::move(conn));
}

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

// The connection closes its own handle before it takes the other's, and self-assignment does
// nothing.
Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        close();
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
    // sqlite3_close_v2 delays the real close until statements still prepared on the handle have
    // been finalized.
    if (db_) sqlite3_close_v2(std::exchange(db_, nullptr));
}

Status Connection::exec(const char* sql) const {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return fail(database_error(db_));
    return ok();
}

// ---------------------------------------------------------------- statements

namespace {

// Finalizes the statement on every return path, unless its pointer was taken away, as happens for
// statements given to the cache.
struct StatementGuard {
    sqlite3_stmt* stmt = nullptr;
    ~StatementGuard() {
        if (stmt) sqlite3_finalize(stmt);
    }
};

int bind_one(sqlite3_stmt* stmt, int index, const Value& value) {
    return std::visit(
        [&](const auto& v) -> int {
            using T = std::decay_t<decltype(v)>;
            // SQLITE_TRANSIENT makes SQLite copy the text when binding, so the views into the JSON
            // only need to live during the bind.
            if constexpr (std::is_same_v<T, std::monostate>)
                return sqlite3_bind_null(stmt, index);
            else if constexpr (std::is_same_v<T, std::int64_t>)
                return sqlite3_bind_int64(stmt, index, v);
            else if constexpr (std::is_same_v<T, double>)
                return sqlite3_bind_double(stmt, index, v);
            else
                return sqlite3_bind_text64(stmt, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        },
        value);
}

Json column_value(sqlite3_stmt* stmt, int i) {
    switch (sqlite3_column_type(stmt, i)) {
        case SQLITE_INTEGER:
            return Json(static_cast<std::int64_t>(sqlite3_column_int64(stmt, i)));
        case SQLITE_FLOAT:
            return Json(sqlite3_column_double(stmt, i));
        case SQLITE_TEXT: {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
            // The byte count, not a terminating NUL, sets the length, so text with embedded NUL
            // bytes is kept whole.
            return Json(
                std::string(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, i))));
        }
        case SQLITE_BLOB: {
            const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, i));
            const int n = sqlite3_column_bytes(stmt, i);
            // A BLOB becomes an array of byte values; the bytes 0x01 0xFF give [1,255].
            Json arr = Json::array();
            for (int k = 0; k < n; ++k) arr.push_back(bytes[k]);
            return arr;
        }
        default:
            // SQL NULL gives JSON null.
            return Json(nullptr);
    }
}

std::string count_mismatch(std::size_t used, std::size_t given) {
    return "A instrução SQLite usa " + std::to_string(used) + " parâmetro(s), mas recebeu " +
           std::to_string(given) + " valor(es).";
}

}  // namespace

StatementCache::~StatementCache() {
    // Cached statements belong to the cache and are finalized with it.
    for (auto& [text, stmt] : kept_) sqlite3_finalize(stmt);
}

sqlite3_stmt* StatementCache::find(std::string_view text) const {
    auto it = kept_.find(text);
    return it == kept_.end() ? nullptr : it->second;
}

void StatementCache::keep(std::string_view text, sqlite3_stmt* stmt) {
    auto [it, added] = kept_.emplace(text, stmt);
    // A text already in the cache keeps its first statement and the new one is finalized. Either
    // way, the caller gives up ownership of stmt.
    if (!added) sqlite3_finalize(stmt);
}

Result<QueryOutcome> run_query(sqlite3* db, std::string_view query, const std::vector<Value>& values,
                               bool collect_rows, const QueryStop& stop, StatementCache* cache) {
    using R = Result<QueryOutcome>;
    // The text is refused here because SQLite would read an embedded NUL as the end of the SQL.
    if (query.find('\0') != std::string_view::npos) return R::err(kNulInQuery);
    // When the guard recorded a refusal on this thread, that text is used instead of the
    // database's message.
    auto failure = [db] { return R::err(refused_by_guard() ? t_refusal : database_error(db)); };
    QueryOutcome out;
    if (collect_rows) out.rows = Json::array();
    // next walks the values in order across every statement of the text. With "INSERT INTO t
    // VALUES (?); INSERT INTO u VALUES (?, ?)" and three values, the first statement takes
    // values[0] and the second takes values[1] and values[2].
    std::size_t next = 0;

    // Binds the statement's share of the values, runs it to its end and
    // counts what it changed; false on a failure, whose text is then in
    // `error` (empty: the database's own).
    std::string error;
    auto run_statement = [&](sqlite3_stmt* stmt) {
        const int params = sqlite3_bind_parameter_count(stmt);
        // Too few remaining values fail before anything is bound. Surplus values are only detected
        // after the last statement has run.
        if (next + static_cast<std::size_t>(params) > values.size()) {
            error = count_mismatch(next + static_cast<std::size_t>(params), values.size());
            return false;
        }
        for (int i = 1; i <= params; ++i) {
            if (bind_one(stmt, i, values[next++]) != SQLITE_OK) return false;
        }
        const auto total_before = sqlite3_total_changes64(db);
        std::vector<std::string> names;
        for (;;) {
            const int rc = sqlite3_step(stmt);
            if (rc == SQLITE_DONE) break;
            if (rc != SQLITE_ROW) return false;
            if (!collect_rows) continue;
            const int columns = sqlite3_column_count(stmt);
            // Column names are read once per statement, at its first row. Duplicate names share
            // one key, and the later column's value wins.
            if (names.empty()) {
                for (int c = 0; c < columns; ++c) {
                    const char* name = sqlite3_column_name(stmt, c);
                    names.emplace_back(name ? name : "");
                }
            }
            Json row = Json::object();
            for (int c = 0; c < columns; ++c) row[names[static_cast<std::size_t>(c)]] = column_value(stmt, c);
            out.rows.push_back(std::move(row));
        }
        // sqlite3_changes keeps the count of the last data-changing statement;
        // a statement that changed nothing at all must count zero.
        if (sqlite3_total_changes64(db) != total_before) out.changes += sqlite3_changes64(db);
        return true;
    };
    auto failed = [&] { return error.empty() ? failure() : R::err(error); };

    // A cached statement runs alone. It is reset and its bindings cleared first, because an
    // earlier run may have left both behind.
    if (sqlite3_stmt* kept = cache ? cache->find(query) : nullptr) {
        t_refusal.clear();
        sqlite3_reset(kept);
        sqlite3_clear_bindings(kept);
        if (!run_statement(kept)) {
            auto outcome = failed();  // read before the reset touches the error
            // The statement is reset on failure as well, so the cache holds no statement left
            // mid-run.
            sqlite3_reset(kept);
            return outcome;
        }
        sqlite3_reset(kept);
    } else {
        const char* tail = query.data();
        const char* const end = tail + query.size();
        bool first = true;
        while (tail < end) {
            // Cancellation is checked only between statements: the first statement always runs,
            // and a running statement is not interrupted.
            if (!first && stop.cancelled && stop.cancelled(stop.context)) return R::err(stop.text);
            const bool whole_text = first;
            first = false;
            StatementGuard guard;
            const char* rest = nullptr;
            // Cleared before each prepare, so a refusal from an earlier statement on this thread
            // is not reported for this one.
            t_refusal.clear();
            if (sqlite3_prepare_v2(db, tail, static_cast<int>(end - tail), &guard.stmt, &rest) != SQLITE_OK)
                return failure();
            // SQLite always consumes text; a tail that did not move would run
            // the same place for ever, so it ends the loop.
            if (!rest || rest <= tail || rest > end) break;
            tail = rest;
            if (!guard.stmt) continue;  // only blanks or a comment were left
            if (!run_statement(guard.stmt)) return failed();
            // Only a text that is exactly one statement is cached, keyed by the full text; texts
            // with several statements are prepared anew on each call.
            if (cache && whole_text && rest == end) {
                sqlite3_reset(guard.stmt);
                // Ownership moves to the cache, and nulling the guard's pointer keeps the
                // statement from being finalized here.
                cache->keep(query, std::exchange(guard.stmt, nullptr));
            }
        }
    }
    // Leftover values are refused only at this point. Two values for a one-parameter query give
    // count_mismatch(1, 2), after the statement has already run.
    if (next != values.size()) return Result<QueryOutcome>::err(count_mismatch(next, values.size()));
    // sqlite3_last_insert_rowid reports the connection's latest insert, which can be from an
    // earlier query if this one inserted nothing.
    out.last_insert_id = sqlite3_last_insert_rowid(db);
    return Result<QueryOutcome>::ok(std::move(out));
}

// ---------------------------------------------------------------- pool

struct Pool::Idle {
    std::unique_ptr<Lease::Slot> slot;
    // When the connection became idle; reap compares it with idle_timeout.
    Clock::time_point since;
};

// Waiters queue in waiters_ and are handed a result under mutex_. served is set before the notify,
// so a spurious wake-up does not end the wait.
struct Pool::Waiter {
    std::condition_variable ready;
    bool served = false;
    std::unique_ptr<Lease::Slot> slot;  // an idle connection handed over, or
    bool may_open = false;              // the right to open a new one
};

Lease::Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Slot> slot)
    : pool_(std::move(pool)), slot_(std::move(slot)) {}

Lease::Lease(Lease&& other) noexcept : pool_(std::move(other.pool_)), slot_(std::move(other.slot_)) {}

Lease& Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        give_back();
        pool_ = std::move(other.pool_);
        slot_ = std::move(other.slot_);
    }
    return *this;
}

Lease::~Lease() { give_back(); }

void Lease::give_back() {
    // After the move slot_ is null, so a moved-from or already returned lease gives nothing back
    // twice.
    if (pool_ && slot_) pool_->release(std::move(slot_));
    pool_.reset();
}

sqlite3* Lease::handle() const { return slot_ ? slot_->conn.handle() : nullptr; }

Pool::Pool(PoolSettings settings) : settings_(std::move(settings)) {}

Pool::~Pool() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stopping_ = true;
    }
    // The reaper sees stopping_ and ends. It is joined here because it holds a raw pointer to this
    // pool.
    reaper_wake_.notify_all();
    if (reaper_.joinable()) reaper_.join();
}

Result<Connection> Pool::connect() const {
    Connection::Options options;
    options.create_if_missing = settings_.create_if_missing;
    options.busy_timeout_ms = settings_.busy_timeout_ms;
    options.foreign_keys = settings_.foreign_keys;
    options.wal = settings_.wal;
    auto conn = Connection::open(settings_.path, options);
    // Every connection the pool opens gets the authorizer when the settings ask for it, not only
    // the first one.
    if (conn && settings_.guard_reach) guard_reach(conn.value().handle());
    return conn;
}

bool Pool::healthy(const Connection& conn) const {
    // A null connection, or one that cannot run SELECT 1, counts as unhealthy.
    return conn && sqlite3_exec(conn.handle(), "SELECT 1", nullptr, nullptr, nullptr) == SQLITE_OK;
}

namespace {
// The result code carried by a failure text of database_error(), or -1.
int error_code(const std::string& text) {
    const std::string prefix = "error returned from database: (code: ";
    // rfind at position 0 tests for the prefix. stoi then reads the digits and stops at the
    // closing parenthesis.
    if (text.rfind(prefix, 0) != 0) return -1;
    try {
        return std::stoi(text.substr(prefix.size()));
    } catch (const std::exception&) {
        return -1;
    }
}
}  // namespace

Result<std::shared_ptr<Pool>> Pool::create(PoolSettings settings) {
    std::shared_ptr<Pool> pool(new Pool(std::move(settings)));
    // The first connection creates the file and switches it to WAL. A file
    // locked by another process is retried until the acquire time-out; any
    // other failure is answered at once.
    const auto deadline = Clock::now() + pool->settings_.acquire_timeout;
    for (;;) {
        auto conn = pool->connect();
        if (conn) {
            auto slot = std::make_unique<Lease::Slot>();
            slot->conn = std::move(conn.value());
            pool->open_ = 1;
            pool->idle_.push_back(Idle{std::move(slot), Clock::now()});
            break;
        }
        // The low byte of an extended code is its primary code: 261 & 0xff gives 5, SQLITE_BUSY.
        const bool busy = (error_code(conn.error()) & 0xff) == SQLITE_BUSY;
        if (!busy || Clock::now() >= deadline) return Result<std::shared_ptr<Pool>>::err(conn.error());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The reaper starts only after the first connection succeeds. It is given a raw pointer, so
    // the pool never keeps itself alive through it.
    pool->reaper_ = std::thread([raw = pool.get()] { raw->reaper_loop(); });
    return Result<std::shared_ptr<Pool>>::ok(std::move(pool));
}

// Must be called with mutex_ held. It serves waiters from the front while there is an idle
// connection or room under max_connections. Idle connections are taken from the back, most
// recently released first, and one past max_lifetime is dropped while the same waiter is tried
// again.
void Pool::hand_over_locked() {
    const auto now = Clock::now();
    while (!waiters_.empty()) {
        auto& waiter = waiters_.front();
        if (!idle_.empty()) {
            Idle idle = std::move(idle_.back());
            idle_.pop_back();
            if (now - idle.slot->created >= settings_.max_lifetime) {
                --open_;  // closed as the Idle goes out of scope
                continue;
            }
            waiter->slot = std::move(idle.slot);
        } else if (open_ < settings_.max_connections) {
            // open_ counts the new connection as soon as the right to open it is granted, before
            // it exists, so concurrent acquires cannot go over max_connections.
            ++open_;
            waiter->may_open = true;
        } else {
            break;
        }
        waiter->served = true;
        waiter->ready.notify_one();
        waiters_.pop_front();
    }
}

Result<Lease> Pool::acquire() {
    auto waiter = std::make_shared<Waiter>();
    {
        std::unique_lock<std::mutex> lock(mutex_);
        const auto deadline = Clock::now() + settings_.acquire_timeout;
        waiters_.push_back(waiter);
        // The new waiter joins the back while serving starts from the front, so earlier callers
        // are served first.
        hand_over_locked();
        while (!waiter->served) {
            // served is checked again after a time-out, because a hand-over can land just as the
            // wait expires; the lease is then kept.
            if (waiter->ready.wait_until(lock, deadline) == std::cv_status::timeout && !waiter->served) {
                waiters_.erase(std::find(waiters_.begin(), waiters_.end(), waiter));
                return Result<Lease>::err("Tempo esgotado ao aguardar uma conexão SQLite livre.");
            }
        }
    }
    // Runs outside the lock, since the health check and opening a connection can be slow.
    std::unique_ptr<Lease::Slot> slot = std::move(waiter->slot);
    // An unhealthy connection is closed, and its place in open_ is reused for the fresh connection
    // opened below.
    if (slot && settings_.test_before_acquire && !healthy(slot->conn)) slot.reset();  // replaced below
    if (!slot) {
        auto conn = connect();
        if (!conn) {
            std::lock_guard<std::mutex> guard(mutex_);
            // The failed open gives its place back, so the next waiter may try to open one.
            --open_;
            hand_over_locked();
            return Result<Lease>::err(conn.error());
        }
        slot = std::make_unique<Lease::Slot>();
        slot->conn = std::move(conn.value());
    }
    return Result<Lease>::ok(Lease(shared_from_this(), std::move(slot)));
}

// The rollback runs before mutex_ is taken, so a slow rollback does not hold up other callers of
// the pool.
void Pool::release(std::unique_ptr<Lease::Slot> slot) {
    // A statement may have left the connection inside a transaction; it must
    // not hold the write lock while idle or leak into the next caller.
    if (slot->conn && !sqlite3_get_autocommit(slot->conn.handle()))
        sqlite3_exec(slot->conn.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
    std::lock_guard<std::mutex> guard(mutex_);
    // A null connection, or one older than max_lifetime, is closed. Any other goes to the back of
    // idle_ with a fresh idle time.
    if (!slot->conn || Clock::now() - slot->created >= settings_.max_lifetime) {
        slot.reset();
        --open_;
    } else {
        idle_.push_back(Idle{std::move(slot), Clock::now()});
    }
    hand_over_locked();
}

void Pool::reap() {
    // Expired slots are moved out under the lock and destroyed after it is released, so
    // connections close without holding the pool's mutex.
    std::vector<Idle> expired;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        const auto now = Clock::now();
        for (auto it = idle_.begin(); it != idle_.end();) {
            if (now - it->since >= settings_.idle_timeout ||
                now - it->slot->created >= settings_.max_lifetime) {
                expired.push_back(std::move(*it));
                it = idle_.erase(it);
                --open_;
            } else {
                ++it;
            }
        }
        hand_over_locked();
    }
}

void Pool::reaper_loop() {
    // Checks four times per shorter limit, kept between 5 ms and 30 s. An idle_timeout of 10
    // minutes and a max_lifetime of 30 minutes give 150 s, which is clamped to 30 s.
    const auto period = std::clamp(std::min(settings_.idle_timeout, settings_.max_lifetime) / 4,
                                   std::chrono::milliseconds(5), std::chrono::milliseconds(30000));
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        // The predicate makes a stop request end the wait at once instead of after a full period.
        reaper_wake_.wait_for(lock, period, [this] { return stopping_; });
        if (stopping_) break;
        // The lock is dropped because reap takes mutex_ itself.
        lock.unlock();
        reap();
        lock.lock();
    }
}

void Pool::close_idle() {
    // Declared before the guard, so it is destroyed after the lock is released and the connections
    // close outside the mutex.
    std::deque<Idle> closing;
    std::lock_guard<std::mutex> guard(mutex_);
    // Leased connections stay counted in open_ and are not touched.
    open_ -= idle_.size();
    closing.swap(idle_);
    hand_over_locked();
}

std::size_t Pool::open_connections() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return open_;
}

std::size_t Pool::idle_connections() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return idle_.size();
}

// ---------------------------------------------------------------- registry

Status Registry::register_once(const std::string& key, const Factory& make) {
    // The exclusive lock is held while the factory runs, so two callers registering the same key
    // create only one pool. A failing factory leaves nothing registered, and a later call may try
    // again.
    std::unique_lock<std::shared_mutex> lock(mutex_);
    // An existing key succeeds without calling make, even if its pool was built from other
    // settings.
    if (pools_.count(key)) return ok();
    auto pool = make();
    if (!pool) return fail(pool.error());
    pools_.emplace(key, std::move(pool.value()));
    return ok();
}

std::shared_ptr<Pool> Registry::find(const std::string& key) const {
    // A shared lock lets lookups from many threads run together.
    std::shared_lock<std::shared_mutex> lock(mutex_);
    auto it = pools_.find(key);
    return it == pools_.end() ? nullptr : it->second;
}

Registry& registry() {
    // Never destroyed: pools live until the process ends.
    static Registry* instance = new Registry();
    return *instance;
}

}  // namespace mx::sql

// ---------------------------------------------------------------- commands

namespace mx {

namespace {

std::shared_ptr<sql::Pool> registered_pool(const Json& args, const std::string& cmd) {
    const std::string key = arg_string(args, cmd, "db");
    auto pool = sql::registry().find(key);
    // An unknown key ends the command by throwing, rather than by returning a failure.
    if (!pool) throw BridgeRefusal("Banco de dados SQLite não aberto pelo núcleo nativo: " + key);
    return pool;
}

std::vector<sql::Value> decode_bind_values(const Json& args, const std::string& cmd) {
    const Json* values = arg_opt_value(args, "values");
    if (values && !values->is_array()) refuse_argument(cmd, "values", "expected a sequence");
    if (!values) return {};
    auto decoded = sql::decode_values(*values);  // views into the arguments
    if (!decoded) throw BridgeRefusal(decoded.error());
    return std::move(decoded.value());
}

Outcome run_on_pool(const Json& args, const std::string& cmd, bool collect_rows) {
    auto pool = registered_pool(args, cmd);
    const std::string query = arg_string(args, cmd, "query");
    // The NUL check runs here as well, before a connection is leased.
    if (query.find('\0') != std::string::npos) return Outcome::failure(sql::kNulInQuery);
    const auto values = decode_bind_values(args, cmd);
    // When lease goes out of scope on return, the connection goes back to the pool and any
    // transaction the query left open is rolled back.
    auto lease = pool->acquire();
    if (!lease) return Outcome::failure(lease.error());
    auto outcome = sql::run_query(lease.value().handle(), query, values, collect_rows);
    if (!outcome) return Outcome::failure(outcome.error());
    // select answers with the array of row objects; execute answers with the change count and the
    // last insert id.
    if (collect_rows) return Outcome::success(std::move(outcome.value().rows));
    Json answer = Json::object();
    answer["rowsAffected"] = outcome.value().changes;
    answer["lastInsertId"] = outcome.value().last_insert_id;
    return Outcome::success(std::move(answer));
}

}  // namespace

void register_sql_bridge_commands(CommandTable& table) {
    // Only databases the native core registered may be named: the web client
    // cannot make the bridge open a file of its choice.
    table.add(Command{"plugin:sql|load", RunMode::Quick, [](const Json& args, CommandContext&) {
                          const std::string cmd = "plugin:sql|load";
                          // Only checks that the key is registered, then echoes the key back.
                          registered_pool(args, cmd);
                          return Outcome::success(arg_string(args, cmd, "db"));
                      }});
    table.add(Command{"plugin:sql|select", RunMode::Task, [](const Json& args, CommandContext&) {
                          return run_on_pool(args, "plugin:sql|select", true);
                      }});
    table.add(Command{"plugin:sql|execute", RunMode::Task, [](const Json& args, CommandContext&) {
                          return run_on_pool(args, "plugin:sql|execute", false);
                      }});
    // Closes the idle connections of the named database; it stays registered
    // and opens connections again on demand.
    table.add(Command{"plugin:sql|close", RunMode::Task, [](const Json& args, CommandContext&) {
                          const std::string cmd = "plugin:sql|close";
                          auto pool = registered_pool(args, cmd);
                          // Leased connections are left as they are.
                          pool->close_idle();
                          return Outcome::success(true);
                      }});
}

}  // namespace mx
