// The reference for the CSV benchmark: one statement straight through the DuckDB C API, linked to
// the same libduckdb, with nothing of ours in between. Its process is timed whole, as korvane's is.
//   bare gen FILE ROWS   writes a CSV of ROWS rows of mixed types
//   bare run SQL         runs one statement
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
    if (argc == 4 && std::string(argv[1]) == "gen") {
        std::string file = argv[2];
        long rows = std::atol(argv[3]);
        duckdb_connection conn = open_conn();
        run(conn, "COPY (SELECT range AS id, 'customer-' || ((range * 104729) % 50000) AS name, "
                  "round(((range * 7919) % 100000) / 100.0, 2) AS price, "
                  "DATE '2020-01-01' + CAST(range % 1500 AS INTEGER) AS day, "
                  "TIMESTAMP '2024-01-01 00:00:00' + to_seconds(range * 37) AS at, "
                  "range % 3 = 0 AS flag, CASE WHEN range % 10 = 0 THEN NULL ELSE range % 1000 END AS qty, "
                  "CASE range % 4 WHEN 0 THEN 'north' WHEN 1 THEN 'south, east' WHEN 2 THEN 'west' ELSE 'centre' END AS region "
                  "FROM range(" + std::to_string(rows) + ")) TO '" + file + "' (FORMAT CSV, HEADER)");
        return 0;
    }
    if (argc == 3 && std::string(argv[1]) == "run") {
        run(open_conn(), argv[2]);
        return 0;
    }
    std::fprintf(stderr, "usage: bare gen FILE ROWS | bare run SQL\n");
    return 2;
}
