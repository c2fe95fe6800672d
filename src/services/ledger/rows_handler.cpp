#include "services/ledger/rows_handler.hpp"

#include <fmt/format.h>

#include "services/ledger/query.hpp"
#include "services/ledger/scan_estimate.hpp"

namespace korvane::ledger {

namespace http = platform::http;
namespace async = platform::async;

namespace {

async::Task<std::expected<ScanEstimate, LedgerApiError>> estimate_for(std::shared_ptr<AppState> state, std::string schema_id,
                                                                      ScanEstimateRequest request) {
    std::shared_ptr<const LedgerSchema> schema;
    {
        auto s = state->schema(schema_id);
        if (!s) co_return std::unexpected(LedgerApiError::not_found(fmt::format("unknown schema: {}", schema_id)));
        schema = *s;
    }
    std::string layout;
    {
        auto l = resolve_index(*schema, request.index);
        if (!l) co_return std::unexpected(std::move(l.error()));
        layout = std::move(*l);
    }
    std::optional<Predicate> predicate;
    if (request.filter) {
        auto p = parse_filter_clauses(*request.filter);
        if (!p) co_return std::unexpected(LedgerApiError::bad_request("invalid filter: " + p.error().message()));
        predicate = std::move(*p);
    }
    co_return co_await scan_estimate(*state, schema->id, layout, predicate ? &*predicate : nullptr);
}

}  // namespace

http::Route get_rows(std::shared_ptr<AppState> state) {
    return http::handle(std::move(state),
                        [](http::State<AppState> st, http::Path<SchemaPath> path,
                           http::Query<RowsRequest> query) -> async::Task<std::expected<RowsResponse, LedgerApiError>> {
                            co_return co_await query_rows(st.ptr, std::move(path->schema), std::move(*query));
                        });
}

http::Route get_scan_estimate(std::shared_ptr<AppState> state) {
    return http::handle(std::move(state),
                        [](http::State<AppState> st, http::Path<SchemaPath> path,
                           http::Query<ScanEstimateRequest> query) -> async::Task<std::expected<ScanEstimate, LedgerApiError>> {
                            co_return co_await estimate_for(st.ptr, std::move(path->schema), std::move(*query));
                        });
}

}  // namespace korvane::ledger
