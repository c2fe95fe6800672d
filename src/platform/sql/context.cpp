#include "platform/sql/context.hpp"

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <thread>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/async/runtime.hpp"
#include "platform/base/once_cell.hpp"
#include "platform/env/env.hpp"
#include "platform/fs/fs.hpp"

namespace korvane::platform::sql {

namespace stdfs = std::filesystem;
namespace async = platform::async;

// ---- error kinds ----

Error planning_error(std::string message) {
    return Error(ErrorKind::Planning, std::string(kPlanningPrefix) + message);
}
Error execution_error(std::string message) {
    return Error(ErrorKind::Execution, std::string(kExecutionPrefix) + message);
}
Error object_store_error(std::string message) {
    return Error(ErrorKind::ObjectStore, std::string(kObjectStorePrefix) + message);
}

// ---- the engine ----

namespace {

std::mutex g_engine_mutex;
EngineConfig g_engine_config;
bool g_engine_opened = false;
unsigned g_engine_threads = 0;

std::string default_memory_limit() {
    long pages = sysconf(_SC_PHYS_PAGES);
    long page = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page <= 0) return "4GB";
    unsigned long long mb = static_cast<unsigned long long>(pages) * static_cast<unsigned long long>(page) / 1000000ULL;
    return fmt::format("{}MB", std::max<unsigned long long>(mb * 8 / 10, 256));
}

// The system's temp directory as std::filesystem::temp_directory_path finds it, through the seam.
stdfs::path system_temp_dir(env::Env& os) {
    for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"})
        if (auto v = os.get_env(name); v && !v->empty()) return *v;
    return "/tmp";
}

Result<Database*> open_engine() {
    EngineConfig config;
    {
        std::lock_guard lock(g_engine_mutex);
        config = g_engine_config;
        g_engine_opened = true;
    }
    env::Env& os = env::system_env();
    stdfs::path root = config.temp_root.empty() ? system_temp_dir(os) : config.temp_root;
    stdfs::path parent = root / "korvane-sql";
    KV_TRY_VOID(with_context(env::create_dirs(os, parent), "create engine spill directory"));
    stdfs::path mine = parent / fmt::format("pid-{}", os.pid());
    (void)env::remove_all(os, mine);
    DatabaseConfig db;
    db.temp_directory = mine;
    db.memory_limit = config.memory_limit.empty() ? default_memory_limit() : config.memory_limit;
    unsigned threads = config.threads ? config.threads : std::max(1u, std::thread::hardware_concurrency());
    db.threads = threads;
    db.parquet_metadata_cache = config.parquet_metadata_cache;
    KV_TRY(Database opened, with_context(Database::open(db), "open the SQL engine"));
    g_engine_threads = threads;
    // Off the statement's path: nothing waits for the leftovers of crashed runs to go.
    async::post_blocking([parent] { remove_stale_spill_dirs(env::system_env(), parent); });
    return new Database(std::move(opened));  // lives for the whole process
}

}  // namespace

void remove_stale_spill_dirs(env::Env& os, const stdfs::path& parent) {
    auto names = env::list_dir(os, parent);
    if (!names) return;
    const pid_t self = os.pid();
    for (const auto& name : *names) {
        if (!name.starts_with("pid-")) continue;
        char* end = nullptr;
        long pid = std::strtol(name.c_str() + 4, &end, 10);
        if (!end || *end != '\0' || pid <= 0 || pid == static_cast<long>(self)) continue;
        if (os.kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) (void)env::remove_all(os, parent / name);
    }
}

bool configure_engine(const EngineConfig& config) {
    std::lock_guard lock(g_engine_mutex);
    if (g_engine_opened) return false;
    g_engine_config = config;
    return true;
}

Result<Database*> engine() {
    static OnceCell<Result<Database*>> cell;
    return cell.get_or_init([] { return open_engine(); });
}

unsigned engine_threads() { return g_engine_threads; }

// ---- query contexts ----

