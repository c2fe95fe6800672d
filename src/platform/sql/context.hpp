// The process's one SQL engine and the query contexts leased from it: registered relations that
// are always dropped, planning without running, atomic file writes through COPY, row predicates
// implemented in C++, interruption by deadline, and the error kinds the data commands display.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/env/env.hpp"
#include "platform/sql/sql.hpp"

namespace korvane::platform::sql {

// ---- error kinds ----

// The display prefixes of the data commands' own errors.
inline constexpr std::string_view kPlanningPrefix = "Error during planning: ";
inline constexpr std::string_view kExecutionPrefix = "Execution error: ";
inline constexpr std::string_view kObjectStorePrefix = "Object Store error: ";

// Kind Planning, "Error during planning: {}": options or inputs refused before anything runs. The
// engine's parse, bind and catalog errors have this kind too, with the engine's own text.
Error planning_error(std::string message);
// Kind Execution, "Execution error: {}": failures of our own making while running.
Error execution_error(std::string message);
// Kind ObjectStore, "Object Store error: {}": a store could not be reached or built.
Error object_store_error(std::string message);

// ---- the engine ----

struct EngineConfig {
    // Empty: 80% of physical memory.
    std::string memory_limit;
    // 0: one per processor core.
    unsigned threads = 0;
    // Parent of the per-process spill directories; empty: the system temp directory.
    std::filesystem::path temp_root;
    // Footers cached by path and modification time: a file rewritten in place within the same second
    // would be read with its old footer, so only one-shot commands that never write what they read
    // turn it on.
    bool parquet_metadata_cache = false;
};

// Sets how the engine will be opened; has no effect once the engine is open. Returns whether it applied.
bool configure_engine(const EngineConfig& config);
// The process's one database, opened on first use. Its spill directory is
// "<temp_root>/korvane-sql/pid-<pid>"; directories left by processes that no longer run are removed
// in the background once it is open, so a crash never leaves spill files behind for long.
Result<Database*> engine();
// The worker threads the engine was opened with.
unsigned engine_threads();
// Removes the "pid-<pid>" spill directories under `parent` of processes that no longer run; those of
// live or unknown owners and this process's own stay. The engine runs it in the background once open.
void remove_stale_spill_dirs(env::Env& os, const std::filesystem::path& parent);

// ---- query contexts ----

// A text predicate evaluated row by row inside the engine; called from several threads at once.
using TextPredicate = std::function<bool(std::string_view)>;

// The result type of a text row function.
enum class RowType { Boolean, BigInt, UBigInt, Double, Date, Timestamp, TimestampNs, Varchar };

// What a text row function answers for one row: NULL, a value of its result type (Date: days since the
// epoch; Timestamp: microseconds; TimestampNs: nanoseconds), or an error that fails the statement.
struct RowAnswer {
    enum class Kind { Null, Value, Error } kind = Kind::Null;
    std::variant<bool, std::int64_t, std::uint64_t, double, std::string> value;
    std::string error;
    static RowAnswer null() { return {}; }
    template <class T>
    static RowAnswer of(T v) {
        RowAnswer a;
        a.kind = Kind::Value;
        a.value = std::move(v);
        return a;
    }
    static RowAnswer fail(std::string message) {
        RowAnswer a;
        a.kind = Kind::Error;
        a.error = std::move(message);
        return a;
    }
};

// A function of `text_args` VARCHAR arguments (NULL arrives as nullopt) and one trailing BIGINT, the
// caller's handle to its own state; called from several threads at once.
using TextRowFunction =
    std::function<RowAnswer(std::span<const std::optional<std::string_view>> args, std::int64_t handle)>;

// One leased connection with the relations registered on it. Relations are connection-local temp
// views, dropped when the context ends; one context is used by one thread at a time.
class QueryContext {
public:
    static Result<QueryContext> open();

    QueryContext(QueryContext&& other) noexcept;
    QueryContext& operator=(QueryContext&&) = delete;
    ~QueryContext();

    Connection& connection() { return *conn_; }

    // The output columns of a statement, planned but not run.
    Result<std::vector<Field>> describe(std::string_view sql) { return conn_->describe(sql); }
    // Registers `select_sql` under a generated name and returns that name, quoted for SQL text.
    Result<std::string> register_view(std::string_view select_sql);
    // Registers `select_sql` under `name`, replacing an earlier relation of that name.
    Status register_view_as(std::string_view name, std::string_view select_sql);

    // Registers a BOOLEAN function `name` of one VARCHAR argument (or, with `list_argument`, one
    // VARCHAR[] argument: true when any non-null element passes). NULL arguments give false. The
    // engine's function catalogue is shared by the whole process: registering the same name again
    // with the same `fingerprint` keeps the function in place, so concurrent contexts never swap
    // a function under a running statement.
    Status register_text_predicate(const std::string& name, bool list_argument, std::string fingerprint,
                                   std::shared_ptr<const TextPredicate> predicate);

    // Registers a row function `name` (see TextRowFunction) with the same fingerprint rules as
    // register_text_predicate.
    Status register_text_function(const std::string& name, std::size_t text_args, RowType result,
                                  std::string fingerprint, std::shared_ptr<const TextRowFunction> function);

    // Writes the rows of `select_sql` to `path` with COPY and the given option text ("FORMAT
    // PARQUET, ..."). The engine writes a temporary file beside `path`, which is renamed over
    // `path` only after a complete write; a failed COPY removes it.
    Status copy_to_file(std::string_view select_sql, const std::filesystem::path& path, std::string_view options);

private:
    explicit QueryContext(Connection conn);
    std::unique_ptr<Connection> conn_;
    std::vector<std::string> registered_;
};

// Interrupts the statement of a connection when the deadline passes before the guard ends. The
// deadline is a timer on the current runtime (or the blocking pool when none runs): no thread of its own.
class Deadline {
public:
    Deadline(Connection& conn, std::chrono::steady_clock::duration limit);
    ~Deadline();
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    bool expired() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// ---- SQL text ----

// "read_parquet(['a', 'b'], ...)" over literal local paths. Directory names never become columns;
// with `union_by_name` files with different column sets line up by name.
Result<std::string> read_parquet_sql(const std::vector<std::string>& files, bool union_by_name = false);

// The total row count recorded in the footer of a local Parquet file; no data page is read.
// A leading "file://" is dropped.
Result<std::int64_t> local_parquet_row_count(std::string_view path);

}  // namespace korvane::platform::sql
