# The pinned DuckDB shared library installed by scripts/setup (deps/duckdb).
set(KORVANE_DUCKDB_DIR ${PROJECT_SOURCE_DIR}/deps/duckdb/node_modules/@duckdb/node-bindings-linux-x64)
if(NOT EXISTS ${KORVANE_DUCKDB_DIR}/libduckdb.so)
  message(FATAL_ERROR "libduckdb.so not found in ${KORVANE_DUCKDB_DIR}: run scripts/setup")
endif()
add_library(duckdb SHARED IMPORTED GLOBAL)
set_target_properties(duckdb PROPERTIES
  IMPORTED_LOCATION ${KORVANE_DUCKDB_DIR}/libduckdb.so
  IMPORTED_NO_SONAME OFF)
# Executables find the library by their run path, with no environment variable set.
set(CMAKE_BUILD_RPATH ${KORVANE_DUCKDB_DIR})
set(CMAKE_INSTALL_RPATH ${KORVANE_DUCKDB_DIR})
