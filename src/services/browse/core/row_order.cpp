#include "services/browse/core/row_order.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

namespace korvane::browse {

OrderKey order_key_beside(const std::vector<OrderPair>& pairs, double x, RowPosition position) {
    std::optional<double> near;
    for (const auto& p : pairs) {
        double o = p.order;
        if (std::isnan(o)) continue;
        if (position == RowPosition::after) {
            if (o > x && (!near || o < *near)) near = o;
        } else if (o < x && (!near || o > *near)) {
            near = o;
        }
    }
    if (position == RowPosition::after) {
        if (!near) return {x + 0.5, true};
        double m = x + (*near - x) * 0.5;
        return {m, x < m && m < *near};
    }
    if (!near) return {x - 0.5, true};
    double m = *near + (x - *near) * 0.5;
    return {m, *near < m && m < x};
}

void renumber_orders(std::vector<OrderPair>& pairs) {
    std::stable_sort(pairs.begin(), pairs.end(), [](const OrderPair& a, const OrderPair& b) {
        if (a.order < b.order) return true;
        if (b.order < a.order) return false;
        return a.rid < b.rid;
    });
    for (std::size_t i = 0; i < pairs.size(); ++i) pairs[i].order = static_cast<double>(i);
}

}  // namespace korvane::browse
