// The reference for the export benchmark: one statement straight through the DuckDB C API, linked to the
// same libduckdb, with a plain XXH3 function for the hash. Its process is timed whole, as korvane's is.
//   bare gen DIR ROWS FILES   writes the dataset: FILES Parquet files of ROWS rows in all
//   bare run SQL              runs one statement; xxhash64(VARCHAR) is callable in it
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <xxhash.h>

#include "platform/sql/duckdb_capi.hpp"

static duckdb_connection open_conn() {
    duckdb_database db;
    duckdb_connection conn;
    if (duckdb_open_ext(nullptr, &db, nullptr, nullptr) != DuckDBSuccess || duckdb_connect(db, &conn) != DuckDBSuccess) {
        std::fprintf(stderr, "open failed\n");
        std::exit(1);
    }
    return conn;
}

static void run(duckdb_connection conn, const std::string& sql) {
    duckdb_result res;
    if (duckdb_query(conn, sql.c_str(), &res) != DuckDBSuccess) {
        std::fprintf(stderr, "%s\n", duckdb_result_error(&res));
        std::exit(1);
    }
    duckdb_destroy_result(&res);
}

static void hash(duckdb_function_info, duckdb_data_chunk input, duckdb_vector output) {
    idx_t rows = duckdb_data_chunk_get_size(input);
    duckdb_vector arg = duckdb_data_chunk_get_vector(input, 0);
    auto* data = static_cast<const duckdb_string_t*>(duckdb_vector_get_data(arg));
    auto* out = static_cast<std::int64_t*>(duckdb_vector_get_data(output));
    for (idx_t r = 0; r < rows; ++r) {
        const duckdb_string_t& s = data[r];
        std::uint32_t len = s.value.inlined.length;
        const char* p = len <= 12 ? s.value.inlined.inlined : s.value.pointer.ptr;
        out[r] = static_cast<std::int64_t>(XXH3_64bits(p, len));
    }
}

static void register_hash(duckdb_connection conn) {
    duckdb_scalar_function fn = duckdb_create_scalar_function();
    duckdb_scalar_function_set_name(fn, "xxhash64");
    duckdb_logical_type text = duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR);
    duckdb_scalar_function_add_parameter(fn, text);
    duckdb_destroy_logical_type(&text);
    duckdb_logical_type bigint = duckdb_create_logical_type(DUCKDB_TYPE_BIGINT);
    duckdb_scalar_function_set_return_type(fn, bigint);
    duckdb_destroy_logical_type(&bigint);
    duckdb_scalar_function_set_function(fn, hash);
    if (duckdb_register_scalar_function(conn, fn) != DuckDBSuccess) {
        std::fprintf(stderr, "register failed\n");
        std::exit(1);
    }
    duckdb_destroy_scalar_function(&fn);
}

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "gen") {
        std::string dir = argv[2];
        long rows = std::atol(argv[3]), files = std::atol(argv[4]);
        duckdb_connection conn = open_conn();
        for (long f = 0; f < files; ++f) {
            long from = rows / files * f, to = rows / files * (f + 1);
            run(conn, "COPY (SELECT range AS id, (range * 7919) % 1000 AS g, 'key-' || ((range * 104729) % 100000) AS k, "
                      "(range % 997) * 0.5 AS v FROM range(" + std::to_string(from) + ", " + std::to_string(to) +
                      ")) TO '" + dir + "/part-" + std::to_string(f) + ".parquet' (FORMAT PARQUET, COMPRESSION ZSTD)");
        }
        return 0;
    }
    if (argc == 3 && std::string(argv[1]) == "run") {
        duckdb_connection conn = open_conn();
        register_hash(conn);
        run(conn, argv[2]);
        return 0;
    }
    std::fprintf(stderr, "usage: bare gen DIR ROWS FILES | bare run SQL\n");
    return 2;
}
