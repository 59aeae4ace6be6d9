// What the tests of every layer need.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/bytes.h"
#include "kernel/memory.h"
#include "platform/address.h"

namespace vyx::test {

using Bytes = std::vector<uint8_t>;

// Pairs of hex digits, and 'text' in single quotes; blanks between them are ignored.
Bytes hex(std::string_view notation);
// The form to compare bytes in: a failure then shows them readably.
std::string to_hex(ByteView bytes);
// `size` bytes that differ with the seed and from place to place.
Bytes pattern(size_t size, uint32_t seed = 0);

// Waits for a condition. The limit only turns a hang into a failure; no test relies on it.
[[nodiscard]] bool eventually(const std::function<bool()>& condition);

// The calling thread's number in the system, and whether the thread of that number is blocked in a
// wait. Where the system does not tell, every thread counts as waiting.
long system_thread_id();
bool thread_is_waiting(long id);

// From now on the process can start no thread, as when a 32-bit host has used up its address space.
// Nothing undoes it, so it is for a death test's child, which ends with std::_Exit. False when it
// failed, or where it cannot be done at all: there a case that needs it skips.
bool can_refuse_new_threads();
bool refuse_new_threads();

// False where ./run could not make a private network: cases that broadcast or use DNS must then skip.
bool network_is_private();

// Whether the system's own look-up gives the name localhost an address. A minimal installation may have
// no hosts file, and then it has none: cases that look the name up must skip there.
bool system_knows_localhost();

// True for a Windows build that runs under Wine, where a few system calls behave otherwise than on Windows.
bool under_wine();

// 127.0.0.1 and `port`.
vyx_sock_addr_t loopback(uint16_t port = 0);

// Whether a datagram from one loopback address (127.0.9.9) is reported as coming from that address. Wine
// reports every loopback sender as 127.0.0.1, so cases whose servers sit on several loopback hosts and
// that check who answered cannot run there.
bool loopback_senders_are_told_apart();

// Called once every test of the program has run, the last registered first: a test that keeps a library
// running for the program's life stops it there, so that none of its threads is at work when the
// process ends. (Wine can hang in the exit of a process whose threads are busy in its system calls.)
void at_end_of_tests(void (*stop)());

// Fails the test unless, at the end of its scope, the memory monitor is back where it started.
class LeakCheck {
public:
    LeakCheck();
    ~LeakCheck();

private:
    MemoryUsage before_;
};

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;

    std::string path() const { return path_.string(); }
    std::string path(std::string_view name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, std::string_view content);

// Collects the app kit's log while it lives. One at a time.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;

    std::string text() const;
    bool contains(std::string_view part) const { return text().find(part) != std::string::npos; }
};

// As GoogleTest's matchers of the same names, which on Windows know only a few forms of expression: POSIX
// extended regular expressions on every system.
bool regex_found(const std::string& text, const char* pattern, bool whole);

MATCHER_P(MatchesRegex, pattern, std::string("matches regular expression \"") + pattern + "\"") {
    return regex_found(std::string(arg), pattern, true);
}
MATCHER_P(ContainsRegex, pattern, std::string("contains regular expression \"") + pattern + "\"") {
    return regex_found(std::string(arg), pattern, false);
}

}  // namespace vyx::test