namespace {

std::atomic<std::uint64_t> g_relation_counter{0};

struct PredicateInfo {
    std::shared_ptr<const TextPredicate> predicate;
    bool list_argument;
};

std::string_view string_at(const duckdb_string_t* data, idx_t row) {
    const duckdb_string_t& s = data[row];
    std::uint32_t len = s.value.inlined.length;
    const char* bytes = len <= sizeof(s.value.inlined.inlined) ? s.value.inlined.inlined : s.value.pointer.ptr;
    return {bytes, len};
}

bool row_valid(const std::uint64_t* validity, idx_t row) {
    return !validity || ((validity[row / 64] >> (row % 64)) & 1);
}

void run_predicate(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
    auto* pi = static_cast<PredicateInfo*>(duckdb_scalar_function_get_extra_info(info));
    idx_t rows = duckdb_data_chunk_get_size(input);
    duckdb_vector arg = duckdb_data_chunk_get_vector(input, 0);
    const std::uint64_t* validity = duckdb_vector_get_validity(arg);
    bool* out = static_cast<bool*>(duckdb_vector_get_data(output));
    const TextPredicate& pred = *pi->predicate;
    if (!pi->list_argument) {
        auto* data = static_cast<const duckdb_string_t*>(duckdb_vector_get_data(arg));
        for (idx_t r = 0; r < rows; ++r) out[r] = row_valid(validity, r) && pred(string_at(data, r));
        return;
    }
    auto* entries = static_cast<const duckdb_list_entry*>(duckdb_vector_get_data(arg));
    duckdb_vector child = duckdb_list_vector_get_child(arg);
    auto* child_data = static_cast<const duckdb_string_t*>(duckdb_vector_get_data(child));
    const std::uint64_t* child_validity = duckdb_vector_get_validity(child);
    for (idx_t r = 0; r < rows; ++r) {
        bool hit = false;
        if (row_valid(validity, r)) {
            for (idx_t i = entries[r].offset, end = entries[r].offset + entries[r].length; i < end && !hit; ++i)
                hit = row_valid(child_validity, i) && pred(string_at(child_data, i));
        }
        out[r] = hit;
    }
}

struct RowFunctionInfo {
    std::shared_ptr<const TextRowFunction> function;
    std::size_t text_args;
    RowType result;
};

void run_row_function(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
    auto* fi = static_cast<RowFunctionInfo*>(duckdb_scalar_function_get_extra_info(info));
    idx_t rows = duckdb_data_chunk_get_size(input);
    const std::size_t n = fi->text_args;
    std::vector<const duckdb_string_t*> data(n);
    std::vector<const std::uint64_t*> validity(n);
    for (std::size_t a = 0; a < n; ++a) {
        duckdb_vector v = duckdb_data_chunk_get_vector(input, a);
        data[a] = static_cast<const duckdb_string_t*>(duckdb_vector_get_data(v));
        validity[a] = duckdb_vector_get_validity(v);
    }
    duckdb_vector hv = duckdb_data_chunk_get_vector(input, n);
    const auto* handles = static_cast<const std::int64_t*>(duckdb_vector_get_data(hv));
    const std::uint64_t* handle_validity = duckdb_vector_get_validity(hv);
    void* out = duckdb_vector_get_data(output);
    std::uint64_t* out_validity = nullptr;
    std::vector<std::optional<std::string_view>> args(n);
    const TextRowFunction& fn = *fi->function;
    for (idx_t r = 0; r < rows; ++r) {
        for (std::size_t a = 0; a < n; ++a)
            args[a] = row_valid(validity[a], r) ? std::optional<std::string_view>(string_at(data[a], r)) : std::nullopt;
        std::int64_t handle = row_valid(handle_validity, r) ? handles[r] : -1;
        RowAnswer answer = fn(args, handle);
        if (answer.kind == RowAnswer::Kind::Error) {
            duckdb_scalar_function_set_error(info, answer.error.c_str());
            return;
        }
        if (answer.kind == RowAnswer::Kind::Null) {
            if (!out_validity) {
                duckdb_vector_ensure_validity_writable(output);
                out_validity = duckdb_vector_get_validity(output);
            }
            duckdb_validity_set_row_invalid(out_validity, r);
            continue;
        }
        switch (fi->result) {
            case RowType::Boolean: static_cast<bool*>(out)[r] = std::get<bool>(answer.value); break;
            case RowType::BigInt:
            case RowType::Timestamp:
            case RowType::TimestampNs: static_cast<std::int64_t*>(out)[r] = std::get<std::int64_t>(answer.value); break;
            case RowType::Date:
                static_cast<std::int32_t*>(out)[r] = static_cast<std::int32_t>(std::get<std::int64_t>(answer.value));
                break;
            case RowType::UBigInt: static_cast<std::uint64_t*>(out)[r] = std::get<std::uint64_t>(answer.value); break;
            case RowType::Double: static_cast<double*>(out)[r] = std::get<double>(answer.value); break;
            case RowType::Varchar: {
                const auto& text = std::get<std::string>(answer.value);
                duckdb_vector_assign_string_element_len(output, r, text.data(), text.size());
                break;
            }
        }
    }
}

duckdb_type row_type_id(RowType t) {
    switch (t) {
        case RowType::Boolean: return DUCKDB_TYPE_BOOLEAN;
        case RowType::BigInt: return DUCKDB_TYPE_BIGINT;
        case RowType::UBigInt: return DUCKDB_TYPE_UBIGINT;
        case RowType::Double: return DUCKDB_TYPE_DOUBLE;
        case RowType::Date: return DUCKDB_TYPE_DATE;
        case RowType::Timestamp: return DUCKDB_TYPE_TIMESTAMP;
        case RowType::TimestampNs: return DUCKDB_TYPE_TIMESTAMP_NS;
        case RowType::Varchar: return DUCKDB_TYPE_VARCHAR;
    }
    return DUCKDB_TYPE_VARCHAR;
}

std::mutex g_function_mutex;
std::map<std::string, std::string>& registered_functions() {
    static std::map<std::string, std::string> m;
    return m;
}

}  // namespace

