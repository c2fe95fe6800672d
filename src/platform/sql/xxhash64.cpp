#include "platform/sql/xxhash64.hpp"

#include <mutex>

#include <xxhash.h>

#include "platform/sql/quote.hpp"

namespace korvane::platform::sql {

namespace {

// The process-wide function behind the per-context macro: the engine's function catalogue is shared by
// every connection, so only the macro decides where "xxhash64" is callable.
constexpr const char* kHashFunction = "__korvane_xxh3_64_text";

std::string_view string_at(const duckdb_string_t* data, idx_t row) {
    const duckdb_string_t& s = data[row];
    std::uint32_t len = s.value.inlined.length;
    if (len <= 12) return {s.value.inlined.inlined, len};
    return {s.value.pointer.ptr, len};
}

void hash_text(duckdb_function_info, duckdb_data_chunk input, duckdb_vector output) {
    idx_t rows = duckdb_data_chunk_get_size(input);
    duckdb_vector arg = duckdb_data_chunk_get_vector(input, 0);
    const std::uint64_t* validity = duckdb_vector_get_validity(arg);
    auto* data = static_cast<const duckdb_string_t*>(duckdb_vector_get_data(arg));
    auto* out = static_cast<std::int64_t*>(duckdb_vector_get_data(output));
    std::uint64_t* out_validity = nullptr;
    for (idx_t r = 0; r < rows; ++r) {
        if (validity && !((validity[r / 64] >> (r % 64)) & 1)) {
            if (!out_validity) {
                duckdb_vector_ensure_validity_writable(output);
                out_validity = duckdb_vector_get_validity(output);
            }
            duckdb_validity_set_row_invalid(out_validity, r);
            out[r] = 0;
            continue;
        }
        std::string_view text = string_at(data, r);
        out[r] = static_cast<std::int64_t>(XXH3_64bits(text.data(), text.size()));
    }
}

std::once_flag g_registered;
Status g_register_status;

Status register_hash_function(Connection& conn) {
    std::call_once(g_registered, [&] {
        duckdb_scalar_function fn = duckdb_create_scalar_function();
        duckdb_scalar_function_set_name(fn, kHashFunction);
        duckdb_logical_type text = duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR);
        duckdb_scalar_function_add_parameter(fn, text);
        duckdb_destroy_logical_type(&text);
        duckdb_logical_type bigint = duckdb_create_logical_type(DUCKDB_TYPE_BIGINT);
        duckdb_scalar_function_set_return_type(fn, bigint);
        duckdb_destroy_logical_type(&bigint);
        // NULL rows reach the function, which keeps them NULL.
        duckdb_scalar_function_set_special_handling(fn);
        duckdb_scalar_function_set_function(fn, hash_text);
        duckdb_state state = duckdb_register_scalar_function(conn.handle(), fn);
        duckdb_destroy_scalar_function(&fn);
        if (state != DuckDBSuccess) g_register_status = failf("register SQL function {}", kHashFunction);
    });
    return g_register_status;
}

}  // namespace

Status register_xxhash64(QueryContext& ctx) {
    KV_TRY_VOID(register_hash_function(ctx.connection()));
    return ctx.connection().execute(
        fmt::format("CREATE OR REPLACE TEMP MACRO xxhash64(value) AS {}(CAST(value AS VARCHAR))", kHashFunction));
}

Result<std::string> column_reference(std::string_view name) {
    std::string_view t = name;
    if (t.size() >= 2 && t.front() == '"' && t.back() == '"') {
        std::string inner;
        bool ok = true;
        for (std::size_t i = 1; i + 1 < t.size(); ++i) {
            if (t[i] == '"') {
                if (i + 2 < t.size() && t[i + 1] == '"') {
                    inner += '"';
                    ++i;
                } else {
                    ok = false;
                    break;
                }
            } else {
                inner += t[i];
            }
        }
        if (ok) return quote_identifier(inner);
    }
    bool plain = !t.empty() && !(t[0] >= '0' && t[0] <= '9');
    for (char c : t)
        plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_');
    if (!plain) return quote_identifier(name);
    std::string folded(t);
    for (char& c : folded)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return quote_identifier(folded);
}

Result<std::string> hash_bucket_expr(const std::vector<std::string>& key_columns, std::uint32_t buckets) {
    if (key_columns.empty()) return std::unexpected(planning_error("no columns provided for hashing"));
    std::string key;
    if (key_columns.size() == 1) {
        KV_TRY(key, column_reference(key_columns[0]));
    } else {
        key = "concat_ws('|'";
        for (const auto& k : key_columns) {
            KV_TRY(std::string ref, column_reference(k));
            key += ", " + ref;
        }
        key += ")";
    }
    std::string n = fmt::format("CAST({} AS BIGINT)", buckets);
    return fmt::format("(((xxhash64({}) % {}) + {}) % {})", key, n, n, n);
}

}  // namespace korvane::platform::sql
