// The kit inside a host program that is written as applications are: it brings its own operator new
// and delete, draws from the C library's rand, holds more descriptors than select can watch, and loads
// the kit with dlopen (it is not linked against it), twice over. Each load does real work against the
// simulated camera, in a process of its own: a start, a login over TCP and over reliable UDP, live video
// on both, a remote command, and a release. Whatever the kit does to its host shows: a block freed by
// the wrong heap, a call into the host's heap, a rand() drawn or reseeded, a descriptor or a thread left
// behind after the unload, a signal's handling changed, a callback after the release.
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/host_heap.h"
#include "vyx_client.h"

extern char** environ;

namespace vyx::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kUser = "admin";
constexpr const char* kPassword = "secret";
constexpr int kFramesEach = 40;  // video frames that each connection must see

// Polls `condition` until it holds or a generous limit has passed.
bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// ---- What the host watches of its own process ----

std::set<int> open_descriptors() {
    std::set<int> found;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        found.insert(std::stoi(entry.path().filename().string()));
    }
    // The directory's own descriptor, open while it is listed, is closed again now.
    std::set<int> open;
    for (int fd : found) {
        if (fcntl(fd, F_GETFD) != -1) open.insert(fd);
    }
    return open;
}

bool is_socket(int fd) {
    char target[64] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    return readlink(link.c_str(), target, sizeof target - 1) > 0 && std::strncmp(target, "socket:", 7) == 0;
}

// The process's threads, by id, with their names.
std::map<int, std::string> threads() {
    std::map<int, std::string> found;
    for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        if (comm && std::getline(comm, name)) found[std::stoi(entry.path().filename().string())] = name;
    }
    return found;
}

std::string names_of(const std::map<int, std::string>& threads, const std::map<int, std::string>& except) {
    std::string names;
    for (const auto& [id, name] : threads) {
        if (!except.contains(id)) names += (names.empty() ? "" : ", ") + name;
    }
    return names;
}

// How the process handles each signal, and which ones this thread blocks.
std::string signal_handling() {
    std::string text;
    sigset_t blocked;
    pthread_sigmask(SIG_SETMASK, nullptr, &blocked);
    for (int signal = 1; signal < NSIG; ++signal) {
        struct sigaction action {};
        if (sigaction(signal, nullptr, &action) != 0) continue;
        const void* handler = (action.sa_flags & SA_SIGINFO) ? reinterpret_cast<void*>(action.sa_sigaction)
                                                             : reinterpret_cast<void*>(action.sa_handler);
        text += std::to_string(signal) + ":" + std::to_string(reinterpret_cast<uintptr_t>(handler)) + "/" +
                std::to_string(action.sa_flags) + "/" + std::to_string(sigismember(&blocked, signal)) + " ";
    }
    return text;
}

// The C library's generator, seeded by the host, must give the host the sequence that the seed gives:
// one rand() or srand() of the kit's between two of the host's draws shifts it.
class RandWatch {
public:
    RandWatch() {
        std::srand(kSeed);
        for (int& number : expected_) number = std::rand();
        std::srand(kSeed);
    }
    // Draws the host's next number; false once the sequence has gone astray.
    bool still_ours() {
        if (next_ == expected_.size()) return !astray_;
        astray_ = astray_ || std::rand() != expected_[next_];
        ++next_;
        return !astray_;
    }

private:
    static constexpr unsigned kSeed = 20240607;
    std::vector<int> expected_ = std::vector<int>(100'000);
    size_t next_ = 0;
    bool astray_ = false;
};

// ---- The simulated camera, in a process of its own ----

class Camera {
public:
    explicit Camera(const fs::path& output) {
        std::vector<std::string> words = {VYX_SIM_PROGRAM, "--unpaced", "--encrypt", "on"};
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // "listening on 127.0.0.1:PORT, ..."
        const std::string start = "listening on 127.0.0.1:";
        if (pid_ > 0) {
            (void)eventually([&] {
                std::ifstream in(output);
                std::string line;
                if (!std::getline(in, line) || !line.starts_with(start)) return false;
                port_ = std::atoi(line.c_str() + start.size());
                return true;
            });
        }
    }
    ~Camera() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    Camera(const Camera&) = delete;
    Camera& operator=(const Camera&) = delete;

