// Row ids and display order keys: a row placed between two others takes the midpoint of their
// orders; when doubles run out of room the whole order is renumbered to whole numbers.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "services/browse/core/edit_mod.hpp"

namespace korvane::browse {

struct OrderPair {
    std::int64_t rid = 0;
    double order = 0;
    friend bool operator==(const OrderPair&, const OrderPair&) = default;
};

struct OrderKey {
    double order = 0;
    bool inside = true;  // strictly inside the gap it was computed for
};

// The order for a row placed directly before or after the row of order `x`.
OrderKey order_key_beside(const std::vector<OrderPair>& pairs, double x, RowPosition position);
// Sorts by (order, rid) and sets each order to its position 0, 1, 2, ...
void renumber_orders(std::vector<OrderPair>& pairs);

}  // namespace korvane::browse
