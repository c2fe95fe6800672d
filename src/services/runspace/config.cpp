#include "services/runspace/config.hpp"

#include "platform/text/text.hpp"

namespace korvane::runspace {

using platform::text::is_blank;
namespace {

void layer_non_blank(std::optional<std::string>& option, const std::optional<std::string>& key) {
    if (!option && key && !is_blank(*key)) option = key;
}

}  // namespace

runspace::RunspaceArgs apply_runspace_config(runspace::RunspaceArgs a, const RunspaceConfig& s) {
    const RunspaceArgs d;  // the built-in defaults
    if (s.bind && !s.bind->empty() && a.bind == d.bind) a.bind = *s.bind;
    if (s.db_path && !s.db_path->empty() && a.db_path == d.db_path) a.db_path = *s.db_path;
    if (s.max_rows && *s.max_rows > 0 && a.max_rows == d.max_rows) a.max_rows = *s.max_rows;
    // The command line's list suppresses the file's entirely; the two are never merged.
    if (a.keyvaults.empty() && !s.keyvaults.empty()) a.keyvaults = s.keyvaults;
    layer_non_blank(a.llm_base_url, s.llm_base_url);
    layer_non_blank(a.llm_model, s.llm_model);
    layer_non_blank(a.llm_api_key, s.llm_api_key);
    layer_non_blank(a.llm_api_key_env, s.llm_api_key_env);
    if (s.llm_timeout_secs && *s.llm_timeout_secs > 0 && a.llm_timeout_secs == d.llm_timeout_secs)
        a.llm_timeout_secs = *s.llm_timeout_secs;
    // The one key taken whatever it holds, also blank, once the option is blank.
    if (is_blank(a.llm_language) && s.llm_language) a.llm_language = *s.llm_language;
    if (s.svc_token && !is_blank(*s.svc_token)) a.svc_token = s.svc_token;
    if (!s.keyvault_tokens.empty()) a.keyvault_tokens = s.keyvault_tokens;
    return a;
}


Status validate_runspace_options(const runspace::RunspaceArgs& a) {
    if (is_blank(a.bind)) return fail("--bind must not be empty");
    if (a.max_rows == 0) return fail("--max-rows must be > 0");
    for (const auto& entry : a.keyvaults) {
        if (entry.find('=') == std::string::npos) return failf("--keyvault expects NAME=URL, got {}", entry);
    }
    return {};
}

}  // namespace korvane::runspace
