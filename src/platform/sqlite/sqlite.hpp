// SQLite stores: one connection, prepared statements with bound parameters, batches, transaction
// guards and a shared handle that serialises every use behind one lock. Depends on platform/base.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace korvane::platform::sqlite {

// Errors carry SQLite's message; the kind follows the result code (busy/locked: unavailable,
// constraint: conflict, corrupt/not a database: corruption, I/O, full: io, else internal), and the
// code is "sqlite_" plus the primary result name in lower case ("sqlite_constraint").
Error error_from(int rc, sqlite3* db);

struct Blob {
    std::span<const std::uint8_t> bytes;
};

class Statement {
public:
    Statement() = default;
    Statement(Statement&& other) noexcept : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Parameters are 1-based, as in the SQL text's ?1, ?2...
    Status bind(int index, std::int64_t value);
    Status bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    Status bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
    Status bind(int index, double value);
    Status bind(int index, std::string_view value);
    Status bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
    Status bind(int index, const char* value) { return bind(index, std::string_view(value)); }
    Status bind(int index, Blob value);
    Status bind(int index, std::nullptr_t);
    Status bind(int index, std::nullopt_t) { return bind(index, nullptr); }
    template <class T>
    Status bind(int index, const std::optional<T>& value) {
        return value ? bind(index, *value) : bind(index, nullptr);
    }
    template <class... A>
    Status bind_all(const A&... args) {
        int i = 0;
        Status st;
        ((st = st ? bind(++i, args) : st), ...);
        return st;
    }

    // True while a row is available; false when the statement is done.
    Result<bool> step();
    // Steps to the end, for statements that return no rows.
    Status run();
    Status reset();

    int column_count() const;
    std::string column_name(int col) const;
    bool is_null(int col) const;
    std::int64_t int64(int col) const;
    double real(int col) const;
    std::string text(int col) const;  // NULL reads as empty
    std::vector<std::uint8_t> blob(int col) const;
    std::optional<std::int64_t> opt_int64(int col) const;
    std::optional<double> opt_real(int col) const;
    std::optional<std::string> opt_text(int col) const;

private:
    friend class Connection;
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
};

struct OpenOptions {
    int busy_timeout_ms = 5000;
    // Applied right after opening; a failure of either is ignored, as a store may live on a file
    // system that refuses WAL.
    bool wal = true;
    bool foreign_keys = true;
    bool read_only = false;
};

class Connection {
public:
    Connection() = default;
    Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // Read-write (or read-only), created when missing, URI names allowed, no SQLite mutex: the
    // owner serialises every use.
    static Result<Connection> open(const std::string& path, const OpenOptions& options = {});

    // One or more statements without parameters, run one by one; the first failure ends it.
    Status exec_batch(std::string_view sql);
    Result<Statement> prepare(std::string_view sql);

    // One statement with bound parameters, run to the end.
    template <class... A>
    Status exec(std::string_view sql, const A&... args) {
        KV_TRY(auto st, prepare(sql));
        KV_TRY_VOID(st.bind_all(args...));
        return st.run();
    }
    // Rows changed by one statement with bound parameters.
    template <class... A>
    Result<std::int64_t> exec_changes(std::string_view sql, const A&... args) {
        KV_TRY_VOID(exec(sql, args...));
        return changes();
    }
    // The first column of the first row, or nullopt when there is no row or the value is NULL.
    template <class T, class... A>
    Result<std::optional<T>> query_value(std::string_view sql, const A&... args) {
        KV_TRY(auto st, prepare(sql));
        KV_TRY_VOID(st.bind_all(args...));
        KV_TRY(bool row, st.step());
        if (!row || st.is_null(0)) return std::optional<T>{};
        if constexpr (std::is_same_v<T, std::string>) {
            return std::optional<T>(st.text(0));
        } else if constexpr (std::is_floating_point_v<T>) {
            return std::optional<T>(static_cast<T>(st.real(0)));
        } else {
            return std::optional<T>(static_cast<T>(st.int64(0)));
        }
    }

    std::int64_t last_insert_rowid() const;
    std::int64_t changes() const;
    bool autocommit() const;
    sqlite3* raw() const { return db_; }

    Result<bool> table_exists(std::string_view table);
    // ASCII case-insensitive, as SQLite compares column names.
    Result<bool> column_exists(std::string_view table, std::string_view column);

private:
    explicit Connection(sqlite3* db) : db_(db) {}
    sqlite3* db_ = nullptr;
};

enum class TxKind { Deferred, Immediate };

// An explicit transaction; dropped without commit it rolls back (when one is still open), and a
// failed rollback is ignored.
class Transaction {
public:
    static Result<Transaction> begin(Connection& conn, TxKind kind = TxKind::Deferred);
    Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    ~Transaction();
    // A failed COMMIT rolls back and returns the error.
    Status commit();

private:
    explicit Transaction(Connection* conn) : conn_(conn) {}
    void rollback();
    Connection* conn_ = nullptr;
};

// A cheaply copyable handle sharing one connection behind one lock (not re-entrant). Run store work
// on the blocking pool: `with` blocks while another caller holds the lock.
class Store {
public:
    Store() = default;
    explicit Store(Connection conn) : state_(std::make_shared<State>(std::move(conn))) {}

    template <class F>
    auto with(F&& fn) const -> std::invoke_result_t<F&, Connection&> {
        std::lock_guard lock(state_->mutex);
        return fn(state_->conn);
    }
    // The same inside one transaction of `kind`: committed when fn succeeds, rolled back otherwise.
    template <class F>
    auto transaction(TxKind kind, F&& fn) const -> std::invoke_result_t<F&, Connection&> {
        using R = std::invoke_result_t<F&, Connection&>;
        std::lock_guard lock(state_->mutex);
        auto tx = Transaction::begin(state_->conn, kind);
        if (!tx) return R(std::unexpect, std::move(tx.error()));
        R result = fn(state_->conn);
        if (!result) return result;
        if (auto st = tx->commit(); !st) return R(std::unexpect, std::move(st.error()));
        return result;
    }
    bool valid() const { return state_ != nullptr; }

private:
    struct State {
        explicit State(Connection c) : conn(std::move(c)) {}
        std::mutex mutex;
        Connection conn;
    };
    std::shared_ptr<State> state_;
};

}  // namespace korvane::platform::sqlite
