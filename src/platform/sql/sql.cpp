#include "platform/sql/sql.hpp"
#include "platform/sql/sql_text.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace korvane::platform::sql {

namespace {

// A path that can never become a directory, even for root: installing an extension fails
// while creating its directory, before any download starts.
constexpr const char* kNoExtensionDir = "/dev/null/korvane-no-extensions";

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// The engine names its error type at the start of its message; this is the one place it is read.
ErrorKind engine_error_kind(std::string_view message) {
    static constexpr std::string_view kPlanning[] = {"Parser Error: ", "Binder Error: ", "Catalog Error: "};
    for (auto p : kPlanning)
        if (message.starts_with(p)) return ErrorKind::Planning;
    if (message.starts_with("INTERRUPT Error: ")) return ErrorKind::Cancelled;
    return ErrorKind::Execution;
}

Error engine_error(const char* message) {
    std::string text = engine_error_text(message ? message : "unknown engine error");
    ErrorKind kind = engine_error_kind(text);
    return Error(kind, std::move(text));
}

ColumnKind kind_of(duckdb_type type) {
    switch (type) {
        case DUCKDB_TYPE_BOOLEAN: return ColumnKind::Boolean;
        case DUCKDB_TYPE_BIGINT: return ColumnKind::BigInt;
        case DUCKDB_TYPE_DOUBLE: return ColumnKind::Double;
        case DUCKDB_TYPE_VARCHAR: return ColumnKind::Varchar;
        case DUCKDB_TYPE_SQLNULL: return ColumnKind::Null;
        default: return ColumnKind::Unsupported;
    }
}

}  // namespace

std::string engine_error_text(std::string_view message) {
    static constexpr std::string_view kDropped[] = {
        "Please try installing and loading",
        "Alternatively, consider enabling auto-install",
        "Install it first using",
        // The statement text around the error: ours, not what the user gave.
        "LINE ",
    };
    std::string out;
    std::size_t pos = 0;
    while (pos <= message.size()) {
        std::size_t end = message.find("\n\n", pos);
        if (end == std::string_view::npos) end = message.size();
        std::string_view paragraph = message.substr(pos, end - pos);
        bool dropped = false;
        for (auto prefix : kDropped) dropped = dropped || paragraph.starts_with(prefix);
        if (!dropped && !paragraph.empty()) {
            if (!out.empty()) out += ' ';
            out += paragraph;
        }
        pos = end + 2;
    }
    // One line: the engine's own line breaks ("Candidate bindings: ...") become spaces.
    std::replace(out.begin(), out.end(), '\n', ' ');
    while (out.ends_with(' ')) out.pop_back();
    return out;
}

// ---- Database ----

Result<Database> Database::open(const DatabaseConfig& config) {
    if (config.temp_directory.empty()) return fail("database temp_directory must be set");
    if (config.threads == 0) return fail("database threads must be > 0");
    std::string threads = std::to_string(config.threads);
    const std::pair<const char*, std::string> options[] = {
        {"memory_limit", config.memory_limit},
        {"threads", threads},
        {"temp_directory", config.temp_directory.string()},
        {"autoinstall_known_extensions", "false"},
        {"autoload_known_extensions", "false"},
        {"allow_community_extensions", "false"},
        {"custom_extension_repository", kNoExtensionDir},
        {"extension_directory", kNoExtensionDir},
    };
    std::string file = config.file.string();
    if (has_nul(file)) return fail("database path contains a NUL byte");

    duckdb_config cfg = nullptr;
    if (duckdb_create_config(&cfg) != DuckDBSuccess) return fail("create database config");
    for (const auto& [name, value] : options) {
        if (value.empty() || has_nul(value) || duckdb_set_config(cfg, name, value.c_str()) != DuckDBSuccess) {
            duckdb_destroy_config(&cfg);
            return failf("invalid database option {} = `{}`", name, value);
        }
    }
    duckdb_database db = nullptr;
    char* error = nullptr;
    duckdb_state state = duckdb_open_ext(file.empty() ? nullptr : file.c_str(), &db, cfg, &error);
    duckdb_destroy_config(&cfg);
    std::string what = file.empty() ? std::string("in-memory database") : fmt::format("database {}", file);
    if (state != DuckDBSuccess) {
        Error cause = engine_error(error);
        if (error) duckdb_free(error);
        return std::unexpected(Error(fmt::format("open {}", what), std::move(cause)));
    }
    Database database(db);

    // The time zone is set globally before the lock: connections inherit it and cannot change it.
    KV_TRY(Connection setup, Connection::open(database));
    std::string settings = "SET GLOBAL TimeZone='UTC'; ";
    if (config.parquet_metadata_cache) settings += "SET GLOBAL parquet_metadata_cache=true; ";
    settings += "SET lock_configuration=true";
    KV_TRY_VOID(with_context(setup.execute(settings),
                             fmt::format("configure {}", what)));
    return database;
}

