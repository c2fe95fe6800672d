#include "platform/config/layering.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korvane::platform::config {
namespace {

struct Options {
    std::string bind{"0.0.0.0:1"};
    std::filesystem::path root{"./data/x"};
    std::string inbox{"./in"};
    double watermark = 0.6;
    std::uint64_t body_bytes = 1024;
    std::optional<std::string> token;
    bool enabled = true;
    std::vector<std::string> roots;
};

struct Section {
    std::optional<std::string> bind;
    std::optional<std::string> root;
    std::optional<std::string> inbox;
    std::optional<double> watermark;
    std::optional<ByteSize> body_bytes;
    std::optional<std::string> token;
    std::optional<bool> enabled;
    std::vector<std::string> roots;  // no optional: always counts as set
};

Options layered(Options o, const Section& s) {
    using O = Options;
    using S = Section;
    layer_section(o, s, under(&O::bind, &S::bind), under(&O::root, &S::root), under(&O::inbox, &S::inbox, as_path),
                  under(&O::watermark, &S::watermark), under(&O::body_bytes, &S::body_bytes),
                  under(&O::token, &S::token), under(&O::enabled, &S::enabled, whenever_set),
                  under(&O::roots, &S::roots));
    return o;
}

Section full_section() {
    Section s;
    s.bind = "127.0.0.1:9";
    s.root = "/srv";
    s.inbox = "/inbox";
    s.watermark = 0.5;
    s.body_bytes = ByteSize{4096};
    s.token = "file";
    s.enabled = false;
    s.roots = {"/a"};
    return s;
}

TEST(LayerSection, OptionsAtTheirDefaultsTakeEverySetKey) {
    const Options o = layered(Options{}, full_section());
    EXPECT_EQ(o.bind, "127.0.0.1:9");
    EXPECT_EQ(o.root, "/srv");
    EXPECT_EQ(o.inbox, "/inbox");
    EXPECT_EQ(o.watermark, 0.5);
    EXPECT_EQ(o.body_bytes, 4096u);
    EXPECT_EQ(o.token, "file");
    EXPECT_FALSE(o.enabled);
    EXPECT_EQ(o.roots, std::vector<std::string>{"/a"});
}

TEST(LayerSection, UnsetKeysKeepTheOptions) {
    Options given;
    given.bind = "10.0.0.1:1";
    given.token = "option";
    given.enabled = false;
    EXPECT_EQ(layered(given, Section{}).bind, "10.0.0.1:1");
    EXPECT_EQ(layered(given, Section{}).token, "option");
    EXPECT_FALSE(layered(given, Section{}).enabled);
    EXPECT_EQ(layered(Options{}, Section{}).watermark, 0.6);

    // The file decides a `whenever_set` key against an option given otherwise too.
    Section on;
    on.enabled = true;
    EXPECT_TRUE(layered(given, on).enabled);
}

// Which options still count as at their defaults, and which do not.
TEST(LayerSection, WhatCountsAsTheDefault) {
    const struct {
        const char* name;
        void (*set)(Options&);
        bool bind, root, inbox, watermark, token, enabled, roots;  // whether the key was taken
    } cases[] = {
        {"the defaults written again",
         [](Options& o) {
             o.bind = "0.0.0.0:1", o.root = "./data/x/", o.inbox = "./in//";
             o.watermark = 0.6 + 0x1p-54;
         },
         true, true, true, true, true, true, true},
        {"given otherwise",
         [](Options& o) {
             o.bind = "0.0.0.0:2", o.root = "data/x", o.inbox = "in", o.watermark = 0.7;
             o.token = "option", o.enabled = false, o.roots = {"/b"};
         },
         false, false, false, false, false, true, false},
        {"a text default is no path unless said",
         [](Options& o) { o.bind = "0.0.0.0:1/"; }, false, true, true, true, true, true, true},
    };
    const Section s = full_section();
    for (const auto& c : cases) {
        Options before;
        c.set(before);
        const Options o = layered(before, s);
        EXPECT_EQ(o.bind == *s.bind, c.bind) << c.name;
        EXPECT_EQ(o.root == *s.root, c.root) << c.name;
        EXPECT_EQ(o.inbox == *s.inbox, c.inbox) << c.name;
        EXPECT_EQ(o.watermark == *s.watermark, c.watermark) << c.name;
        EXPECT_EQ(o.token == s.token, c.token) << c.name;
        EXPECT_EQ(o.enabled == *s.enabled, c.enabled) << c.name;
        EXPECT_EQ(o.roots == s.roots, c.roots) << c.name;
    }
}

TEST(LayerSection, ExplicitBuiltinsAndSettingsWithoutOptions) {
    Options builtin;
    builtin.bind = "127.0.0.1:0";
    Options o;
    o.bind = "127.0.0.1:0";
    Section s;
    s.bind = "file:1";
    layer_section(o, builtin, s, under(&Options::bind, &Section::bind));
    EXPECT_EQ(o.bind, "file:1");

    s.body_bytes = ByteSize{7};
    const Options fresh = from_section<Options>(s, under(&Options::body_bytes, &Section::body_bytes),
                                                under(&Options::watermark, &Section::watermark));
    EXPECT_EQ(fresh.body_bytes, 7u);
    EXPECT_EQ(fresh.watermark, 0.6);
}

}  // namespace
}  // namespace korvane::platform::config
