#include "commands/shared/data_io.hpp"

namespace korvane::commands::shared {

Result<Frame> make_frame(QueryContext& ctx, std::string text) {
    KV_TRY(auto schema, ctx.describe(text));
    return Frame{std::move(text), std::move(schema)};
}

const Field* find_column(const Frame& frame, std::string_view name) {
    for (const auto& f : frame.schema)
        if (f.name == name) return &f;
    return nullptr;
}

}  // namespace korvane::commands::shared
