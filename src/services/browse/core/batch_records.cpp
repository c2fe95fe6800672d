#include "services/browse/core/batch_records.hpp"

#include <fmt/ranges.h>

namespace korvane::browse {

std::string ApplyError::display() const {
    struct Text {
        std::string operator()(const StaleBase& s) const {
            return fmt::format("dataset changed underneath you: your base is seq {}, head is {}", s.conflict.your_base_seq,
                               s.conflict.head_seq);
        }
        std::string operator()(const IdempotencyMismatch& m) const {
            return fmt::format("batch '{}' was already committed (seq {}) with different edits", m.batch_id, m.seq);
        }
        std::string operator()(const Invalid& i) const { return i.message; }
        std::string operator()(const Forbidden&) const { return "forbidden"; }
        std::string operator()(const FormulaPending& p) const {
            return fmt::format("formula calculation '{}' is still running", p.calculation_id);
        }
        std::string operator()(const FormulaCancelled& c) const {
            return fmt::format("formula calculation '{}' was cancelled; retry the operation", c.calculation_id);
        }
        std::string operator()(const MaterializationBusy& b) const {
            return fmt::format("formula materialization is committing columns {}; retry shortly", fmt::join(b.columns, ", "));
        }
        std::string operator()(const Internal& i) const { return i.message; }
    };
    return std::visit(Text{}, v);
}

}  // namespace korvane::browse
