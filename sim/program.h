// vyxsim, the simulated camera and its cloud, in a process of its own beside a test or a bench program.
// POSIX only; the program's path is VYX_SIM_PROGRAM.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace vyx::sim {

// vyxsim with these arguments, until it is destroyed; what it writes to its standard output is kept line
// by line, up to `max_lines` of them: a program that counts its memory keeps vyxsim's lines bounded.
class Program {
public:
    explicit Program(const std::vector<std::string>& arguments,
                     size_t max_lines = std::numeric_limits<size_t>::max())
        : max_lines_(max_lines) {
        std::vector<std::string> words = {VYX_SIM_PROGRAM};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        const bool started = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        if (!started) {
            pid_ = -1;
            close(out[0]);
            return;
        }
        reader_ = std::thread([this, in = out[0]] { read_lines(in); });
    }

    ~Program() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        if (reader_.joinable()) reader_.join();
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // Ends the program at once, as a crash or a power cut would: it closes nothing itself.
    void kill_now() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    std::vector<std::string> lines() const {
        const std::lock_guard lock(lock_);
        return lines_;
    }
    // The first line that starts so, once it has come within `limit`.
    std::optional<std::string> line(
        std::string_view start, std::chrono::steady_clock::duration limit = std::chrono::seconds(25)) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (auto found = said(start)) return found;
            if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    // The first line that starts so, if it has come.
    std::optional<std::string> said(std::string_view start) const {
        const std::lock_guard lock(lock_);
        for (const std::string& line : lines_) {
            if (line.starts_with(start)) return line;
        }
        return std::nullopt;
    }

private:
    void read_lines(int in) {
        std::string pending;
        char buffer[512];
        for (ssize_t n; (n = read(in, buffer, sizeof buffer)) > 0;) {
            pending.append(buffer, static_cast<size_t>(n));
            for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
                const std::lock_guard lock(lock_);
                if (lines_.size() < max_lines_) lines_.push_back(pending.substr(0, end));
            }
        }
        close(in);
    }

    const size_t max_lines_;
    pid_t pid_ = -1;
    mutable std::mutex lock_;
    std::vector<std::string> lines_;
    std::thread reader_;
};

}  // namespace vyx::sim