Database::Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Database& Database::operator=(Database&& other) noexcept {
    if (this != &other) {
        if (db_) duckdb_close(&db_);
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

Database::~Database() {
    if (db_) duckdb_close(&db_);
}

// ---- Connection ----

Result<Connection> Connection::open(Database& database) {
    duckdb_connection conn = nullptr;
    if (!database.db_ || duckdb_connect(database.db_, &conn) != DuckDBSuccess) return fail("connect to database");
    return Connection(conn);
}

Connection::Connection(Connection&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        if (conn_) duckdb_disconnect(&conn_);
        conn_ = std::exchange(other.conn_, nullptr);
    }
    return *this;
}

Connection::~Connection() {
    if (conn_) duckdb_disconnect(&conn_);
}

Status Connection::execute(std::string_view sql) {
    if (has_nul(sql)) return fail("SQL text contains a NUL byte");
    std::string text(sql);
    duckdb_result result;
    duckdb_state state = duckdb_query(conn_, text.c_str(), &result);
    Status status;
    if (state != DuckDBSuccess) status = std::unexpected(engine_error(duckdb_result_error(&result)));
    duckdb_destroy_result(&result);
    return status;
}

struct QueryResult::Prepared {
    duckdb_prepared_statement handle = nullptr;
    ~Prepared() {
        if (handle) duckdb_destroy_prepare(&handle);
    }
};

Result<Statement> Connection::prepare(std::string_view sql) {
    if (has_nul(sql)) return fail("SQL text contains a NUL byte");
    std::string text(sql);
    auto prepared = std::make_shared<QueryResult::Prepared>();
    if (duckdb_prepare(conn_, text.c_str(), &prepared->handle) != DuckDBSuccess)
        return std::unexpected(engine_error(duckdb_prepare_error(prepared->handle)));
    return Statement(std::move(prepared));
}

Result<QueryResult> Connection::query(std::string_view sql) {
    KV_TRY(Statement statement, prepare(sql));
    return statement.run();
}

std::size_t Statement::parameter_count() const { return duckdb_nparams(prepared_->handle); }

namespace {

Status bound(duckdb_state state, std::size_t index) {
    if (state != DuckDBSuccess) return failf("bind parameter {}", index);
    return {};
}

}  // namespace

Status Statement::bind(std::size_t index, std::string_view text) {
    return bound(duckdb_bind_varchar_length(prepared_->handle, index, text.data(), text.size()), index);
}
Status Statement::bind(std::size_t index, std::int64_t value) {
    return bound(duckdb_bind_int64(prepared_->handle, index, value), index);
}
Status Statement::bind(std::size_t index, double value) {
    return bound(duckdb_bind_double(prepared_->handle, index, value), index);
}
Status Statement::bind(std::size_t index, bool value) {
    return bound(duckdb_bind_boolean(prepared_->handle, index, value), index);
}
Status Statement::bind_null(std::size_t index) { return bound(duckdb_bind_null(prepared_->handle, index), index); }

Result<QueryResult> Statement::run() {
    QueryResult out;
    out.statement_ = prepared_;
    duckdb_state state = duckdb_execute_prepared_streaming(prepared_->handle, &out.result_);
    out.has_result_ = true;
    if (state != DuckDBSuccess) return std::unexpected(engine_error(duckdb_result_error(&out.result_)));
    idx_t n = duckdb_column_count(&out.result_);
    std::vector<Column> columns;
    columns.reserve(n);
    for (idx_t i = 0; i < n; ++i) {
        duckdb_type type = duckdb_column_type(&out.result_, i);
        const char* name = duckdb_column_name(&out.result_, i);
        columns.push_back(Column{name ? name : "", kind_of(type), static_cast<int>(type)});
    }
    out.columns_ = std::make_shared<const std::vector<Column>>(std::move(columns));
    return out;
}

void Connection::interrupt() {
    if (conn_) duckdb_interrupt(conn_);
}

Result<std::vector<Field>> Connection::describe(std::string_view sql) {
    if (has_nul(sql)) return fail("SQL text contains a NUL byte");
    std::string text(sql);
    duckdb_prepared_statement stmt = nullptr;
    if (duckdb_prepare(conn_, text.c_str(), &stmt) != DuckDBSuccess) {
        Error e = engine_error(duckdb_prepare_error(stmt));
        duckdb_destroy_prepare(&stmt);
        return std::unexpected(std::move(e));
    }
    std::vector<Field> fields;
    idx_t n = duckdb_prepared_statement_column_count(stmt);
    for (idx_t i = 0; i < n; ++i) {
        // The engine hands out a copy of the name that the caller frees.
        char* name = const_cast<char*>(duckdb_prepared_statement_column_name(stmt, i));
        std::string column = name ? name : "";
        if (name) duckdb_free(name);
        duckdb_logical_type type = duckdb_prepared_statement_column_logical_type(stmt, i);
        Field f{std::move(column), arrow_type_name(type), static_cast<int>(duckdb_get_type_id(type))};
        if (f.type_id == DUCKDB_TYPE_LIST) {
            duckdb_logical_type child = duckdb_list_type_child_type(type);
            f.list_of_text = duckdb_get_type_id(child) == DUCKDB_TYPE_VARCHAR;
            duckdb_destroy_logical_type(&child);
        }
        duckdb_destroy_logical_type(&type);
        fields.push_back(std::move(f));
    }
    duckdb_destroy_prepare(&stmt);
    return fields;
}

std::string arrow_type_name(duckdb_logical_type type) {
    auto child_name = [](duckdb_logical_type child) {
        std::string s = arrow_type_name(child);
        duckdb_destroy_logical_type(&child);
        return s;
    };
    duckdb_type id = duckdb_get_type_id(type);
    if (auto simple = simple_arrow_type_name(id)) return std::string(*simple);
    switch (id) {
        case DUCKDB_TYPE_DECIMAL:
            return fmt::format("Decimal128({}, {})", duckdb_decimal_width(type), duckdb_decimal_scale(type));
        case DUCKDB_TYPE_ENUM: return "Dictionary(UInt32, Utf8)";
        case DUCKDB_TYPE_LIST: return fmt::format("List({})", child_name(duckdb_list_type_child_type(type)));
        case DUCKDB_TYPE_ARRAY:
            return fmt::format("FixedSizeList({}, {})", child_name(duckdb_array_type_child_type(type)),
                               duckdb_array_type_array_size(type));
        case DUCKDB_TYPE_MAP:
            return fmt::format("Map({}, {})", child_name(duckdb_map_type_key_type(type)),
                               child_name(duckdb_map_type_value_type(type)));
        case DUCKDB_TYPE_STRUCT: {
            std::string out = "Struct(";
            idx_t n = duckdb_struct_type_child_count(type);
            for (idx_t i = 0; i < n; ++i) {
                char* name = duckdb_struct_type_child_name(type, i);
                if (i) out += ", ";
                out += fmt::format("{}: {}", name ? name : "", child_name(duckdb_struct_type_child_type(type, i)));
                if (name) duckdb_free(name);
            }
            return out + ")";
        }
        default: return fmt::format("Unsupported({})", static_cast<int>(duckdb_get_type_id(type)));
    }
}

// ---- QueryResult ----

QueryResult::QueryResult(QueryResult&& other) noexcept
    : statement_(std::move(other.statement_)),
      result_(other.result_),
      has_result_(std::exchange(other.has_result_, false)),
      columns_(std::move(other.columns_)) {}

QueryResult& QueryResult::operator=(QueryResult&& other) noexcept {
    if (this != &other) {
        this->~QueryResult();
        new (this) QueryResult(std::move(other));
    }
    return *this;
}

QueryResult::~QueryResult() {
    // The result may refer to the statement, so it goes first.
    if (has_result_) duckdb_destroy_result(&result_);
    statement_.reset();
}

std::uint64_t QueryResult::rows_changed() { return duckdb_rows_changed(&result_); }

Result<std::optional<DataChunk>> QueryResult::next_chunk() {
    duckdb_data_chunk chunk = duckdb_fetch_chunk(result_);
    if (!chunk) {
        // A streamed statement can fail while it is being read.
        const char* error = duckdb_result_error(&result_);
        if (error && *error) return std::unexpected(engine_error(error));
        return std::optional<DataChunk>();
    }
    return std::optional<DataChunk>(DataChunk(chunk, columns_));
}

Result<std::vector<std::vector<Value>>> QueryResult::rows() {
    std::vector<std::vector<Value>> out;
    for (;;) {
        KV_TRY(auto chunk, next_chunk());
        if (!chunk) return out;
        for (std::size_t r = 0; r < chunk->row_count(); ++r) {
            std::vector<Value> row;
            row.reserve(columns_->size());
            for (std::size_t c = 0; c < columns_->size(); ++c) {
                KV_TRY(Value v, chunk->value(c, r));
                row.push_back(std::move(v));
            }
            out.push_back(std::move(row));
        }
    }
}

// ---- DataChunk ----

DataChunk::DataChunk(duckdb_data_chunk chunk, std::shared_ptr<const std::vector<Column>> columns)
    : chunk_(chunk), columns_(std::move(columns)), rows_(duckdb_data_chunk_get_size(chunk)) {}

DataChunk::DataChunk(DataChunk&& other) noexcept
    : chunk_(std::exchange(other.chunk_, nullptr)), columns_(std::move(other.columns_)), rows_(std::exchange(other.rows_, 0)) {}

DataChunk& DataChunk::operator=(DataChunk&& other) noexcept {
    if (this != &other) {
        if (chunk_) duckdb_destroy_data_chunk(&chunk_);
        chunk_ = std::exchange(other.chunk_, nullptr);
        columns_ = std::move(other.columns_);
        rows_ = std::exchange(other.rows_, 0);
    }
    return *this;
}

DataChunk::~DataChunk() {
    if (chunk_) duckdb_destroy_data_chunk(&chunk_);
}

Result<Value> DataChunk::value(std::size_t column, std::size_t row) const {
    if (column >= columns_->size() || row >= rows_)
        return failf("cell ({}, {}) is outside a chunk of {} columns and {} rows", column, row, columns_->size(), rows_);
    const Column& col = (*columns_)[column];
    if (col.kind == ColumnKind::Unsupported)
        return failf("column `{}` has engine type {}, which this reader does not support", col.name, col.type_id);
    if (col.kind == ColumnKind::Null) return Value();
    duckdb_vector vec = duckdb_data_chunk_get_vector(chunk_, column);
    // Without a validity mask every row of the chunk is valid.
    if (const std::uint64_t* validity = duckdb_vector_get_validity(vec);
        validity && !((validity[row / 64] >> (row % 64)) & 1))
        return Value();
    const void* data = duckdb_vector_get_data(vec);
    switch (col.kind) {
        case ColumnKind::Boolean: return Value(static_cast<const bool*>(data)[row]);
        case ColumnKind::BigInt: return Value(static_cast<const std::int64_t*>(data)[row]);
        case ColumnKind::Double: return Value(static_cast<const double*>(data)[row]);
        case ColumnKind::Varchar: {
            const duckdb_string_t& s = static_cast<const duckdb_string_t*>(data)[row];
            std::uint32_t len = s.value.inlined.length;
            const char* bytes = len <= sizeof(s.value.inlined.inlined) ? s.value.inlined.inlined : s.value.pointer.ptr;
            return Value(std::string(bytes, len));
        }
        default: return Value();
    }
}

}  // namespace korvane::platform::sql
