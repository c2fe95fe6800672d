#include "main/usage.hpp"

#include <cstdio>
#include <string>
#include <vector>

#include "main/command_table.hpp"

namespace korvane::cli {
namespace {

enum class Place { Inline, OwnLine, Narrow };

struct Entry {
    std::string_view name;
    Place place;
    std::string_view text;
};

constexpr Entry kCommands[] = {
    {"serve", Place::Inline, "Start API + embedded UI with zero config (api :7877, ui :7878)"},
    {"fetch", Place::Inline, "Inspect Parquet data: sample, row counts, filters, distinct counts"},
    {"export", Place::Inline, "Filter, project, repartition, and write Parquet datasets"},
    {"csv-to-parquet", Place::OwnLine, "Convert CSV files to Parquet, with optional IPv4/IPv6 range columns"},
    {"excel-to-parquet", Place::OwnLine,
     "Convert each sheet of an Excel workbook (.xlsx/.xls/.ods) to its own Parquet file"},
    {"flow", Place::Narrow, "Submit and execute Redis-backed Korvane Flow tasks"},
    {"mineru", Place::Inline,
     "Submit documents to the MinerU extraction service (PDF, DOCX, \u2026) with on-disk result cache"},
    {"canonicalizer", Place::OwnLine,
     "Deterministic graph-delta producer over PDF, SQL and agent configs (skeleton stage)"},
    {"embed", Place::Inline, "Sentence-embedding service for e5-class models on GPU, CPU or MPS (Slice 2B)"},
    {"retrieval", Place::OwnLine, "HNSW-backed retrieval over canonicalizer chunk embeddings (Slice 2C)"},
    {"relreg", Place::Inline, "Release registry: serve signed update manifests/binaries, and publish (sign) releases"},
    {"browse", Place::Inline, "Grid/browse data-plane node (browse serve)"},
    {"wb", Place::Inline, "Wildberries read-only connector worker (wb serve)"},
    {"toolhost", Place::Inline,
     "Plugin execution host: serves one ETL plugin over loopback with a token (see the plugin SDK doc)"},
    {"tool", Place::Inline, "Run a registered ETL tool in-process: `tool list`, `tool run <name> --input p --out d`"},
    {"self-update", Place::OwnLine,
     "Download, verify, and install a newer signed korvane binary (needs --features self-update)"},
    {"memtables", Place::OwnLine, "Serve Parquet datasets as queryable Korvane MemTables over HTTP"},
    {"api", Place::Inline, "Serve korvane commands and services over HTTP (run_id + SSE logs)"},
    {"ledger", Place::Inline, "Append-only event ingestion with per-schema validation and Parquet flush"},
    {"keyvault", Place::OwnLine, "Serve hash-bucketed Parquet as a generic key lookup vault"},
    {"insights", Place::OwnLine, "Serve Plotly-ready chart data (treemap + schema) over Parquet"},
    {"agent_v4", Place::Inline, "Spec-driven LLM agent runtime (capability packs, MCP, OpenAI-compatible tools)"},
    {"agent_v5", Place::Inline,
     "Next-generation spec-driven agent runtime (scaffold: answers health checks only; see its design doc)"},
    {"mcp", Place::Inline, "Korvane MCP server: exposes the `korvane.*` tools over stdio or streamable HTTP"},
    {"metrics", Place::Inline, "Sample host + supervised-process resource usage; emit events to a ledger"},
    {"bench", Place::Inline, "Drive load + validation runs against a separately-deployed ledger or keyvault over HTTP"},
    {"ui", Place::Inline, "Serve the Nuxt UI and proxy API calls (embeds static files with --features embed-ui)"},
    {"telegram", Place::Inline, "Run a Telegram bot bridged to agent_v4 (long-poll, JSON config)"},
    {"max", Place::Inline, "Run a Max messenger bot bridged to agent_v4 (long-poll, JSON config)"},
    {"operator", Place::Inline, "Autonomous scenario runner driving an agent_v4 instance (JSON config)"},
    {"pipeline", Place::Inline, "Spark-analogue ETL: validate / run / status pipeline specs (JSON or YAML)"},
    {"runspace", Place::Inline,
     "Workspace-scoped SQL workbench over Parquet datasets (SQL engine + `kr_*` functions)"},
    {"gen-events", Place::OwnLine, "Generate synthetic events conforming to a ledger schema (writes JSONL/JSON to stdout)"},
    {"query", Place::Inline,
     "Query Parquet: rows, counts, distinct, aggregates, SQL \u2014 output as Parquet/CSV/JSON"},
};

constexpr Entry kAliases[] = {
    {"inspect", Place::Inline, "Alias for fetch"},
    {"csv2parquet", Place::OwnLine, "Alias for csv-to-parquet"},
    {"xlsx-to-parquet", Place::OwnLine, "Alias for excel-to-parquet"},
    {"key-vault", Place::OwnLine, "Alias for keyvault"},
};

void append_entry(std::string& out, const Entry& e) {
    out += "  ";
    out += e.name;
    switch (e.place) {
        case Place::Inline:  // description starts in the twelfth column
            out.append(e.name.size() < 9 ? 9 - e.name.size() : 1, ' ');
            break;
        case Place::Narrow:
            out += "    ";
            break;
        case Place::OwnLine:
            out += "\n           ";
            break;
    }
    out += e.text;
    out += '\n';
}

std::string build_usage() {
    std::string out =
        "korvane\n"
        "\n"
        "Usage:\n"
        "  korvane [--config PATH] <command> [options]\n"
        "\n"
        "Global Options:\n"
        "  --config PATH\n"
        "           Load a TOML config file. KORVANE_CONFIG is also supported.\n"
        "\n"
        "Commands:\n";
    for (const auto& e : kCommands) append_entry(out, e);
    out += "\nAliases:\n";
    for (const auto& e : kAliases) append_entry(out, e);
    out += "\nRun `korvane help <command>` or `korvane <command> --help` for command flags.\n\n";
    return out;
}

constexpr std::string_view kServeHelp =
    "korvane serve \u2014 start API + embedded UI with zero configuration.\n"
    "\n"
    "Usage:\n"
    "  korvane serve [options]\n"
    "\n"
    "Options:\n"
    "  --bind HOST:PORT       API bind address    [default: 0.0.0.0:7877]\n"
    "  --ui-bind HOST:PORT    UI bind address     [default: 0.0.0.0:7878]\n"
    "  --no-ui                Skip auto-starting the UI\n"
    "  --root DIR             Confine ALL file access to DIR (browse, scan,\n"
    "                         dataset registration + reads) and default the\n"
    "                         file browser there. Alias: --fs-root.\n"
    "\n"
    "The API serves on :7877 and the embedded UI on :7878 by default.\n"
    "A config file (--config) is optional \u2014 serve works without one.\n";

struct HelpTopic {
    std::string_view topic;
    std::string_view program;  // the command's parser program name
};

constexpr HelpTopic kDelegated[] = {
    {"wb", "korvane wb"},
    {"ui", "korvane ui"},
    {"api", "korvane api"},
    {"fetch", "korvane fetch"},
    {"inspect", "korvane fetch"},
    {"query", "korvane query"},
    {"export", "korvane export"},
    {"relreg", "korvane relreg"},
    {"ledger", "korvane ledger"},
    {"metrics", "korvane metrics"},
    {"keyvault", "korvane keyvault"},
    {"key-vault", "korvane keyvault"},
    {"insights", "korvane insights"},
    {"agent_v4", "korvane agent_v4"},
    {"agent-v4", "korvane agent_v4"},
    {"agent_v5", "korvane agent_v5"},
    {"agent-v5", "korvane agent_v5"},
    {"pipeline", "korvane pipeline"},
    {"runspace", "korvane runspace"},
    {"gen-events", "korvane gen-events"},
    {"csv-to-parquet", "korvane csv-to-parquet"},
    {"csv2parquet", "korvane csv-to-parquet"},
    {"excel-to-parquet", "korvane excel-to-parquet"},
    {"xlsx-to-parquet", "korvane excel-to-parquet"},
};

void print_out(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

std::string_view usage_text() {
    static const std::string text = build_usage();
    return text;
}

std::string_view serve_help_text() { return kServeHelp; }

Status print_command_help(std::optional<std::string_view> topic) {
    if (!topic) {
        print_out(usage_text());
        return {};
    }
    if (*topic == "serve") {
        print_out(kServeHelp);
        return {};
    }
    if (*topic == "self-update" || *topic == "selfupdate") {
        print_out("self-update is not available in this build (compiled without --features self-update)\n");
        return {};
    }
    if (*topic == "update-helper") {
        print_out("update-helper is not available in this build (compiled without --features self-update)\n");
        return {};
    }
    for (const auto& d : kDelegated) {
        if (d.topic != *topic) continue;
        // The parser prints the help and ends the process; a command without a parser yet has no
        // help of its own and falls back to the usage text.
        if (const CommandParser* parser = find_parser(d.program.substr(std::string_view("korvane ").size()))) {
            std::vector<std::string> argv{std::string(d.program), "--help"};
            (*parser)(argv);
        }
        break;
    }
    print_out(usage_text());
    return {};
}

}  // namespace korvane::cli
