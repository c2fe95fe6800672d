#include "services/api/serve_args.hpp"

#include <cstdlib>


namespace korvane::api {

using platform::cli::parse_or_exit;

namespace {

struct ServeOptions {
    std::string bind{"0.0.0.0:7877"};
    std::string ui_bind{"0.0.0.0:7878"};
    bool no_ui = false;
    std::optional<std::string> root;
    std::optional<std::string> fs_root;
    bool no_auth = false;
};

// Whole words only; a value is taken as it stands, even when it looks like an option.
ServeOptions read_serve_options(std::span<const std::string> words) {
    ServeOptions o;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        const bool has_next = i + 1 < words.size();
        if (w == "--bind") {
            if (has_next) o.bind = words[++i];
        } else if (w == "--ui-bind") {
            if (has_next) o.ui_bind = words[++i];
        } else if (w == "--root") {
            o.root = has_next ? std::optional<std::string>(words[++i]) : std::nullopt;
        } else if (w == "--fs-root") {
            o.fs_root = has_next ? std::optional<std::string>(words[++i]) : std::nullopt;
        } else if (w == "--no-ui") {
            o.no_ui = true;
        } else if (w == "--no-auth") {
            o.no_auth = true;
        }
    }
    return o;
}

// Values go attached with "=", so one that begins with "-" still reaches the option unchanged.
std::vector<std::string> api_words(const ServeOptions& o) {
    std::vector<std::string> w{"korvane api", "--bind=" + o.bind};
    if (o.root) w.push_back("--root=" + *o.root);
    if (o.fs_root) w.push_back("--fs-root=" + *o.fs_root);
    if (o.no_auth) w.push_back("--no-auth");
    return w;
}

}  // namespace

std::expected<ServeSetup, platform::cli::Exit> try_parse_serve_args(std::span<const std::string> words,
                                                                    const platform::cli::EnvLookup& env,
                                                                    const api::ApiConfig& section) {
    const ServeOptions o = read_serve_options(words);
    const std::vector<std::string> argv = api_words(o);
    auto parsed = try_parse_api_args(argv, env);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    ServeSetup s{.api = api::apply_api_config(std::move(*parsed), section), .env_writes = {}};
    if (!o.no_ui) {
        s.api.auto_start = {"ui", "runspace"};
        s.env_writes.emplace_back("KORVANE_UI_BIND", o.ui_bind);
        s.env_writes.emplace_back("KORVANE_UI_API_PROXY_URL", "http://" + s.api.bind);
    }
    return s;
}

ApiArgs parse_serve_args(std::span<const std::string> words, const ApiConfig& section) {
    ServeSetup s =
        parse_or_exit(try_parse_serve_args(words, platform::cli::process_env(), section));
    // Runs before any service starts, so no other thread reads the environment yet.
    for (const auto& [name, value] : s.env_writes) ::setenv(name.c_str(), value.c_str(), 1);
    return std::move(s.api);
}

}  // namespace korvane::api