    int port() const { return port_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// ---- The kit, loaded by hand ----

struct Kit {
    void* handle = nullptr;
    uintptr_t code_begin = 0, code_end = 0;
#define VYX_HOST_EXPORT(name) decltype(&vyxc_##name) name = nullptr;
    VYX_HOST_EXPORT(init_sdk)
    VYX_HOST_EXPORT(release_sdk)
    VYX_HOST_EXPORT(enable_log)
    VYX_HOST_EXPORT(register_callbacks)
    VYX_HOST_EXPORT(encrypt_config)
    VYX_HOST_EXPORT(default_encrypt_proc)
    VYX_HOST_EXPORT(default_decrypt_proc)
    VYX_HOST_EXPORT(connect_by_hostname)
    VYX_HOST_EXPORT(close_conn)
    VYX_HOST_EXPORT(stream_init_module)
    VYX_HOST_EXPORT(stream_release_module)
    VYX_HOST_EXPORT(stream_open)
    VYX_HOST_EXPORT(stream_close)
    VYX_HOST_EXPORT(cmd_init_module)
    VYX_HOST_EXPORT(cmd_release_module)
    VYX_HOST_EXPORT(cmd_get_dev_info)
    VYX_HOST_EXPORT(cmd_free_dev_info)
#undef VYX_HOST_EXPORT
};

// Where the loaded object at `base` lies in memory.
std::pair<uintptr_t, uintptr_t> extent_of(uintptr_t base) {
    struct Search {
        uintptr_t base, begin = UINTPTR_MAX, end = 0;
    } search{base};
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            auto* found = static_cast<Search*>(data);
            if (info->dlpi_addr != found->base) return 0;
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& segment = info->dlpi_phdr[i];
                if (segment.p_type != PT_LOAD) continue;
                const uintptr_t start = info->dlpi_addr + segment.p_vaddr;
                found->begin = std::min(found->begin, start);
                found->end = std::max(found->end, start + segment.p_memsz);
            }
            return 1;
        },
        &search);
    return {search.begin, search.end};
}

