#include "server_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <stdexcept>

extern char** environ;

namespace korvane::e2e {

ServerProcess::ServerProcess(const std::vector<std::string>& args, const RunOptions& options) {
    int err_pipe[2];
    if (pipe2(err_pipe, O_CLOEXEC)) throw std::runtime_error("pipe failed");
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv(*e);
        auto eq = kv.find('=');
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : options.env) {
        if (v) env[k] = *v;
        else env.erase(k);
    }
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_strings{KORVANE_EXE};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
    if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, options.cwd.c_str());
    pid_t pid;
    int rc = posix_spawn(&pid, KORVANE_EXE, &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(err_pipe[1]);
    if (rc != 0) throw std::runtime_error(std::string("spawn failed: ") + std::strerror(rc));
    pid_ = pid;
    err_fd_ = err_pipe[0];
}

ServerProcess::~ServerProcess() {
    if (!status_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        int st;
        waitpid(pid_, &st, 0);
    }
    if (err_fd_ >= 0) close(err_fd_);
}

bool ServerProcess::pump(std::chrono::milliseconds budget) {
    if (eof_) return false;
    pollfd p{err_fd_, POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(budget.count()));
    if (n <= 0) return n == 0;
    char buf[65536];
    ssize_t got = read(err_fd_, buf, sizeof buf);
    if (got <= 0) {
        eof_ = true;
        return false;
    }
    err_.append(buf, static_cast<std::size_t>(got));
    return true;
}

bool ServerProcess::wait_for(const std::string& needle, std::chrono::milliseconds deadline) {
    auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        if (err_.find(needle) != std::string::npos) return true;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        if (!pump(left) && eof_) return err_.find(needle) != std::string::npos;
    }
}

int ServerProcess::wait_listening() {
    if (!wait_for("korvane api listening")) return 0;
    // The rest of that line arrives with it: the console writes one line at a time.
    auto at = err_.find("korvane api listening");
    auto eol = err_.find('\n', at);
    std::string line = err_.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
    std::smatch m;
    if (!std::regex_search(line, m, std::regex(R"((?:127\.0\.0\.1|\[::1\]|0\.0\.0\.0):(\d+))"))) return 0;
    return std::stoi(m[1].str());
}

void ServerProcess::signal(int sig) { kill(pid_, sig); }

int ServerProcess::wait_exit(std::chrono::milliseconds deadline) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (!status_) {
        int st;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            break;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return -1;
        // Reading the output both drains the pipe and waits; at its end the exit is near.
        if (!pump(std::min(left, std::chrono::milliseconds(50)))) {
            if (eof_) {
                waitpid(pid_, &st, 0);
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
        }
    }
    while (pump(std::chrono::milliseconds(0)) && !eof_) {
    }
    return *status_;
}

HttpReply http_request(int port, const std::string& method, const std::string& target,
                       const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        throw std::runtime_error("connect failed");
    }
    std::string req = method + " " + target + " HTTP/1.1\r\n";
    bool has_host = false, has_length = false;
    for (const auto& [k, v] : headers) {
        req += k + ": " + v + "\r\n";
        if (strcasecmp(k.c_str(), "host") == 0) has_host = true;
        if (strcasecmp(k.c_str(), "content-length") == 0) has_length = true;
    }
    if (!has_host) req += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    if (!has_length && !body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "Connection: close\r\n\r\n" + body;
    for (std::size_t off = 0; off < req.size();) {
        ssize_t n = send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;  // the server may answer and close before taking the whole body
        off += static_cast<std::size_t>(n);
    }
    std::string raw;
    char buf[65536];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        raw.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    HttpReply r;
    auto head_end = raw.find("\r\n\r\n");
    if (head_end == std::string::npos) return r;
    std::string head = raw.substr(0, head_end);
    r.status = std::stoi(head.substr(9, 3));
    std::size_t pos = head.find("\r\n");
    while (pos != std::string::npos) {
        auto next = head.find("\r\n", pos + 2);
        std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
        auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            r.headers[name] = value;
        }
        pos = next;
    }
    std::string rest = raw.substr(head_end + 4);
    if (r.headers.count("transfer-encoding") && r.headers["transfer-encoding"] == "chunked") {
        std::size_t p = 0;
        while (p < rest.size()) {
            auto eol = rest.find("\r\n", p);
            if (eol == std::string::npos) break;
            std::size_t len = std::stoul(rest.substr(p, eol - p), nullptr, 16);
            if (len == 0) break;
            r.body += rest.substr(eol + 2, len);
            p = eol + 2 + len + 2;
        }
    } else {
        r.body = rest;
    }
    return r;
}

}  // namespace korvane::e2e
