// The reference for the query benchmark: one statement straight through the DuckDB C API, linked to
// the same libduckdb, with nothing of ours in between. Its process is timed whole, as korvane's is.
//   bare gen DIR ROWS FILES   writes the dataset: FILES Parquet files of ROWS rows in all
//   bare run SQL              runs one statement
#include <cstdio>
#include <cstdlib>
#include <string>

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

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "gen") {
        std::string dir = argv[2];
        long rows = std::atol(argv[3]), files = std::atol(argv[4]);
        duckdb_connection conn = open_conn();
        for (long f = 0; f < files; ++f) {
            long from = rows / files * f, to = rows / files * (f + 1);
            run(conn, "COPY (SELECT range AS id, (range * 7919) % 1000 AS g, 'key-' || ((range * 104729) % 10000) AS k, "
                      "(range % 997) * 0.5 AS v FROM range(" + std::to_string(from) + ", " + std::to_string(to) +
                      ")) TO '" + dir + "/part-" + std::to_string(f) + ".parquet' (FORMAT PARQUET, COMPRESSION ZSTD)");
        }
        return 0;
    }
    if (argc == 3 && std::string(argv[1]) == "run") {
        run(open_conn(), argv[2]);
        return 0;
    }
    std::fprintf(stderr, "usage: bare gen DIR ROWS FILES | bare run SQL\n");
    return 2;
}
