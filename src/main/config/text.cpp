#include "main/config/text.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace korvane::config {
namespace {

// Components as a path reader sees them: "/" for the root, "." only in front, no empty ones.
std::vector<std::string_view> path_components(std::string_view p) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    if (!p.empty() && p[0] == '/') {
        out.push_back("/");
        i = 1;
    }
    bool first = true;
    while (i <= p.size()) {
        const std::size_t end = std::min(p.find('/', i), p.size());
        const std::string_view part = p.substr(i, end - i);
        if (!part.empty() && !(part == "." && !(first && out.empty()))) out.push_back(part);
        first = false;
        i = end + 1;
    }
    return out;
}

}  // namespace

bool same_path(std::string_view a, std::string_view b) { return path_components(a) == path_components(b); }

}  // namespace korvane::config