Result<QueryContext> QueryContext::open() {
    KV_TRY(Database * db, engine());
    KV_TRY(Connection conn, Connection::open(*db));
    return QueryContext(std::move(conn));
}

QueryContext::QueryContext(Connection conn) : conn_(std::make_unique<Connection>(std::move(conn))) {}

QueryContext::QueryContext(QueryContext&& other) noexcept
    : conn_(std::move(other.conn_)), registered_(std::move(other.registered_)) {}

QueryContext::~QueryContext() {
    if (!conn_) return;
    // Dropped in reverse, so a view is gone before what it reads; one statement for all of them.
    std::string drops;
    for (auto it = registered_.rbegin(); it != registered_.rend(); ++it)
        drops += fmt::format("DROP VIEW IF EXISTS {};", *it);
    if (!drops.empty()) (void)conn_->execute(drops);
}

Result<std::string> QueryContext::register_view(std::string_view select_sql) {
    std::string name = fmt::format("__kv_rel_{}", g_relation_counter.fetch_add(1));
    KV_TRY_VOID(register_view_as(name, select_sql));
    return quote_identifier(name);
}

Status QueryContext::register_view_as(std::string_view name, std::string_view select_sql) {
    KV_TRY(std::string quoted, quote_identifier(name));
    KV_TRY_VOID(conn_->execute(fmt::format("CREATE OR REPLACE TEMP VIEW {} AS {}", quoted, select_sql)));
    bool known = false;
    for (const auto& r : registered_) known = known || r == quoted;
    if (!known) registered_.push_back(quoted);
    return {};
}

Status QueryContext::register_text_predicate(const std::string& name, bool list_argument, std::string fingerprint,
                                             std::shared_ptr<const TextPredicate> predicate) {
    if (name.find('\0') != std::string::npos) return fail("function name contains a NUL byte");
    fingerprint += list_argument ? "|list" : "|scalar";
    std::lock_guard lock(g_function_mutex);
    auto& known = registered_functions();
    if (auto it = known.find(name); it != known.end() && it->second == fingerprint) return {};

    duckdb_scalar_function fn = duckdb_create_scalar_function();
    duckdb_scalar_function_set_name(fn, name.c_str());
    duckdb_logical_type text = duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR);
    if (list_argument) {
        duckdb_logical_type list = duckdb_create_list_type(text);
        duckdb_scalar_function_add_parameter(fn, list);
        duckdb_destroy_logical_type(&list);
    } else {
        duckdb_scalar_function_add_parameter(fn, text);
    }
    duckdb_destroy_logical_type(&text);
    duckdb_logical_type boolean = duckdb_create_logical_type(DUCKDB_TYPE_BOOLEAN);
    duckdb_scalar_function_set_return_type(fn, boolean);
    duckdb_destroy_logical_type(&boolean);
    // NULL arguments reach the function, which answers false rather than NULL.
    duckdb_scalar_function_set_special_handling(fn);
    auto* info = new PredicateInfo{std::move(predicate), list_argument};
    duckdb_scalar_function_set_extra_info(fn, info, [](void* p) { delete static_cast<PredicateInfo*>(p); });
    duckdb_scalar_function_set_function(fn, run_predicate);
    duckdb_state state = duckdb_register_scalar_function(conn_->conn_, fn);
    duckdb_destroy_scalar_function(&fn);
    if (state != DuckDBSuccess) return failf("register SQL function {}", name);
    known[name] = std::move(fingerprint);
    return {};
}

