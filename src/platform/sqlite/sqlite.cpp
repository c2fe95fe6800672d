#include "platform/sqlite/sqlite.hpp"

#include <sqlite3.h>

#include <cctype>

namespace korvane::platform::sqlite {

namespace {

ErrorKind kind_of(int rc) {
    switch (rc & 0xff) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED: return ErrorKind::Unavailable;
        case SQLITE_CONSTRAINT: return ErrorKind::Conflict;
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB: return ErrorKind::Corruption;
        case SQLITE_IOERR:
        case SQLITE_FULL:
        case SQLITE_CANTOPEN:
        case SQLITE_READONLY:
        case SQLITE_PERM: return ErrorKind::Io;
        case SQLITE_INTERRUPT: return ErrorKind::Cancelled;
        case SQLITE_TOOBIG:
        case SQLITE_NOMEM: return ErrorKind::ResourceExhausted;
        default: return ErrorKind::Internal;
    }
}

std::string code_of(int rc) {
    switch (rc & 0xff) {
        case SQLITE_BUSY: return "sqlite_busy";
        case SQLITE_LOCKED: return "sqlite_locked";
        case SQLITE_CONSTRAINT: return "sqlite_constraint";
        case SQLITE_CORRUPT: return "sqlite_corrupt";
        case SQLITE_NOTADB: return "sqlite_notadb";
        case SQLITE_IOERR: return "sqlite_ioerr";
        case SQLITE_FULL: return "sqlite_full";
        case SQLITE_CANTOPEN: return "sqlite_cantopen";
        case SQLITE_READONLY: return "sqlite_readonly";
        case SQLITE_MISUSE: return "sqlite_misuse";
        case SQLITE_RANGE: return "sqlite_range";
        default: return "sqlite_error";
    }
}

}  // namespace

Error error_from(int rc, sqlite3* db) {
    std::string message = db != nullptr && sqlite3_errcode(db) == rc ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    return Error(kind_of(rc), std::move(message)).with_code(code_of(rc));
}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        if (stmt_ != nullptr) sqlite3_finalize(stmt_);
        db_ = other.db_;
        stmt_ = std::exchange(other.stmt_, nullptr);
    }
    return *this;
}

Statement::~Statement() {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

static Status check(int rc, sqlite3* db) {
    if (rc == SQLITE_OK) return {};
    return std::unexpected(error_from(rc, db));
}

Status Statement::bind(int index, std::int64_t value) { return check(sqlite3_bind_int64(stmt_, index, value), db_); }
Status Statement::bind(int index, double value) { return check(sqlite3_bind_double(stmt_, index, value), db_); }
Status Statement::bind(int index, std::string_view value) {
    return check(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8), db_);
}
Status Statement::bind(int index, Blob value) {
    return check(sqlite3_bind_blob64(stmt_, index, value.bytes.data(), value.bytes.size(), SQLITE_TRANSIENT), db_);
}
Status Statement::bind(int index, std::nullptr_t) { return check(sqlite3_bind_null(stmt_, index), db_); }

Result<bool> Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(error_from(rc, db_));
}

Status Statement::run() {
    while (true) {
        KV_TRY(bool row, step());
        if (!row) return {};
    }
}

Status Statement::reset() {
    sqlite3_clear_bindings(stmt_);
    return check(sqlite3_reset(stmt_), db_);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }
std::string Statement::column_name(int col) const {
    const char* name = sqlite3_column_name(stmt_, col);
    return name != nullptr ? name : "";
}
bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
std::int64_t Statement::int64(int col) const { return sqlite3_column_int64(stmt_, col); }
double Statement::real(int col) const { return sqlite3_column_double(stmt_, col); }
std::string Statement::text(int col) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    if (p == nullptr) return {};
    return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}
std::vector<std::uint8_t> Statement::blob(int col) const {
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
    if (p == nullptr) return {};
    return std::vector<std::uint8_t>(p, p + sqlite3_column_bytes(stmt_, col));
}
std::optional<std::int64_t> Statement::opt_int64(int col) const {
    if (is_null(col)) return std::nullopt;
    return int64(col);
}
std::optional<double> Statement::opt_real(int col) const {
    if (is_null(col)) return std::nullopt;
    return real(col);
}
std::optional<std::string> Statement::opt_text(int col) const {
    if (is_null(col)) return std::nullopt;
    return text(col);
}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        if (db_ != nullptr) sqlite3_close_v2(db_);
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

Connection::~Connection() {
    if (db_ != nullptr) sqlite3_close_v2(db_);
}

Result<Connection> Connection::open(const std::string& path, const OpenOptions& options) {
    if (path.find('\0') != std::string::npos) return fail(ErrorKind::InvalidInput, "path contains a NUL byte");
    const int flags = (options.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) |
                      SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        Error e = error_from(rc, db);
        sqlite3_close_v2(db);
        return std::unexpected(std::move(e));
    }
    Connection conn(db);
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, options.busy_timeout_ms);
    if (options.wal && !options.read_only) (void)conn.exec_batch("PRAGMA journal_mode = WAL");
    if (options.foreign_keys) (void)conn.exec_batch("PRAGMA foreign_keys = ON");
    return conn;
}

Status Connection::exec_batch(std::string_view sql) {
    const char* p = sql.data();
    const char* end = sql.data() + sql.size();
    while (p < end) {
        sqlite3_stmt* raw = nullptr;
        const char* tail = nullptr;
        const int rc = sqlite3_prepare_v2(db_, p, static_cast<int>(end - p), &raw, &tail);
        if (rc != SQLITE_OK) return std::unexpected(error_from(rc, db_));
        p = tail;
        if (raw == nullptr) continue;  // white space or a comment
        Statement st(db_, raw);
        KV_TRY_VOID(st.run());
    }
    return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(error_from(rc, db_));
    if (raw == nullptr) return fail(ErrorKind::InvalidInput, "empty statement");
    return Statement(db_, raw);
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }
bool Connection::autocommit() const { return sqlite3_get_autocommit(db_) != 0; }

Result<bool> Connection::table_exists(std::string_view table) {
    KV_TRY(auto found, query_value<std::int64_t>(
                           "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1", table));
    return found.has_value();
}

Result<bool> Connection::column_exists(std::string_view table, std::string_view column) {
    KV_TRY(auto st, prepare("SELECT name FROM pragma_table_info(?1)"));
    KV_TRY_VOID(st.bind(1, table));
    while (true) {
        KV_TRY(bool row, st.step());
        if (!row) return false;
        const std::string name = st.text(0);
        if (name.size() != column.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < name.size() && same; ++i) {
            same = std::tolower(static_cast<unsigned char>(name[i])) == std::tolower(static_cast<unsigned char>(column[i]));
        }
        if (same) return true;
    }
}

Result<Transaction> Transaction::begin(Connection& conn, TxKind kind) {
    KV_TRY_VOID(conn.exec_batch(kind == TxKind::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED"));
    return Transaction(&conn);
}

Transaction::~Transaction() { rollback(); }

void Transaction::rollback() {
    if (conn_ == nullptr) return;
    if (!conn_->autocommit()) (void)conn_->exec_batch("ROLLBACK");
    conn_ = nullptr;
}

Status Transaction::commit() {
    if (conn_ == nullptr) return fail(ErrorKind::Internal, "transaction already ended");
    if (auto st = conn_->exec_batch("COMMIT"); !st) {
        rollback();
        return st;
    }
    conn_ = nullptr;
    return {};
}

}  // namespace korvane::platform::sqlite
