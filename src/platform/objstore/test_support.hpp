// Test helpers: a runtime, temporary directories and an S3-compatible server on a free loopback port
// (moto_server when on PATH, else s3rver from deps/test-tools).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <map>
#include <optional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/async/runtime.hpp"
#include "platform/http/client.hpp"
#include "platform/objstore/detail.hpp"
#include "platform/time/time.hpp"

extern char** environ;

// Skips the calling test when no local S3-compatible server could start, except where the environment
// variable CI is set: there a missing server fails the test, so the S3 tests cannot go quiet.
#define KORVANE_S3_SERVER_OR_SKIP(server)                                                     \
    do {                                                                                      \
        if (!(server).available()) {                                                          \
            if (std::getenv("CI")) FAIL() << "CI is set and no S3-compatible server could start"; \
            GTEST_SKIP() << "no S3-compatible server available";                              \
        }                                                                                     \
    } while (0)

namespace korvane::platform::objstore::testing_support {

inline async::Runtime& rt() {
    static async::Runtime r(async::Runtime::Options{.workers = 4, .blocking_threads = 4});
    return r;
}

class TempDir {
public:
    TempDir() {
        std::string templ = (std::filesystem::temp_directory_path() / "korvane-objstore-test-XXXXXX").string();
        if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp");
        path_ = templ;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path write(const std::string& rel, const std::string& content) const {
        auto p = path_ / rel;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }

private:
    std::filesystem::path path_;
};

inline unsigned short free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

inline bool port_open(unsigned short port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

inline bool on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string p = path ? path : "";
    std::size_t start = 0;
    while (start <= p.size()) {
        std::size_t end = p.find(':', start);
        std::string dir = p.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return false;
}

// An S3-compatible server for the life of the value. `available()` is false when neither server exists.
// With s3rver the only accepted credentials are S3RVER/S3RVER; moto accepts any.
class S3Server {
public:
    S3Server() {
        port_ = free_port();
        std::string port = std::to_string(port_);
        std::vector<std::string> args;
        std::string s3rver = std::string(KORVANE_SOURCE_DIR) + "/deps/test-tools/node_modules/.bin/s3rver";
        if (on_path("moto_server")) {
            args = {"moto_server", "-H", "127.0.0.1", "-p", port};
        } else if (::access(s3rver.c_str(), X_OK) == 0) {
            data_ = std::make_unique<TempDir>();
            args = {s3rver, "--silent", "--address", "127.0.0.1", "--port", port, "--directory", data_->path().string()};
        } else {
            return;
        }
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        int rc = ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            pid_ = -1;
            return;
        }
        for (int i = 0; i < 300 && !port_open(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ~S3Server() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    S3Server(const S3Server&) = delete;
    S3Server& operator=(const S3Server&) = delete;

    bool available() const { return pid_ > 0 && port_open(port_); }
    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
    unsigned short port() const { return port_; }

private:
    unsigned short port_ = 0;
    pid_t pid_ = -1;
    std::unique_ptr<TempDir> data_;
};

// Creates a bucket with a signed PUT; true when the server accepted it.
inline bool create_bucket(const S3Server& server, const std::string& name, const std::string& key_id,
                          const std::string& secret) {
    http::HttpClient client;
    const std::string date = time::compact(time::now());
    detail::SigV4Request sr{.method = "PUT",
                            .host = "127.0.0.1:" + std::to_string(server.port()),
                            .path = "/" + name,
                            .query = "",
                            .payload_hash = detail::sha256_hex(""),
                            .amz_date = date,
                            .region = "us-east-1",
                            .service = "s3",
                            .access_key_id = key_id,
                            .secret_access_key = secret,
                            .session_token = std::nullopt};
    http::ClientRequest req;
    req.method = "PUT";
    req.url = server.endpoint() + "/" + name;
    req.headers = detail::sigv4_headers(sr);
    auto resp = rt().block_on(client.send(std::move(req)));
    return resp && resp->status / 100 == 2;
}

// Sets environment variables and restores them when it goes.
class EnvGuard {
public:
    EnvGuard() = default;
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;
    void set(const std::string& name, const std::optional<std::string>& value) {
        if (!saved_.contains(name)) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
    ~EnvGuard() {
        for (const auto& [k, v] : saved_) {
            if (v) ::setenv(k.c_str(), v->c_str(), 1);
            else ::unsetenv(k.c_str());
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace korvane::platform::objstore::testing_support
