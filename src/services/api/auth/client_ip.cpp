#include "services/api/auth/client_ip.hpp"

#include "platform/text/text.hpp"

namespace korvane::api::auth {

namespace {
std::string address_text(const boost::asio::ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped()) {
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()).to_string();
    }
    return a.to_string();
}
}  // namespace

std::string client_ip(const boost::asio::ip::address& peer, std::optional<std::string_view> forwarded,
                      bool from_ui_proxy) {
    if (from_ui_proxy && forwarded) {
        boost::system::error_code ec;
        auto a = boost::asio::ip::make_address(std::string(platform::text::trim_unicode_ws(*forwarded)), ec);
        if (!ec) return address_text(a);
    }
    return address_text(peer);
}

std::string client_ip(const platform::http::Request& req) {
    return client_ip(req.remote().address(), req.header(client_ip_header), req.extension<TrustedUiProxy>() != nullptr);
}

}  // namespace korvane::api::auth
