// The executable's start-up, dispatch, usage and help, through the real binary.
#include <gtest/gtest.h>

#include "run_process.hpp"

namespace korvane::e2e {
namespace {

std::string golden(const std::string& name) { return read_text_file(std::string(KORVANE_E2E_DIR) + "/golden/" + name); }

const std::string kNotBuiltTap =
    "error: the `tap` command is not built into this binary (rebuild with `--features svc-tap`, or use the "
    "default `full` build)\n";
const std::string kSelfUpdate =
    "error: this korvane build was compiled without the `self-update` feature (rebuild with --features "
    "self-update)\n";

struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // "@usage" / "@serve" stand for the golden texts
    std::string err;
};

TEST(Cli, AnswersWithExactOutputAndStatus) {
    const std::string usage = golden("usage.txt");
    const std::string serve = golden("serve_help.txt");
    const std::vector<Case> cases = {
        {{}, 0, "@usage", ""},
        {{"help"}, 0, "@usage", ""},
        {{"-h"}, 0, "@usage", ""},
        {{"--help"}, 0, "@usage", ""},
        {{"-h", "x"}, 2, "@usage", "unknown command: -h\n\n"},
        {{"--help", "query"}, 2, "@usage", "unknown command: --help\n\n"},
        {{"browse"}, 2, "@usage", "unknown command: browse\n\n"},
        {{"Tap"}, 2, "@usage", "unknown command: Tap\n\n"},
        {{""}, 2, "@usage", "unknown command: \n\n"},
        {{"tap", "--help"}, 1, "", kNotBuiltTap},
        {{"self-update"}, 1, "", kSelfUpdate},
        {{"selfupdate", "--x"}, 1, "", kSelfUpdate},
        {{"update-helper"},
         1,
         "",
         "error: this korvane build was compiled without the `self-update` feature, so the package "
         "update-helper is unavailable (rebuild with --features self-update)\n"},
        {{"--config"}, 1, "", "error: --config requires a path\n"},
        {{"help", "nosuch"}, 0, "@usage", ""},
        {{"help", "Serve"}, 0, "@usage", ""},
        {{"help", "mcp"}, 0, "@usage", ""},
        {{"help", "serve"}, 0, "@serve", ""},
        {{"serve", "--bind", "x", "-h"}, 0, "@serve", ""},
        {{"help", "self-update"},
         0,
         "self-update is not available in this build (compiled without --features self-update)\n",
         ""},
        {{"help", "update-helper"},
         0,
         "update-helper is not available in this build (compiled without --features self-update)\n",
         ""},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += "[" + a + "]";
        SCOPED_TRACE(joined);
        auto r = run_korvane(c.args);
        std::string want_out = c.out == "@usage" ? usage : c.out == "@serve" ? serve : c.out;
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, want_out);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(Cli, UsageTextLayout) {
    const std::string usage = golden("usage.txt");
    EXPECT_TRUE(usage.ends_with("for command flags.\n\n"));
    std::vector<std::string> lines;
    std::string line;
    for (char ch : usage) {
        if (ch == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += ch;
        }
    }
    ASSERT_GT(lines.size(), 10u);
    EXPECT_EQ(lines[9], "Commands:");
    EXPECT_EQ(golden("serve_help.txt").size(), 637u);
}

TEST(Cli, ConfigurationFileIsLoadedBeforeTheCommandWord) {
    TempDir dir;
    const std::string bad = dir.write("bad.toml", "[ui\nbind = 1\n");
    const std::string good = dir.write("good.toml", "# nothing but a comment\n[unrelated]\nx = 1\n");
    const std::string missing = dir.path() + "/missing.toml";

    auto r = run_korvane({"--config", missing, "help"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: reading config file " + missing + "\n  1. caused by: No such file or directory (os error 2)\n");

    r = run_korvane({"--config", bad});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("error: parsing config file " + bad + "\n  1. caused by: TOML parse error at line "))
        << r.err;

    // The last --config wins; KORVANE_CONFIG counts only when no option is given.
    r = run_korvane({"--config", bad, "--config=" + good});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, golden("usage.txt"));

    r = run_korvane({}, {.env = {{"KORVANE_CONFIG", missing}}});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("error: reading config file " + missing + "\n")) << r.err;

    r = run_korvane({"--config", good}, {.env = {{"KORVANE_CONFIG", missing}}});
    EXPECT_EQ(r.status, 0);

    r = run_korvane({}, {.env = {{"KORVANE_CONFIG", ""}}});
    EXPECT_EQ(r.status, 0);

    // No file is searched for in the working directory.
    dir.write("korvane.toml", "not toml at all [");
    r = run_korvane({}, {.cwd = dir.path()});
    EXPECT_EQ(r.status, 0);

    r = run_korvane({"--config="});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("error: reading config file \n  1. caused by: ")) << r.err;

    // A --config after the command word belongs to the command.
    r = run_korvane({"tap", "--config", missing});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, kNotBuiltTap);
}

}  // namespace
}  // namespace korvane::e2e

namespace korvane::e2e {
namespace {

TEST(Cli, CommandHelpAndOptionErrorsComeFromTheCommandsParser) {
    auto via_help = run_korvane({"help", "query"});
    auto via_flag = run_korvane({"query", "--help"});
    EXPECT_EQ(via_help.status, 0);
    EXPECT_EQ(via_flag.status, 0);
    EXPECT_EQ(via_help.out, via_flag.out);
    EXPECT_NE(via_help.out.find("Usage: korvane query [OPTIONS]"), std::string::npos);

    // `inspect` is the fetch command under its own name; `help inspect` names fetch.
    EXPECT_NE(run_korvane({"help", "inspect"}).out.find("Usage: korvane fetch "), std::string::npos);
    EXPECT_NE(run_korvane({"inspect", "--help"}).out.find("Usage: korvane inspect "), std::string::npos);

    auto bad = run_korvane({"api", "--bogus"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err,
              "error: unexpected argument '--bogus' found\n\nUsage: korvane api [OPTIONS]\n\nFor more information, "
              "try '--help'.\n");

    // Options are checked before a command that is not built yet answers.
    auto missing = run_korvane({"query"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("the following required arguments were not provided"), std::string::npos);
}

}  // namespace
}  // namespace korvane::e2e
