#include "services/pipeline/config.hpp"

#include "platform/config/layering.hpp"
#include "platform/text/text.hpp"

namespace korvane::pipeline {

using platform::text::is_blank;
using platform::config::as_path;
using platform::config::layer_section;
using platform::config::under;

PipelineServeSettings apply_pipeline_config(pipeline::PipelineServeArgs a, const PipelineConfig& s) {
    using A = pipeline::PipelineServeArgs;
    using C = PipelineConfig;
    layer_section(a, s, under(&A::bind, &C::bind), under(&A::run_root, &C::run_root, as_path),
                  under(&A::data_root, &C::data_root, as_path), under(&A::spec_inbox, &C::spec_inbox, as_path));
    PipelineServeSettings out{std::move(a), std::nullopt};
    if (s.svc_token && !is_blank(*s.svc_token)) out.svc_token = s.svc_token;
    return out;
}

}  // namespace korvane::pipeline
