#include "services/api/service_deps.hpp"

#include <map>
#include <set>

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

namespace korvane::api {

namespace {

bool http_scheme(std::string_view s) { return s.starts_with("http://") || s.starts_with("https://"); }

void walk_toml(const toml::node& n, std::vector<std::string>& urls) {
    if (auto* t = n.as_table()) {
        for (const auto& [k, v] : *t) walk_toml(v, urls);
    } else if (auto* a = n.as_array()) {
        for (const auto& v : *a) walk_toml(v, urls);
    } else if (auto* s = n.as_string()) {
        collect_http_url(s->get(), urls);
    }
}

void walk_json(const nlohmann::json& j, std::vector<std::string>& urls) {
    if (j.is_object() || j.is_array()) {
        for (const auto& v : j) walk_json(v, urls);
    } else if (j.is_string()) {
        collect_http_url(j.get_ref<const std::string&>(), urls);
    }
}

std::optional<std::vector<std::string>> urls_of(const std::string& text) {
    std::vector<std::string> urls;
    try {
        auto doc = toml::parse(text);
        walk_toml(doc, urls);
        return urls;
    } catch (const toml::parse_error&) {
    }
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    walk_json(j, urls);
    return urls;
}

}  // namespace

std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
        if (v > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(v);
}

std::optional<std::uint16_t> service_bind_port(std::string_view bind) {
    auto colon = bind.rfind(':');
    return parse_port(colon == std::string_view::npos ? bind : bind.substr(colon + 1));
}

void collect_http_url(std::string_view text, std::vector<std::string>& urls) {
    const auto ws = " \t\r\n\v\f";
    auto b = text.find_first_not_of(ws);
    if (b == std::string_view::npos) return;
    text = text.substr(b, text.find_last_not_of(ws) - b + 1);
    if (http_scheme(text)) {
        urls.emplace_back(text);
        return;
    }
    if (auto eq = text.find('='); eq != std::string_view::npos && http_scheme(text.substr(eq + 1))) {
        urls.emplace_back(text.substr(eq + 1));
    }
}

std::vector<std::int64_t> service_dependencies(const ServiceRef& service, const std::vector<ServiceRef>& all) {
    if (!service.config_toml) return {};
    auto urls = urls_of(*service.config_toml);
    if (!urls) return {};
    std::map<std::uint16_t, std::int64_t> by_port;
    for (const auto& s : all) {
        if (auto p = service_bind_port(s.bind)) by_port[*p] = s.id;  // later rows (older services) win
    }
    std::set<std::int64_t> out;
    for (std::string_view url : *urls) {
        url.remove_prefix(url.starts_with("https://") ? 8 : 7);
        auto authority = url.substr(0, url.find_first_of("/?#"));
        auto colon = authority.rfind(':');
        if (colon == std::string_view::npos) continue;
        auto port_text = authority.substr(colon + 1);
        if (port_text.empty() || port_text.find(']') != std::string_view::npos) continue;
        auto port = parse_port(port_text);
        if (!port) continue;
        auto it = by_port.find(*port);
        if (it == by_port.end() || it->second == service.id) continue;
        out.insert(it->second);
    }
    return {out.begin(), out.end()};
}

}  // namespace korvane::api
