#include "services/relreg/args.hpp"

#include "platform/config/options.hpp"

#include "platform/cli/option_set.hpp"

#include <iostream>

namespace korvane::relreg {

using platform::config::read_options;
using platform::cli::parse_or_exit;
using platform::cli::try_parse_command_args;

using platform::cli::Arg;
using platform::cli::ArgGroup;
using platform::cli::Command;
using platform::cli::Matches;
using platform::cli::ValueParser;

namespace {

ArgGroup group_of(std::string id, const Command& c) {
    ArgGroup g{.id = std::move(id), .members = {}, .multiple = true, .required = false};
    for (const Arg& a : c.args) g.members.push_back(a.id);
    return g;
}

Command serve_command() {
    Command c("serve");
    c.about =
        "Run the read-only registry HTTP API on `--bind`. The supervisor uses this form for `kind=relreg` services";
    c.arg(Arg::option("bind").must().with_help(
             "Bind address for the registry HTTP API (e.g. `127.0.0.1:8200`). The supervisor passes this "
             "automatically"))
        .arg(Arg::option("config")
                 .value("PATH")
                 .kind(ValueParser::path())
                 .with_help("Path to the JSON config (`data_root` + `channels`)"));
    c.group(group_of("ServeArgs", c));
    return c;
}

Command publish_command() {
    Command c("publish");
    c.about =
        "Publish (offline-sign) a single-binary server release into a registry data root (for the `korvane "
        "self-update` client)";
    c.arg(Arg::option("out")
              .value("DIR")
              .kind(ValueParser::path())
              .must()
              .with_help("Registry data root. Channel subdirectories are created under it, so this should be the "
                         "same path as the relreg service's `data_root`"))
        .arg(Arg::option("channel").must().with_help("Channel to publish into (`stable`, `beta`, \xE2\x80\xA6)"))
        .arg(Arg::option("version").must().with_help("Release SemVer, e.g. `0.2.0`"))
        .arg(Arg::option("artifacts")
                 .long_("artifact")
                 .value("TARGET=PATH")
                 .repeat()
                 .with_help("Artifact mapping, repeatable: `--artifact <target>=<path>` (e.g. `--artifact "
                            "linux-x86_64=dist/korvane-linux-amd64`)"))
        .arg(Arg::option("sign_key")
                 .value("PATH")
                 .kind(ValueParser::path())
                 .must()
                 .with_help("Path to the OFFLINE minisign secret key (e.g. `~/.minisign/korvane.key`). The password "
                            "is read from `KORVANE_SIGN_PASSWORD` or prompted"))
        .arg(Arg::option("min_version")
                 .with_help("Optional breaking-change floor: clients older than this must reinstall"))
        .arg(Arg::option("notes").with_help("Optional release notes"))
        .arg(Arg::option("pub_date")
                 .with_help("Override the publish timestamp (`YYYY-MM-DDTHH:MM:SSZ`); defaults to now"))
        .arg(Arg::flag("allow_downgrade")
                 .with_help("Allow publishing a version that is not strictly newer than the channel's current "
                            "manifest (off by default to prevent accidental channel downgrade)"));
    c.group(group_of("PublishArgs", c));
    return c;
}

Command publish_desktop_command() {
    Command c("publish-desktop");
    c.about =
        "Publish a Tauri **desktop** release (already build-signed) into a registry data root (for the desktop "
        "app's \"Check for Updates\xE2\x80\xA6\")";
    c.arg(Arg::option("out")
              .value("DIR")
              .kind(ValueParser::path())
              .must()
              .with_help("Registry data root (same path as the relreg service's `data_root`)"))
        .arg(Arg::option("channel").must().with_help(
            "Channel to publish into. Convention: `stable` (full app) / `stable-lite` (Korvane Rude) \xE2\x80\x94 "
            "must be in the server's `channels`"))
        .arg(Arg::option("version").must().with_help("Release SemVer, e.g. `0.1.2` (must match the bundle's version)"))
        .arg(Arg::option("base_url")
                 .value("URL")
                 .with_help(
                     "Optional public base URL, e.g. `https://updates.korvane.example`. When set, the artifact "
                     "download URLs in `desktop-latest.json` are absolute (use for a fixed external host / plain "
                     "static file server). When OMITTED the URLs are stored **host-relative** (`/v1/download/...`) "
                     "and the relreg server makes them absolute from each request's Host header \xE2\x80\x94 so the "
                     "same feed works behind any host:port, including the desktop app's own loopback update server. "
                     "Leave unset unless you serve the feed as static files without the relreg server"))
        .arg(Arg::option("artifacts")
                 .long_("artifact")
                 .value("TARGET=PATH")
                 .repeat()
                 .must()
                 .with_help("Artifact mapping, repeatable: `--artifact <tauri-target>=<path-to-.tar.gz>` where the "
                            "target is Tauri's `{os}-{arch}` key (`darwin-aarch64`, `darwin-x86_64`, `linux-x86_64`, "
                            "`windows-x86_64`, \xE2\x80\xA6). A sibling `<path>.sig` (from `createUpdaterArtifacts`) "
                            "must exist next to each"))
        .arg(Arg::option("notes").with_help("Optional release notes surfaced in the update prompt"))
        .arg(Arg::option("pub_date")
                 .with_help("Override the publish timestamp (`YYYY-MM-DDTHH:MM:SSZ`); defaults to now"));
    c.group(group_of("PublishDesktopArgs", c));
    return c;
}

std::vector<std::string> list_or_empty(std::optional<std::vector<std::string>> v) {
    return v ? std::move(*v) : std::vector<std::string>{};
}

}  // namespace

Command relreg_command() {
    Command cmd("korvane relreg");
    cmd.about =
        "Korvane release registry \xE2\x80\x94 serve signed update manifests/binaries, and publish (sign) releases.";
    cmd.subcommand_required = true;
    cmd.help_when_empty = true;
    cmd.subcommand(serve_command()).subcommand(publish_command()).subcommand(publish_desktop_command());
    return cmd;
}

Result<RelregArgs> read_relreg_args(const Matches& m) {
    const std::string* name = m.subcommand_name();
    if (!name) return fail("a subcommand is required but one was not provided");
    const Matches& s = *m.subcommand_matches();
    if (*name == "serve") {
        RelregServeArgs a;
        KV_TRY(a.bind, s.get_required<std::string>("bind"));
        KV_TRY(auto config, s.get_one<std::string>("config"));
        if (config) a.config = *config;
        return a;
    }
    if (*name == "publish") {
        PublishArgs a;
        KV_TRY(std::string out, s.get_required<std::string>("out"));
        a.out = out;
        KV_TRY_VOID(read_options(s, a, KV_OPTION(PublishArgs, channel), KV_OPTION(PublishArgs, version)));
        KV_TRY(auto artifacts, s.get_many<std::string>("artifacts"));
        a.artifacts = list_or_empty(std::move(artifacts));
        KV_TRY(std::string key, s.get_required<std::string>("sign_key"));
        a.sign_key = key;
        KV_TRY_VOID(read_options(s, a, KV_OPTION(PublishArgs, min_version), KV_OPTION(PublishArgs, notes),
                                 KV_OPTION(PublishArgs, pub_date), KV_OPTION(PublishArgs, allow_downgrade)));
        return a;
    }
    if (*name == "publish-desktop") {
        relreg::PublishDesktopArgs a;
        KV_TRY(std::string out, s.get_required<std::string>("out"));
        a.out = out;
        KV_TRY_VOID(read_options(s, a, KV_OPTION(relreg::PublishDesktopArgs, channel),
                                 KV_OPTION(relreg::PublishDesktopArgs, version),
                                 KV_OPTION(relreg::PublishDesktopArgs, base_url)));
        KV_TRY(auto artifacts, s.get_many<std::string>("artifacts"));
        a.artifacts = list_or_empty(std::move(artifacts));
        KV_TRY_VOID(read_options(s, a, KV_OPTION(relreg::PublishDesktopArgs, notes),
                                 KV_OPTION(relreg::PublishDesktopArgs, pub_date)));
        return a;
    }
    return failf("the subcommand '{}' wasn't recognized", *name);
}

std::expected<RelregArgs, platform::cli::Exit> try_parse_relreg_args(std::span<const std::string> words,
                                                                     const platform::cli::EnvLookup& env) {
    Command cmd = relreg_command();
    // The parser's own `help` subcommand does not exist for this command.
    if (words.size() > 1 && words[1] == "help")
        return std::unexpected(platform::cli::read_failure(cmd, words, "unrecognized subcommand 'help'"));
    return try_parse_command_args<RelregArgs>(relreg_command, read_relreg_args, words, env);
}

RelregArgs parse_relreg_args(std::span<const std::string> words) { return parse_or_exit(try_parse_relreg_args(words)); }

Error relreg_publish_refusal() {
    return Error(
        "the release-publishing feature is not built into this binary: releases are published from a build "
        "made on the machine that holds the offline signing key");
}

Status run_relreg_publish_desktop(const relreg::PublishDesktopArgs& args) {
    Status s = relreg::publish_desktop(args, std::cout);
    std::cout.flush();
    return s;
}

}  // namespace korvane::relreg