bool load(Kit& kit) {
    kit.handle = dlopen(VYX_KIT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!kit.handle) {
        ADD_FAILURE() << dlerror();
        return false;
    }
    link_map* map = nullptr;
    if (dlinfo(kit.handle, RTLD_DI_LINKMAP, &map) != 0 || !map) return false;
    std::tie(kit.code_begin, kit.code_end) = extent_of(map->l_addr);
    bool all = kit.code_begin < kit.code_end;
#define VYX_HOST_RESOLVE(name)                                                         \
    kit.name = reinterpret_cast<decltype(kit.name)>(dlsym(kit.handle, "vyxc_" #name)); \
    all = all && kit.name != nullptr;
    VYX_HOST_RESOLVE(init_sdk)
    VYX_HOST_RESOLVE(release_sdk)
    VYX_HOST_RESOLVE(enable_log)
    VYX_HOST_RESOLVE(register_callbacks)
    VYX_HOST_RESOLVE(encrypt_config)
    VYX_HOST_RESOLVE(default_encrypt_proc)
    VYX_HOST_RESOLVE(default_decrypt_proc)
    VYX_HOST_RESOLVE(connect_by_hostname)
    VYX_HOST_RESOLVE(close_conn)
    VYX_HOST_RESOLVE(stream_init_module)
    VYX_HOST_RESOLVE(stream_release_module)
    VYX_HOST_RESOLVE(stream_open)
    VYX_HOST_RESOLVE(stream_close)
    VYX_HOST_RESOLVE(cmd_init_module)
    VYX_HOST_RESOLVE(cmd_release_module)
    VYX_HOST_RESOLVE(cmd_get_dev_info)
    VYX_HOST_RESOLVE(cmd_free_dev_info)
#undef VYX_HOST_RESOLVE
    return all;
}

bool inside(const Kit& kit, const void* address) {
    const auto at = reinterpret_cast<uintptr_t>(address);
    return at >= kit.code_begin && at < kit.code_end;
}

// ---- What the callbacks were told ----

struct Heard {
    std::map<int, int> login;   // by connection: the connect event's code
    std::map<int, int> starts;  // by connection: the live stream's start code
    std::map<int, int> frames;  // by connection: video frames with bytes in them
    int callbacks = 0;
};
std::mutex g_lock;
Heard g_heard;

Heard heard() {
    const std::lock_guard lock(g_lock);
    return g_heard;
}

void VYXC_CALL on_connect(int conn, int type, int, int ec, const char*, const char*, int,
                          const vyxc_dev_info_t*) {
    const std::lock_guard lock(g_lock);
    ++g_heard.callbacks;
    if (type == VYXC_EVENT_CONNECT) g_heard.login.emplace(conn, ec);
}

void VYXC_CALL on_stream_event(int conn, int, int event, int ec, const void*) {
    const std::lock_guard lock(g_lock);
    ++g_heard.callbacks;
    if (event == VYXC_SERVICE_EVENT_START) g_heard.starts.emplace(conn, ec);
}

void VYXC_CALL on_frame(int conn, int, int frame_type, const void* frame) {
    const std::lock_guard lock(g_lock);
    ++g_heard.callbacks;
    if (frame_type == VYXC_FRAME_VIDEO && static_cast<const vyxc_stream_video_frame_t*>(frame)->len > 0)
        ++g_heard.frames[conn];
}

void VYXC_CALL on_command(int, int, const void*, int) {
    const std::lock_guard lock(g_lock);
    ++g_heard.callbacks;
}

// ---- The host ----

class HostProcess : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/vyx-host-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir_ = name;
        camera_.emplace(dir_ / "camera.txt");
        ASSERT_GT(camera_->port(), 0) << "the simulated camera did not start";
        fill_descriptors();
    }
    void TearDown() override {
        for (int fd : filler_) close(fd);
        camera_.reset();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // Takes every descriptor below FD_SETSIZE, so that each of the kit's lies above what select can watch.
    void fill_descriptors() {
        rlimit limit{};
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
        const rlim_t wanted = 4 * FD_SETSIZE;
        if (limit.rlim_cur < wanted) {
            limit.rlim_cur = std::min(limit.rlim_max, wanted);
            ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
        }
        ASSERT_GE(limit.rlim_cur, 2 * FD_SETSIZE) << "the process may not hold enough descriptors";
        for (;;) {
            const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            filler_.push_back(fd);
            if (fd >= FD_SETSIZE) break;
        }
    }

    // One load of the kit: work with it, release it, unload it, and see that it left nothing behind.
    void load_work_and_unload(RandWatch& rand_watch, const char* pass,
                              const std::function<void(const Kit&)>& work_with) {
        SCOPED_TRACE(pass);
        const std::set<int> descriptors = open_descriptors();
        const std::map<int, std::string> host_threads = threads();
        const std::string signals = signal_handling();
        {
            const std::lock_guard lock(g_lock);
            g_heard = {};
        }

        Kit kit;
        ASSERT_TRUE(load(kit)) << "the kit or one of its exports did not load";
        watch_kit_code(kit.code_begin, kit.code_end);
        // The kit's own runtime stays its own: the host's names resolve to the host, not to the kit.
        for (const char* name : {"_Znwm", "_ZdlPv", "_ZdlPvm", "_Znam", "_ZdaPv", "malloc", "free", "rand",
                                 "srand", "select", "signal", "exit"}) {
            EXPECT_FALSE(inside(kit, dlsym(kit.handle, name))) << "the kit exports " << name;
        }
        EXPECT_TRUE(rand_watch.still_ours());

        work_with(kit);

        const int callbacks = heard().callbacks;
        ASSERT_EQ(dlclose(kit.handle), 0) << dlerror();
        EXPECT_TRUE(rand_watch.still_ours()) << "the kit drew from or reseeded the host's rand()";
        // Released threads have been joined; a thread's task may still be on its way out.
        EXPECT_TRUE(eventually([&] { return threads() == host_threads; }))
            << "threads left after the unload: " << names_of(threads(), host_threads);
        std::set<int> left = open_descriptors();
        for (int fd : descriptors) left.erase(fd);
        std::string leaked;
        for (int fd : left) leaked += std::to_string(fd) + (is_socket(fd) ? " (socket) " : " ");
        EXPECT_EQ(leaked, "") << "descriptors left after the unload";
        EXPECT_EQ(signal_handling(), signals) << "the kit changed how signals are handled";
        EXPECT_EQ(heard().callbacks, callbacks) << "a callback ran after the release";
        const HeapCounts heap = heap_counts();
        EXPECT_EQ(heap.foreign_frees, 0u) << "a block went back to a heap that did not give it out";
        EXPECT_EQ(heap.calls_from_kit, 0u) << "the kit called the host's operator new or delete";
    }

    void work(const Kit& kit, RandWatch& rand_watch) {
        const fs::path work_dir = dir_ / "work";
        ASSERT_EQ(kit.init_sdk(work_dir.c_str(), 0, "host", 1, ""), 0);
        kit.enable_log(VYXC_LOG_NONE, nullptr, VYXC_LOG_NONE);
        kit.register_callbacks(on_connect);
        kit.encrypt_config(kit.default_encrypt_proc, kit.default_decrypt_proc);
        EXPECT_EQ(kit.stream_init_module(on_stream_event, on_frame), 0);
        EXPECT_EQ(kit.cmd_init_module(on_command), 0);
        EXPECT_TRUE(rand_watch.still_ours());

        const std::set<int> before = open_descriptors();
        std::vector<int> conns;
        for (int proto : {VYXC_PROTO_TCP, VYXC_PROTO_UDT}) {
            const int conn = kit.connect_by_hostname("127.0.0.1", camera_->port(), kUser, kPassword, proto,
                                                     VYXC_ENCRYPT_ON, 0);
            EXPECT_GE(conn, 0);
            if (conn >= 0) conns.push_back(conn);
        }
        const auto logged_in = [&] {
            const Heard now = heard();
            for (int conn : conns) {
                if (!now.login.contains(conn)) return false;
            }
            return true;
        };
        // The host draws on meanwhile, while the kit's threads are busy.
        EXPECT_TRUE(eventually([&] {
            (void)rand_watch.still_ours();
            return logged_in();
        }));
        for (int conn : conns) {
            EXPECT_EQ(heard().login[conn], 0) << "the login of connection " << conn;
        }
        // Without a socket above FD_SETSIZE the test would show nothing.
        int high_sockets = 0;
        for (int fd : open_descriptors())
            high_sockets += !before.contains(fd) && fd >= FD_SETSIZE && is_socket(fd);
        EXPECT_GE(high_sockets, 2) << "the kit's sockets should have had numbers above FD_SETSIZE";

        std::map<int, int> streams;
        for (int conn : conns) {
            streams[conn] = kit.stream_open(conn, 1, 1, 0, 0);
            EXPECT_GT(streams[conn], 0);
        }
        EXPECT_TRUE(eventually([&] {
            (void)rand_watch.still_ours();
            const Heard now = heard();
            for (int conn : conns) {
                if (!now.frames.contains(conn) || now.frames.at(conn) < kFramesEach) return false;
            }
            return true;
        })) << "live video did not come on every connection";
        for (int conn : conns) {
            EXPECT_EQ(heard().starts[conn], 0);
            vyxc_dev_info_t info{};
            EXPECT_EQ(kit.cmd_get_dev_info(conn, &info), 0);
            EXPECT_NE(info.eid, nullptr);
            kit.cmd_free_dev_info(&info);
        }
        EXPECT_TRUE(rand_watch.still_ours());

        for (int conn : conns) {
            kit.stream_close(conn, streams[conn]);
            kit.close_conn(conn);
        }
        kit.stream_release_module();
        kit.cmd_release_module();
        kit.release_sdk();
        EXPECT_TRUE(rand_watch.still_ours());
    }

    fs::path dir_;
    std::optional<Camera> camera_;
    std::vector<int> filler_;
};

TEST_F(HostProcess, LoadsWorksAndUnloadsTwiceLeavingTheHostAsItWas) {
    RandWatch rand_watch;
    const auto work_with = [&](const Kit& kit) { work(kit, rand_watch); };
    load_work_and_unload(rand_watch, "first load", work_with);
    load_work_and_unload(rand_watch, "second load", work_with);
}

// Whether a connect from this network namespace to the gateway's description is under way.
bool connecting_to_gateway() {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    while (std::getline(table, line)) {
        // "  0: 024DA8C0:9C41 014DA8C0:1388 02 ...": 192.168.77.2 to 192.168.77.1:5000, SYN sent.
        if (line.find(" 014DA8C0:1388 02 ") != std::string::npos) return true;
    }
    return false;
}

// The kit's UPnP client asks the gateway for its description on a socket above FD_SETSIZE, and the
// gateway answers its search but never accepts the connection: the wait on that connect must not end
// the host.
TEST_F(HostProcess, AGatewayThatNeverAcceptsLeavesTheHostRunning) {
    const char* gateway = std::getenv("VYX_UPNP_GATEWAY");
    if (!gateway) GTEST_SKIP() << "no UPnP gateway: this case runs under scripts/upnp-gateway";
    ASSERT_EQ(std::system((std::string(gateway) + " start").c_str()), 0);
    ASSERT_EQ(std::system((std::string(gateway) + " mute").c_str()), 0);
    RandWatch rand_watch;
    load_work_and_unload(rand_watch, "a gateway that never accepts", [&](const Kit& kit) {
        ASSERT_EQ(kit.init_sdk((dir_ / "work").c_str(), 0, "host", 1, ""), 0);
        kit.enable_log(VYXC_LOG_NONE, nullptr, VYXC_LOG_NONE);
        EXPECT_TRUE(eventually(connecting_to_gateway)) << "the kit did not ask the gateway";
        // The connect gives up after its own time-out, and only then did the wait on it matter.
        EXPECT_TRUE(eventually([] { return !connecting_to_gateway(); }));
        kit.release_sdk();
    });
}

}  // namespace
}  // namespace vyx::host
