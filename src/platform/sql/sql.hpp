// SQL layer over the DuckDB C API: databases opened with downloads and configuration changes shut
// off, connections, statements and typed reads of their results, and SQL text quoting.
// Depends on platform/base and the DuckDB library; nothing above the platform.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/sql/duckdb_capi.hpp"
#include "platform/sql/quote.hpp"

namespace korvane::platform::sql {

struct DatabaseConfig {
    // Empty: an in-memory database.
    std::filesystem::path file;
    // Where the engine spills; required, so that spills never land in the working directory.
    std::filesystem::path temp_directory;
    // One limit for the whole database, in the engine's notation ("1GB" is 10^9 bytes).
    std::string memory_limit = "1GB";
    // Worker threads of the whole database. More threads need more memory when sorts spill.
    unsigned threads = 4;
    // Keeps Parquet footers in memory between statements (checked against the file's modification time),
    // so planning a query and running it read each footer once.
    bool parquet_metadata_cache = false;
};

// An open database. The time zone is UTC for every connection and the configuration is locked
// once open: no statement can change settings, load or install an extension, or reach the network
// for one. Connections must not outlive it.
class Database {
public:
    static Result<Database> open(const DatabaseConfig& config);

    Database(Database&& other) noexcept;
    Database& operator=(Database&& other) noexcept;
    ~Database();

private:
    friend class Connection;
    explicit Database(duckdb_database db) : db_(db) {}
    duckdb_database db_ = nullptr;
};

enum class ColumnKind { Boolean, BigInt, Double, Varchar, Null, Unsupported };

struct Column {
    std::string name;
    ColumnKind kind;
    // The engine's type id, for messages about unsupported columns.
    int type_id;
};

// An output column of a planned statement, with its type in our Arrow type model.
struct Field {
    std::string name;
    // Display text: "Int64", "Utf8", "Decimal128(5, 2)", "Timestamp(Microsecond, None)", "List(Utf8)".
    std::string type;
    int type_id;
    // LIST whose elements are VARCHAR.
    bool list_of_text = false;
};

// One cell: NULL, BOOLEAN, BIGINT, DOUBLE or VARCHAR.
using Value = std::variant<std::monostate, bool, std::int64_t, double, std::string>;

// A batch of rows of a result (up to 2048), read while that result is alive.
class DataChunk {
public:
    DataChunk(DataChunk&& other) noexcept;
    DataChunk& operator=(DataChunk&& other) noexcept;
    ~DataChunk();

    std::size_t row_count() const { return rows_; }
    // Fails for a column of a kind this reader does not support.
    Result<Value> value(std::size_t column, std::size_t row) const;
    // The engine's vector of one column, for readers that decode every type themselves; valid while
    // the chunk lives.
    duckdb_vector raw_vector(std::size_t column) const { return duckdb_data_chunk_get_vector(chunk_, column); }

private:
    friend class QueryResult;
    DataChunk(duckdb_data_chunk chunk, std::shared_ptr<const std::vector<Column>> columns);
    duckdb_data_chunk chunk_ = nullptr;
    std::shared_ptr<const std::vector<Column>> columns_;
    std::size_t rows_ = 0;
};

// The streamed result of one statement; chunks are produced as they are read.
class QueryResult {
public:
    QueryResult(QueryResult&& other) noexcept;
    QueryResult& operator=(QueryResult&& other) noexcept;
    ~QueryResult();

    const std::vector<Column>& columns() const { return *columns_; }
    // Rows inserted, updated or deleted by the statement.
    std::uint64_t rows_changed();
    // The next chunk, or nothing at the end of the result.
    Result<std::optional<DataChunk>> next_chunk();
    // Reads all remaining rows; for results known to be small.
    Result<std::vector<std::vector<Value>>> rows();

private:
    friend class Connection;
    friend class Statement;
    struct Prepared;
    QueryResult() = default;
    // Keeps the statement alive while its result is read.
    std::shared_ptr<Prepared> statement_;
    duckdb_result result_{};
    bool has_result_ = false;
    std::shared_ptr<const std::vector<Column>> columns_;
};

class Statement;

class Connection {
public:
    static Result<Connection> open(Database& database);

    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    ~Connection();

    // Runs one statement and streams its result.
    Result<QueryResult> query(std::string_view sql);
    // Prepares one statement whose outside values are bound as parameters ("?" or "$1").
    Result<Statement> prepare(std::string_view sql);
    // Runs one or more statements, discarding their results.
    Status execute(std::string_view sql);
    // Stops the statement running on this connection (from any thread); it fails with the engine's
    // interrupt error and the connection stays usable.
    void interrupt();
    // Plans one statement without running it: its output columns, or the engine's parse or bind error.
    Result<std::vector<Field>> describe(std::string_view sql);

    // The engine's handle, for the SQL functions this layer registers through the C API.
    duckdb_connection handle() const { return conn_; }

private:
    friend class QueryContext;
    explicit Connection(duckdb_connection conn) : conn_(conn) {}
    duckdb_connection conn_ = nullptr;
};

// One prepared statement on a connection; parameters are numbered from 1. Each run streams its result,
// which may outlive the Statement object.
class Statement {
public:
    std::size_t parameter_count() const;
    Status bind(std::size_t index, std::string_view text);
    Status bind(std::size_t index, std::int64_t value);
    Status bind(std::size_t index, double value);
    Status bind(std::size_t index, bool value);
    Status bind_null(std::size_t index);
    // Runs with the values bound so far; an unbound parameter fails here.
    Result<QueryResult> run();

private:
    friend class Connection;
    explicit Statement(std::shared_ptr<QueryResult::Prepared> prepared) : prepared_(std::move(prepared)) {}
    std::shared_ptr<QueryResult::Prepared> prepared_;
};

// Our Arrow type-name text for an engine type (see Field::type).
std::string arrow_type_name(duckdb_logical_type type);

// The engine's message without its advice to install or auto-load extensions, which the locked
// configuration refuses anyway.
std::string engine_error_text(std::string_view message);

}  // namespace korvane::platform::sql
