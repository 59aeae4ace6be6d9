/*
 * Helpers that tests share: bytes written as text, bounded waits, questions about the system, and
 * objects that guard a scope. LeakCheck, TempDir and LogCapture act in their constructor and undo
 * or verify in their destructor, so their place in a test decides what they cover. Waits go
 * through eventually, and the /proc checks rest on read_file giving empty text for a file that is
 * gone. Stops handed to at_end_of_tests wait in one list until GoogleTest tears its environments
 * down.
 */
#include "support/support.h"

#ifdef _WIN32
#include <windows.h>
#elif defined(__linux__)
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#endif

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
// g++ 12 warns of its own <regex> code when it optimises a little, as the sanitized builds do; clang
// knows no such warning.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#include <sstream>
#include <thread>

#include "kernel/log.h"
#include "kernel/thread.h"
#include "platform/address.h"
#include "platform/lookup.h"
#include "platform/socket.h"

namespace vyx::test {
namespace {

// A local static is built on first use, so a stop can be registered even while other globals are
// still being initialised.
std::vector<void (*)()>& end_of_tests() {
    static std::vector<void (*)()> stops;
    return stops;
}

class EndOfTests : public ::testing::Environment {
public:
    void TearDown() override {
        auto& stops = end_of_tests();
        while (!stops.empty()) {
            // Last registered, first stopped. The entry leaves the list before its call, so a stop
            // may itself register another, which the loop then runs too.
            const auto stop = stops.back();
            stops.pop_back();
            stop();
        }
    }
};

// GoogleTest owns and deletes the environment. The variable exists only so that its initialiser
// registers it before main runs.
[[maybe_unused]] ::testing::Environment* const g_end_of_tests =
    ::testing::AddGlobalTestEnvironment(new EndOfTests);

struct CapturedLog {
    vyx_mutex_t lock;
    std::string text;
};

}  // namespace

void at_end_of_tests(void (*stop)()) {
    end_of_tests().push_back(stop);
}

// Hex pairs and quoted text mix, and blanks outside quotes are skipped: "01 'A b' FF" gives 01 41
// 20 62 FF. An unclosed quote or a lone last digit makes at() throw std::out_of_range.
Bytes hex(std::string_view notation) {
    Bytes bytes;
    for (size_t i = 0; i < notation.size(); ++i) {
        if (notation[i] == '\'') {
            while (notation.at(++i) != '\'') bytes.push_back(static_cast<uint8_t>(notation[i]));
        } else if (notation[i] != ' ') {
            const std::string digits{notation[i], notation.at(i + 1)};
            bytes.push_back(static_cast<uint8_t>(std::stoi(digits, nullptr, 16)));
            ++i;
        }
    }
    return bytes;
}

std::string to_hex(ByteView bytes) {
    std::string text;
    // High half first, with no separators: 0x4F adds "4F". hex() reads the result back.
    for (uint8_t byte : bytes) text += {"0123456789ABCDEF"[byte >> 4], "0123456789ABCDEF"[byte & 15]};
    return text;
}

Bytes pattern(size_t size, uint32_t seed) {
    // The standard fixes this generator's sequence, so a size and seed give the same bytes
    // everywhere. It treats seed 0 as 1; adding one keeps the patterns of seeds 0 and 1 apart.
    std::minstd_rand random(seed + 1);
    Bytes bytes(size);
    for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random() >> 8);
    return bytes;
}

long system_thread_id() {
#ifdef __linux__
    // The kernel's id, not the pthread handle, is what names a thread's directory under
    // /proc/self/task.
    return static_cast<long>(syscall(SYS_gettid));
#else
    return 0;
#endif
}

bool thread_is_waiting(long id) {
#ifdef __linux__
    // "pid (name) state ...": the name may hold blanks and parentheses, the state follows the last ')'.
    const std::string stat = read_file("/proc/self/task/" + std::to_string(id) + "/stat");
    // In "71 (a) b) S 1" the last ')' is the one after b, and the state stands two characters on.
    // A thread that has ended leaves empty text, hence false.
    const size_t end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'S';
#else
    (void)id;
    return true;
#endif
}

