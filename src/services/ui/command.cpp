#include "services/ui/command.hpp"

#include "platform/config/options.hpp"

#include "services/ui/config.hpp"

namespace korvane::ui {

using platform::config::read_options;
using platform::cli::parse_or_exit;

using platform::cli::Arg;
using platform::cli::ArgGroup;
using platform::cli::Command;
using platform::cli::Matches;

Command ui_command() {
    Command cmd("korvane ui");
    cmd.about = "Serve the Nuxt UI and proxy API calls to the korvane api.";
    cmd.group(ArgGroup{.id = "Config", .members = {"bind", "static_dir", "api_proxy_url"}, .multiple = true,
                       .required = false});
    cmd.arg(Arg::option("bind").env_var("KORVANE_UI_BIND").default_(std::string(UiArgs{}.bind)))
        .arg(Arg::option("static_dir")
                 .env_var("KORVANE_UI_STATIC_DIR")
                 .default_(std::string(UiArgs{}.static_dir))
                 .with_help("Path to Nuxt's generated output directory. When empty and the binary was built with "
                            "`--features embed-ui`, serves from the embedded assets"))
        .arg(Arg::option("api_proxy_url")
                 .env_var("KORVANE_UI_API_PROXY_URL")
                 .default_(std::string(UiArgs{}.api_proxy_url))
                 .with_help("Upstream URL for /api/korvane/* proxy"));
    return cmd;
}

Result<UiArgs> read_ui_args(const Matches& m) {
    UiArgs u;
    KV_TRY_VOID(read_options(m, u, KV_OPTION(UiArgs, bind), KV_OPTION(UiArgs, static_dir),
                             KV_OPTION(UiArgs, api_proxy_url)));
    return u;
}

std::expected<UiArgs, platform::cli::Exit> try_parse_ui_args(std::span<const std::string> words,
                                                             const platform::cli::EnvLookup& env) {
    return platform::cli::parse_record<UiArgs>(ui_command(), words, env, read_ui_args);
}

UiArgs parse_ui_args(std::span<const std::string> words, const UiConfig& section) {
    return ui::apply_ui_config(parse_or_exit(try_parse_ui_args(words)), section);
}

}  // namespace korvane::ui
