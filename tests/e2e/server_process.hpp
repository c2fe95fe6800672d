// A long-running korvane process under test: started with its output captured, watched for a line,
// signalled, and waited for; plus a plain HTTP/1.1 client for 127.0.0.1.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "run_process.hpp"

namespace korvane::e2e {

class ServerProcess {
public:
    ServerProcess(const std::vector<std::string>& args, const RunOptions& options = {});
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Reads standard error until a line holds `needle` (true) or the process ends or the deadline
    // passes (false).
    bool wait_for(const std::string& needle, std::chrono::milliseconds deadline = std::chrono::seconds(60));
    // Waits for "korvane api listening" and returns the port it names, 0 on failure.
    int wait_listening();
    void signal(int sig);
    // Waits for the exit; the status, 128 + signal, or -1 past the deadline.
    int wait_exit(std::chrono::milliseconds deadline = std::chrono::seconds(60));
    const std::string& err() const { return err_; }

private:
    bool pump(std::chrono::milliseconds budget);
    int pid_ = -1;
    int err_fd_ = -1;
    bool eof_ = false;
    std::optional<int> status_;
    std::string err_;
    std::size_t scanned_ = 0;
};

struct HttpReply {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

// One request on its own connection ("Connection: close"); `headers` are sent as given.
HttpReply http_request(int port, const std::string& method, const std::string& target,
                       const std::vector<std::pair<std::string, std::string>>& headers = {},
                       const std::string& body = {});

}  // namespace korvane::e2e
