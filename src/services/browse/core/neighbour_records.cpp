#include "services/browse/core/neighbour_records.hpp"

#include <algorithm>

#include "platform/sql/quote.hpp"

namespace korvane::browse {

std::optional<std::string> widget_icon(const json::Value& ui) {
    if (!ui.is_object()) return std::nullopt;
    auto it = ui.find("icon");
    if (it == ui.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

void sort_widget_catalog(std::vector<WidgetSummary>& rows) {
    std::ranges::stable_sort(rows, [](const WidgetSummary& a, const WidgetSummary& b) {
        if (a.kind != b.kind) return a.kind < b.kind;
        return a.version < b.version;
    });
}

std::string_view display_name(AuthorizationDecision d) {
    switch (d) {
        case AuthorizationDecision::auto_run: return "AutoRun";
        case AuthorizationDecision::approval_required: return "ApprovalRequired";
        case AuthorizationDecision::strong_approval_required: return "StrongApprovalRequired";
        case AuthorizationDecision::deny: return "Deny";
        case AuthorizationDecision::run_as_job: return "RunAsJob";
    }
    return "";
}

std::string_view display_name(RiskLevel r) {
    switch (r) {
        case RiskLevel::read_only: return "read_only";
        case RiskLevel::external_read: return "external_read";
        case RiskLevel::write_local: return "write_local";
        case RiskLevel::write_external: return "write_external";
        case RiskLevel::destructive: return "destructive";
        case RiskLevel::privileged: return "privileged";
    }
    return "";
}

Status quoted_column_exprs(const std::vector<std::string>& names, std::vector<std::string>& exprs) {
    std::vector<std::string> out;
    out.reserve(names.size());
    for (const auto& name : names) {
        KV_TRY(auto quoted, platform::sql::quote_identifier(name));
        out.push_back(std::move(quoted));
    }
    exprs.insert(exprs.end(), std::make_move_iterator(out.begin()), std::make_move_iterator(out.end()));
    return {};
}

Result<std::vector<std::size_t>> explanation_contribution_columns(const std::vector<platform::sql::Column>& batch, std::size_t n) {
    std::vector<std::size_t> cols;
    cols.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t at = i + 3;
        if (at >= batch.size() || batch[at].kind != platform::sql::ColumnKind::Double)
            return fail("explanation contribution column changed");
        cols.push_back(at);
    }
    return cols;
}

}  // namespace korvane::browse
