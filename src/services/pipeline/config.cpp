#include "services/pipeline/config.hpp"

#include "platform/text/text.hpp"

namespace korvane::pipeline {

using platform::text::is_blank;
using platform::text::same_path;
namespace {

void layer_default_path(std::string& option, std::string_view builtin, const std::optional<std::string>& key) {
    if (key && same_path(option, builtin)) option = *key;
}

}  // namespace

PipelineServeSettings apply_pipeline_config(pipeline::PipelineServeArgs a, const PipelineConfig& s) {
    namespace d = pipeline::pipeline_defaults;
    if (s.bind && a.bind == d::bind) a.bind = *s.bind;
    layer_default_path(a.run_root, d::run_root, s.run_root);
    layer_default_path(a.data_root, d::data_root, s.data_root);
    layer_default_path(a.spec_inbox, d::spec_inbox, s.spec_inbox);
    PipelineServeSettings out{std::move(a), std::nullopt};
    if (s.svc_token && !is_blank(*s.svc_token)) out.svc_token = s.svc_token;
    return out;
}


}  // namespace korvane::pipeline
