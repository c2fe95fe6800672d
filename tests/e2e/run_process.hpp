#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korvane::e2e {

struct ProcessResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

struct RunOptions {
    // Variables set (a value) or removed (nullopt) on top of the test's environment.
    std::map<std::string, std::optional<std::string>> env;
    std::string cwd;
    std::string stdin_text;
};

// Runs the program with the arguments and waits for it, capturing both output streams.
ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const RunOptions& options = {});

// Runs the built korvane executable.
ProcessResult run_korvane(const std::vector<std::string>& args, const RunOptions& options = {});

std::string read_text_file(const std::string& path);

// A fresh directory under the system temp directory, removed with its content on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string write(const std::string& name, const std::string& content) const;

private:
    std::string path_;
};

}  // namespace korvane::e2e