Status QueryContext::register_text_function(const std::string& name, std::size_t text_args, RowType result,
                                            std::string fingerprint,
                                            std::shared_ptr<const TextRowFunction> function) {
    if (name.find('\0') != std::string::npos) return fail("function name contains a NUL byte");
    fingerprint += fmt::format("|row{}|{}", text_args, int(result));
    std::lock_guard lock(g_function_mutex);
    auto& known = registered_functions();
    if (auto it = known.find(name); it != known.end() && it->second == fingerprint) return {};

    duckdb_scalar_function fn = duckdb_create_scalar_function();
    duckdb_scalar_function_set_name(fn, name.c_str());
    duckdb_logical_type text = duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR);
    for (std::size_t i = 0; i < text_args; ++i) duckdb_scalar_function_add_parameter(fn, text);
    duckdb_destroy_logical_type(&text);
    duckdb_logical_type handle = duckdb_create_logical_type(DUCKDB_TYPE_BIGINT);
    duckdb_scalar_function_add_parameter(fn, handle);
    duckdb_destroy_logical_type(&handle);
    duckdb_logical_type out = duckdb_create_logical_type(row_type_id(result));
    duckdb_scalar_function_set_return_type(fn, out);
    duckdb_destroy_logical_type(&out);
    duckdb_scalar_function_set_special_handling(fn);
    auto* info = new RowFunctionInfo{std::move(function), text_args, result};
    duckdb_scalar_function_set_extra_info(fn, info, [](void* p) { delete static_cast<RowFunctionInfo*>(p); });
    duckdb_scalar_function_set_function(fn, run_row_function);
    duckdb_state state = duckdb_register_scalar_function(conn_->conn_, fn);
    duckdb_destroy_scalar_function(&fn);
    if (state != DuckDBSuccess) return failf("register SQL function {}", name);
    known[name] = std::move(fingerprint);
    return {};
}

Status QueryContext::copy_to_file(std::string_view select_sql, const stdfs::path& path, std::string_view options) {
    stdfs::path tmp = fs::temp_path_beside(path);
    KV_TRY(std::string target, quote_literal(tmp.string()));
    Status copied = conn_->execute(fmt::format("COPY (\n{}\n) TO {} ({})", select_sql, target, options));
    if (!copied) {
        // A failed COPY leaves a truncated file behind.
        (void)env::remove_file(env::system_env(), tmp);
        return copied;
    }
    return fs::publish_temp_file(tmp, path);
}

// ---- deadline ----

struct Deadline::State {
    explicit State(async::Executor ex) : timer(std::move(ex)) {}
    std::mutex mutex;
    bool done = false;  // under mutex: once set, the connection may be gone
    Connection* conn = nullptr;
    std::atomic<bool> expired{false};
    boost::asio::steady_timer timer;
};

namespace {

async::Executor timer_executor() {
    if (auto* rt = async::Runtime::current()) return rt->executor();
    return async::blocking_pool().get_executor();
}

}  // namespace

Deadline::Deadline(Connection& conn, std::chrono::steady_clock::duration limit)
    : state_(std::make_shared<State>(timer_executor())) {
    state_->conn = &conn;
    state_->timer.expires_after(limit);
    state_->timer.async_wait([state = state_](const boost::system::error_code& ec) {
        if (ec) return;
        std::lock_guard lock(state->mutex);
        if (state->done) return;
        state->expired = true;
        state->conn->interrupt();
    });
}

Deadline::~Deadline() {
    {
        std::lock_guard lock(state_->mutex);
        state_->done = true;
    }
    // The timer is only touched on its executor; the handler sees `done` and leaves the connection alone.
    auto ex = state_->timer.get_executor();
    boost::asio::post(ex, [state = state_] { state->timer.cancel(); });
}

bool Deadline::expired() const { return state_->expired; }

// ---- SQL text ----

Result<std::string> read_parquet_sql(const std::vector<std::string>& files, bool union_by_name) {
    std::string list;
    for (const auto& f : files) {
        KV_TRY(std::string q, path_literal(f));
        if (!list.empty()) list += ", ";
        list += q;
    }
    return fmt::format("read_parquet([{}], hive_partitioning = false{})", list,
                       union_by_name ? ", union_by_name = true" : "");
}

Result<std::int64_t> local_parquet_row_count(std::string_view path) {
    if (path.size() >= 7 && path.starts_with("file://")) path.remove_prefix(7);
    KV_TRY(QueryContext ctx, QueryContext::open());
    KV_TRY(std::string lit, path_literal(path));
    KV_TRY(auto result,
           ctx.connection().query(fmt::format("SELECT CAST(num_rows AS BIGINT) FROM parquet_file_metadata({})", lit)));
    KV_TRY(auto rows, result.rows());
    if (rows.size() != 1 || !std::holds_alternative<std::int64_t>(rows[0][0]))
        return failf("no row count in the footer of {}", path);
    return std::get<std::int64_t>(rows[0][0]);
}

}  // namespace korvane::platform::sql