bool can_refuse_new_threads() {
#if defined(__linux__) && defined(__NR_clone)
    return true;
#else
    return false;
#endif
}

// The filter cannot be removed, and later children of the calling thread inherit it. The last two
// numbers of a jump say how many instructions to skip when the test holds and when it does not: a
// call other than clone skips 3 and lands on ALLOW, and a clone without CLONE_VM, as in a fork,
// skips 1 to the same place.
bool refuse_new_threads() {
#if defined(__linux__) && defined(__NR_clone)
    // The system's thread library tries clone3 first, and falls back to clone when it is missing; a
    // clone that shares the address space is a thread, and is refused as for want of resources.
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
#ifdef __NR_clone3
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
#endif
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_VM, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog filter = {static_cast<unsigned short>(std::size(program)), program};
    // The order matters: without no_new_privs the kernel refuses a filter from an unprivileged
    // process.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
#else
    return false;
#endif
}

bool eventually(const std::function<bool()>& condition) {
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + 25s;
    // The condition is tried before the clock is read, so it runs at least once, and one that
    // holds at last counts even if the deadline passed meanwhile.
    while (!condition()) {
        if (steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

bool regex_found(const std::string& text, const char* pattern, bool whole) {
    // For "abbc" the pattern "b+" is found by a search but fails as a whole match. A malformed
    // pattern throws std::regex_error.
    const std::regex expression(pattern, std::regex::extended);
    return whole ? std::regex_match(text, expression) : std::regex_search(text, expression);
}

bool under_wine() {
#ifdef _WIN32
    // Wine's ntdll exports this name and that of Windows does not. The library is loaded in every
    // process, so asking for its handle is enough.
    return GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr;
#else
    return false;
#endif
}

vyx_sock_addr_t loopback(uint16_t port) {
    vyx_sock_addr_t address;
    address.family = AddressFamily::kIpv4;
    address.ip = {127, 0, 0, 1};
    address.port = port;
    return address;
}

bool loopback_senders_are_told_apart() {
    static const bool told_apart = [] {
        if (platform::sockets_startup() != 0) return false;
        const auto open_on = [](uint8_t third, uint8_t fourth) {
            const SocketHandle s = platform::socket_open(AddressFamily::kIpv4, SocketType::kDatagram, 0);
            vyx_sock_addr_t address;
            address.family = AddressFamily::kIpv4;
            address.ip = {127, 0, third, fourth};
            if (s != kNoHandle && platform::socket_bind(s, address) != 0) {
                platform::socket_close(s);
                return kNoHandle;
            }
            return s;
        };
        const SocketHandle sender = open_on(9, 9);
        const SocketHandle receiver = open_on(0, 1);
        bool apart = false;
        vyx_sock_addr_t to;
        // open_on sets no port, so the receiver's address is asked back to learn where to send.
        if (sender != kNoHandle && receiver != kNoHandle &&
            platform::socket_local_address(receiver, to) == 0) {
            const uint8_t byte = 1;
            const std::span<const uint8_t> piece(&byte, 1);
            platform::socket_send(sender, std::span(&piece, 1), &to);
            platform::SocketSet readable;
            platform::SocketSet writable;
            readable.add(receiver);
            platform::socket_wait(readable, writable, 1000);
            uint8_t buffer[4];
            vyx_sock_addr_t from;
            // One byte was sent, so 1 is the full length. The last part of the address is 9 if the
            // sender kept its own, and 1 if it shows as 127.0.0.1.
            apart = platform::socket_receive(receiver, buffer, 0, &from) == 1 && from.ip[3] == 9;
        }
        for (const SocketHandle s : {sender, receiver})
            if (s != kNoHandle) platform::socket_close(s);
        platform::sockets_cleanup();
        return apart;
    }();
    return told_apart;
}

bool network_is_private() {
    // Only presence counts: the variable set to "0" also gives true.
    return std::getenv("VYX_PRIVATE_NETWORK") != nullptr;
}

bool system_knows_localhost() {
    static const bool known = [] {
        if (platform::sockets_startup() != 0) return false;
        const bool found = !platform::lookup_host("localhost", AddressFamily::kIpv4).empty();
        platform::sockets_cleanup();
        return found;
    }();
    return known;
}

// The resolver's look-ups run on threads that nobody waits for, since the system's look-up cannot be
// interrupted: an init starts them for the directory servers' names, and on a busy machine one may
// still hold what it owns after the release. Where the system does not tell, there are none.
static bool look_ups_running() {
#ifdef __linux__
    std::error_code error;
    // With the error code, a directory that cannot be opened gives an empty loop instead of an
    // exception.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        // The kernel ends the name with a line break, so the comparison includes it.
        if (read_file((task.path() / "comm").string()) == "vyx_resol_dns\n") return true;
    }
#endif
    return false;
}

LeakCheck::LeakCheck() {
    // Waiting comes before the reading: blocks of an earlier look-up counted in before_ and freed
    // during the test would make the final figures differ.
    EXPECT_TRUE(eventually([] { return !look_ups_running(); })) << "a name look-up does not end";
    before_ = vyx_mem_usage();
}

LeakCheck::~LeakCheck() {
    // The failure's or the skip's own text is still allocated.
    if (::testing::Test::HasFailure() || ::testing::Test::IsSkipped()) return;
    // A thread that nobody waits for may still be letting go of what it owns.
    MemoryUsage after;
    // The figures must be equal, so fewer blocks fail as well as more. Each try stores its reading
    // in after, which leaves the last one for the message; a real leak takes the full wait to
    // report.
    if (eventually([&] { return (after = vyx_mem_usage()) == before_; })) return;
    ADD_FAILURE() << "memory monitor: blocks " << before_.blocks << " -> " << after.blocks << ", bytes "
                  << before_.bytes << " -> " << after.bytes << ", errors " << before_.errors << " -> "
                  << after.errors;
}

TempDir::TempDir() {
    std::random_device random;
    do {
        // create_directory returns false for a directory that exists, so a name already taken
        // leads to another draw.
        path_ = std::filesystem::temp_directory_path() / ("vyx-test-" + std::to_string(random()));
    } while (!std::filesystem::create_directory(path_));
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error code keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::string& path) {
    std::ostringstream content;
    // Copies until the stream ends instead of asking for a size, since files under /proc report 0.
    content << std::ifstream(path, std::ios::binary).rdbuf();
    return content.str();
}

void write_file(const std::string& path, std::string_view content) {
    // The temporary stream closes at the end of the statement, so the content is written out
    // before the function returns.
    std::ofstream(path, std::ios::binary) << content;
}

LogCapture::LogCapture() {
    vyx_log_init_adk();
    vyx_log_set_config(VYXC_LOG_NONE, nullptr, VYXC_LOG_NONE);
    // A plain function pointer cannot carry the object, so the text goes to one shared buffer, and
    // captures must not overlap. The length is passed on, so the text needs no terminator.
    vyx_log_set_callback(kKindAdk, VYXC_LOG_ALL, [](int, const char* text, int length) {
        auto& captured = immortal<CapturedLog>();
        Lock lock(captured.lock);
        captured.text.append(text, length);
    });
}

LogCapture::~LogCapture() {
    // Logging is turned off before the buffer is emptied, so that the next capture starts with
    // nothing.
    vyx_log_disable(kKindAdk);
    auto& captured = immortal<CapturedLog>();
    Lock lock(captured.lock);
    // The swap hands the buffer to a temporary that frees it, where clear() may keep the capacity.
    std::string().swap(captured.text);
}

std::string LogCapture::text() const {
    auto& captured = immortal<CapturedLog>();
    Lock lock(captured.lock);
    // The copy is made under the lock, so the caller can examine it while logging goes on.
    return captured.text;
}

}  // namespace vyx::test
