#include "services/ledger/command.hpp"

#include "platform/config/options.hpp"

#include "platform/cli/option_set.hpp"

#include "platform/config/byte_size.hpp"

namespace korvane::ledger {

using platform::config::read_options;
using platform::cli::parse_or_exit;
using platform::cli::try_parse_command_args;

using platform::cli::Arg;
using platform::cli::ArgGroup;
using platform::cli::Command;
using platform::cli::Matches;
using platform::cli::ValueError;
using platform::cli::ValueParser;

namespace {

// The help shows the default body cap in this form; the record holds its count.
constexpr std::string_view kMaxBodyBytesText = "16 MiB";

Arg ledger_option(std::string id, std::optional<std::string_view> def, ValueParser parser = ValueParser::text()) {
    Arg a = Arg::option(std::move(id));
    a.env_var("KORVANE_LEDGER_" + a.value_name).kind(std::move(parser));
    if (def) a.default_(std::string(*def));
    return a;
}

ValueParser byte_size_parser() {
    return ValueParser::custom_reader([](std::string_view t) -> std::expected<platform::cli::Value, ValueError> {
        auto n = platform::config::parse_byte_size_text(t);
        if (!n) {
            ValueError e;
            e.reason = n.error().option_message();
            return std::unexpected(std::move(e));
        }
        return platform::cli::Value(*n);
    });
}

}  // namespace

Command ledger_command() {
    const LedgerArgs d;  // the built-in defaults
    Command cmd("korvane ledger");
    cmd.about =
        "Append-only event ledger: validates incoming events against per-schema rules, buffers them in RAM, and "
        "flushes to date/key-partitioned Parquet.";
    cmd.arg(ledger_option("bind", d.bind)
                .with_help("Loopback by default: the ledger carries event data + destructive maintenance routes, so "
                           "exposing it beyond the host is an explicit decision (set a non-loopback bind AND an "
                           "svc_token)"))
        .arg(ledger_option("data_root", d.data_root.native(), ValueParser::path()))
        .arg(ledger_option("num_buckets", std::to_string(d.num_buckets), ValueParser::ranged(0, 4294967295LL)))
        .arg(ledger_option("max_body_bytes", kMaxBodyBytesText, byte_size_parser())
                 .with_help("Request-body cap. Enforced by the HTTP server (413 past it) and by the ledger's own "
                            "body-length check for bodies whose length is known up front (400 with the JSON error "
                            "body)"))
        .arg(ledger_option("default_limit", std::to_string(d.default_limit), ValueParser::u64()))
        .arg(ledger_option("max_limit", std::to_string(d.max_limit), ValueParser::u64()))
        .arg(ledger_option("schema_file", std::nullopt, ValueParser::path())
                 .with_help("Path to a TOML file whose `[[ledger.schemas]]` blocks REPLACE the main config's schema "
                            "list. Only `ledger.schemas` is read from this file \xE2\x80\x94 "
                            "flush/quarantine/compaction sections in it are ignored (put those in the main "
                            "`--config`). Defaults to the global --config file when omitted"));
    cmd.group(ArgGroup{.id = "Config",
                       .members = {"bind", "data_root", "num_buckets", "max_body_bytes", "default_limit", "max_limit",
                                   "schema_file"},
                       .multiple = true,
                       .required = false});
    return cmd;
}

Result<LedgerArgs> read_ledger_args(const Matches& m) {
    LedgerArgs l;
    KV_TRY(l.bind, m.get_required<std::string>("bind"));
    KV_TRY(std::string data_root, m.get_required<std::string>("data_root"));
    l.data_root = data_root;
    KV_TRY(std::int64_t buckets, m.get_required<std::int64_t>("num_buckets"));
    l.num_buckets = static_cast<std::uint32_t>(buckets);
    KV_TRY_VOID(read_options(m, l, KV_OPTION(LedgerArgs, max_body_bytes), KV_OPTION(LedgerArgs, default_limit),
                             KV_OPTION(LedgerArgs, max_limit)));
    KV_TRY(auto schema_file, m.get_one<std::string>("schema_file"));
    if (schema_file) l.schema_file = *schema_file;
    return l;
}

std::expected<LedgerArgs, platform::cli::Exit> try_parse_ledger_args(std::span<const std::string> words,
                                                                     const platform::cli::EnvLookup& env) {
    return try_parse_command_args<LedgerArgs>(ledger_command, read_ledger_args, words, env);
}

LedgerArgs parse_ledger_args(std::span<const std::string> words) {
    return parse_or_exit(try_parse_ledger_args(words));
}

Result<ledger::LedgerSettings> ledger_settings(const LedgerArgs& args, const LedgerConfig& section) {
    return ledger::apply_ledger_section(ledger::LedgerSettings::from_args(args), section);
}

}  // namespace korvane::ledger
