// Small records and routines of other services that share the grid records' forms: the agent
// service's listener settings and display names, library upload sources, research preparation steps,
// cleanse analysis answers, the analytics widget catalog row, combine blocking issues, and the column
// lists and explanation columns handed to the query engine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/base/error.hpp"
#include "platform/records/record.hpp"
#include "platform/sql/sql.hpp"

namespace korvane::browse {

namespace json = platform::json;

struct ServerConfig {
    std::string bind = "127.0.0.1:8390";
    std::uint64_t request_timeout_secs = 120;
    friend bool operator==(const ServerConfig&, const ServerConfig&) = default;
};
KORVANE_RECORD(ServerConfig, "ServerConfig", skip_unknown,
    KV_FIELD(ServerConfig, bind, default_value(std::string("127.0.0.1:8390"))),
    KV_FIELD(ServerConfig, request_timeout_secs, default_value(std::uint64_t{120})))

struct FileSourceRevision {
    std::string file_id;
    std::int64_t revision = 0;
    friend bool operator==(const FileSourceRevision&, const FileSourceRevision&) = default;
};
KORVANE_RECORD(FileSourceRevision, "FileSourceRevision", refuse_unknown,
    KV_FIELD(FileSourceRevision, file_id), KV_FIELD(FileSourceRevision, revision))

// `operation` belongs to the research preparation and is carried as it came.
struct PreparationStep {
    std::string id;
    std::optional<std::string> from;
    json::Value operation;
    friend bool operator==(const PreparationStep&, const PreparationStep&) = default;
};
KORVANE_RECORD(PreparationStep, "PreparationStep", refuse_unknown,
    KV_FIELD(PreparationStep, id), KV_FIELD(PreparationStep, from), KV_FIELD(PreparationStep, operation))

enum class ConversionTarget { integer, number, decimal, boolean, date, timestamp, text };
KORVANE_ENUM(ConversionTarget, "ConversionTarget", "integer", "number", "decimal", "boolean", "date", "timestamp", "text")

struct TypeConversion {
    std::string column;
    ConversionTarget to = ConversionTarget::text;
    std::vector<std::string> formats;
    std::optional<std::uint8_t> precision;
    std::optional<std::uint8_t> scale;
    friend bool operator==(const TypeConversion&, const TypeConversion&) = default;
};
KORVANE_RECORD(TypeConversion, "TypeConversion", skip_unknown,
    KV_FIELD(TypeConversion, column),
    KV_FIELD(TypeConversion, to),
    KV_FIELD(TypeConversion, formats, defaulted),
    KV_FIELD(TypeConversion, precision, defaulted, skip_if_absent),
    KV_FIELD(TypeConversion, scale, defaulted, skip_if_absent))

struct CleanseIssue {
    std::uint64_t issue_index = 0;
    std::uint64_t row_number = 0;
    std::string file;
    std::string column;
    std::string value;
    std::string reason;
    std::string classification;
    friend bool operator==(const CleanseIssue&, const CleanseIssue&) = default;
};
KORVANE_RECORD(CleanseIssue, "CleanseIssue", skip_unknown,
    KV_FIELD(CleanseIssue, issue_index), KV_FIELD(CleanseIssue, row_number), KV_FIELD(CleanseIssue, file),
    KV_FIELD(CleanseIssue, column), KV_FIELD(CleanseIssue, value), KV_FIELD(CleanseIssue, reason),
    KV_FIELD(CleanseIssue, classification))

// The per-column conversion summaries belong to the cleanse tool and are carried as they came.
struct CleanseAnalysis {
    std::string analysis_id;
    std::uint64_t total_rows = 0;
    std::uint64_t incompatible_total = 0;
    std::vector<json::Value> conversions;
    std::vector<CleanseIssue> issues;
    std::uint64_t issue_offset = 0;
    std::uint64_t issue_limit = 0;
    std::optional<std::uint64_t> next_issue_offset;  // null when there is no further page
    friend bool operator==(const CleanseAnalysis&, const CleanseAnalysis&) = default;
};
KORVANE_RECORD(CleanseAnalysis, "CleanseAnalysis", skip_unknown,
    KV_FIELD(CleanseAnalysis, analysis_id), KV_FIELD(CleanseAnalysis, total_rows), KV_FIELD(CleanseAnalysis, incompatible_total),
    KV_FIELD(CleanseAnalysis, conversions), KV_FIELD(CleanseAnalysis, issues), KV_FIELD(CleanseAnalysis, issue_offset),
    KV_FIELD(CleanseAnalysis, issue_limit), KV_FIELD(CleanseAnalysis, next_issue_offset))

struct WidgetSummary {
    std::string kind;
    std::uint32_t version = 0;
    std::string title;
    std::string description;
    std::optional<std::string> icon;
    friend bool operator==(const WidgetSummary&, const WidgetSummary&) = default;
};
KORVANE_RECORD(WidgetSummary, "WidgetSummary", skip_unknown,
    KV_FIELD(WidgetSummary, kind), KV_FIELD(WidgetSummary, version), KV_FIELD(WidgetSummary, title),
    KV_FIELD(WidgetSummary, description), KV_FIELD(WidgetSummary, icon, defaulted, skip_if_absent))

// The icon of a preset's UI hints: its "icon" member when `ui` is an object holding a string there.
std::optional<std::string> widget_icon(const json::Value& ui);

// The catalog row of one widget preset (anything with `kind`, `version`, `title`, `description`
// and `ui`); its other hints, schema and defaults are not copied.
template <class Preset>
WidgetSummary widget_summary_of(const Preset& p) {
    return WidgetSummary{.kind = p.kind, .version = p.version, .title = p.title, .description = p.description, .icon = widget_icon(p.ui)};
}

// By kind in byte order, then by version.
void sort_widget_catalog(std::vector<WidgetSummary>& rows);

struct CombineBlockingIssue {
    std::string code;
    std::int64_t source_dataset_id = 0;
    std::uint64_t count = 0;
    friend bool operator==(const CombineBlockingIssue&, const CombineBlockingIssue&) = default;
};
KORVANE_RECORD(CombineBlockingIssue, "CombineBlockingIssue", skip_unknown,
    KV_FIELD(CombineBlockingIssue, code), KV_FIELD(CombineBlockingIssue, source_dataset_id), KV_FIELD(CombineBlockingIssue, count))

// A reconciliation cannot be committed while a source that compares columns has duplicate keys: one
// issue per such source, in source order. Sources and key-quality entries pair up by position; the
// longer list's tail is not examined. `Source` has `compare`; `KeyQuality` has `source_dataset_id`
// and `source_duplicate_rows`.
template <class Source, class KeyQuality>
void reconcile_source_key_issues(const std::vector<Source>& sources, const std::vector<KeyQuality>& quality,
                                 std::vector<CombineBlockingIssue>& issues) {
    for (std::size_t i = 0; i < sources.size() && i < quality.size(); ++i) {
        if (sources[i].compare.empty() || quality[i].source_duplicate_rows == 0) continue;
        issues.push_back(CombineBlockingIssue{.code = "reconcile_source_keys_not_unique",
                                              .source_dataset_id = quality[i].source_dataset_id,
                                              .count = static_cast<std::uint64_t>(quality[i].source_duplicate_rows)});
    }
}

enum class AuthorizationDecision { auto_run, approval_required, strong_approval_required, deny, run_as_job };
std::string_view display_name(AuthorizationDecision d);  // "AutoRun", "ApprovalRequired", ...

enum class RiskLevel { read_only, external_read, write_local, write_external, destructive, privileged };
std::string_view display_name(RiskLevel r);  // "read_only", ...

// Appends one column reference of the query engine per name, in order, each naming exactly that
// column: quoted, so dots, blanks, quotes and case are kept. A name holding a NUL byte is refused.
Status quoted_column_exprs(const std::vector<std::string>& names, std::vector<std::string>& exprs);

// The positions of the n per-feature contribution columns of an explanation batch (after the row id,
// the part and the bias), in feature order; each must hold 64-bit floats. The caller has checked
// that the batch has at least n + 3 columns.
Result<std::vector<std::size_t>> explanation_contribution_columns(const std::vector<platform::sql::Column>& batch, std::size_t n);

}  // namespace korvane::browse

// Messages print the names alone; a width or alignment in the template is not applied.
template <>
struct fmt::formatter<korvane::browse::AuthorizationDecision> : fmt::formatter<std::string_view> {
    constexpr auto parse(fmt::format_parse_context& ctx) {
        auto it = ctx.begin();
        while (it != ctx.end() && *it != '}') ++it;
        return it;
    }
    auto format(korvane::browse::AuthorizationDecision d, fmt::format_context& ctx) const {
        return fmt::format_to(ctx.out(), "{}", korvane::browse::display_name(d));
    }
};
template <>
struct fmt::formatter<korvane::browse::RiskLevel> : fmt::formatter<std::string_view> {
    constexpr auto parse(fmt::format_parse_context& ctx) {
        auto it = ctx.begin();
        while (it != ctx.end() && *it != '}') ++it;
        return it;
    }
    auto format(korvane::browse::RiskLevel r, fmt::format_context& ctx) const {
        return fmt::format_to(ctx.out(), "{}", korvane::browse::display_name(r));
    }
};
