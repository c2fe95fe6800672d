// Release registry: offline publishing of already signed desktop releases into a registry data
// root (the registry server comes later). Depends on platform/fs and platform/base.
#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/env/env.hpp"

namespace korvane::relreg {

struct PublishDesktopArgs {
    // The registry data root.
    std::filesystem::path out;
    std::string channel;
    std::string version;
    std::optional<std::string> base_url;
    // "TARGET=PATH" texts, in command-line order.
    std::vector<std::string> artifacts;
    std::optional<std::string> notes;
    // Written unchanged; absent means now.
    std::optional<std::string> pub_date;
};

// Copies each artifact and its signature into OUT/CHANNEL/VERSION/ and then replaces the channel's
// feed OUT/CHANNEL/desktop-latest.json atomically; reports on `out`. Channel and version must be
// plain directory names. Work done before a failure stays on disk; the feed is written only when
// every artifact and signature was published.
Status publish_desktop(const PublishDesktopArgs& args, std::ostream& out,
                       platform::env::Env& env = platform::env::system_env());

}  // namespace korvane::relreg
