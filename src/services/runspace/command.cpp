#include "services/runspace/command.hpp"

#include "platform/config/options.hpp"

#include "platform/cli/option_set.hpp"

namespace korvane::runspace {

using platform::config::read_options;
using platform::cli::parse_or_exit;
using platform::cli::try_parse_command_args;

using platform::cli::Arg;
using platform::cli::ArgGroup;
using platform::cli::Command;
using platform::cli::Matches;
using platform::cli::ValueParser;

Command runspace_command() {
    const RunspaceArgs d;  // the built-in defaults
    Command cmd("korvane runspace");
    cmd.about = "Workspace-scoped SQL workbench over Parquet datasets.";
    Arg api_key = Arg::option("llm_api_key").value("KEY").with_help(
        "Literal LLM API key. Wins over `--llm-api-key-env` when set. The value is never logged or echoed back "
        "through `/status`");
    api_key.secret = true;
    cmd.arg(Arg::option("bind").default_(std::string(d.bind)).with_help("HTTP bind address"))
        .arg(Arg::option("db_path")
                 .kind(ValueParser::path())
                 .default_(std::string(d.db_path))
                 .with_help("SQLite file backing the runspace metadata (runspaces, mounts, cells)"))
        .arg(Arg::option("max_rows")
                 .kind(ValueParser::u64())
                 .default_(std::to_string(d.max_rows))
                 .with_help("Cap on rows returned by /run. Larger results are truncated and the response carries "
                            "`truncated: true`"))
        .arg(Arg::option("keyvaults")
                 .long_("keyvault")
                 .value("NAME=URL")
                 .repeat()
                 .with_help("Comma-separated `name=base_url` list of keyvault services to expose as "
                            "`kr_kv_<name>_get` / `kr_kv_<name>_has` UDFs. Example: `--keyvault "
                            "default=http://127.0.0.1:7881`. Repeatable"))
        .arg(Arg::option("llm_base_url")
                 .value("URL")
                 .with_help("OpenAI-compatible chat-completions base URL used by the correlator's LLM signal (e.g. "
                            "`https://llm.example.com/v1`). When unset, the LLM signal is skipped"))
        .arg(Arg::option("llm_model").value("NAME").with_help("Model id sent to the LLM endpoint"))
        .arg(std::move(api_key))
        .arg(Arg::option("llm_api_key_env")
                 .value("ENV_VAR")
                 .with_help("Environment variable that holds the LLM API key. Defaults to `KORVANE_LLM_API_KEY`. The "
                            "key value itself is never logged"))
        .arg(Arg::option("llm_timeout_secs")
                 .kind(ValueParser::u64())
                 .default_(std::to_string(d.llm_timeout_secs))
                 .with_help("HTTP timeout for one LLM call, seconds"))
        .arg(Arg::option("llm_language")
                 .value("LANG")
                 .default_(std::string(d.llm_language))
                 .with_help("Natural language for LLM free-text output (narratives, dataset summaries, suggestion "
                            "titles). Identifiers + SQL stay English regardless. ISO code or full name; defaults to "
                            "English. Examples: `en`, `ru`, `russian`"));
    ArgGroup g{.id = "Config", .members = {}, .multiple = true, .required = false};
    for (const Arg& a : cmd.args) g.members.push_back(a.id);
    cmd.group(std::move(g));
    return cmd;
}

Result<RunspaceArgs> read_runspace_args(const Matches& m) {
    RunspaceArgs a;
    KV_TRY_VOID(read_options(m, a, KV_OPTION(RunspaceArgs, bind), KV_OPTION(RunspaceArgs, db_path),
                             KV_OPTION(RunspaceArgs, max_rows)));
    KV_TRY(auto keyvaults, m.get_many<std::string>("keyvaults"));
    if (keyvaults) a.keyvaults = std::move(*keyvaults);
    KV_TRY_VOID(read_options(m, a, KV_OPTION(RunspaceArgs, llm_base_url), KV_OPTION(RunspaceArgs, llm_model),
                             KV_OPTION(RunspaceArgs, llm_api_key), KV_OPTION(RunspaceArgs, llm_api_key_env),
                             KV_OPTION(RunspaceArgs, llm_timeout_secs), KV_OPTION(RunspaceArgs, llm_language)));
    return a;
}

std::expected<RunspaceArgs, platform::cli::Exit> try_parse_runspace_args(std::span<const std::string> words,
                                                                         const platform::cli::EnvLookup& env) {
    return try_parse_command_args<RunspaceArgs>(runspace_command, read_runspace_args, words, env);
}

RunspaceArgs parse_runspace_args(std::span<const std::string> words, const RunspaceConfig& section) {
    return runspace::apply_runspace_config(parse_or_exit(try_parse_runspace_args(words)), section);
}

}  // namespace korvane::runspace
