#include "client/api/kit_fixture.h"

#include <algorithm>
#include <mutex>

namespace vyx::test {
namespace {

struct Recorder {
    std::mutex lock;
    std::vector<Event> events;
    std::function<void(const Event&)> hook;
};

Recorder g_recorder;

void VYXC_CALL record(int conn, int type, int ctype, int ec, const char*, const char*, int,
                      const vyxc_dev_info_t*) {
    const Event event{conn, type, ctype, ec};
    std::function<void(const Event&)> hook;
    {
        const std::lock_guard lock(g_recorder.lock);
        g_recorder.events.push_back(event);
        hook = g_recorder.hook;
    }
    if (hook) hook(event);
}

}  // namespace

void KitTest::TearDown() {
    vyxc_release_sdk();
    forget_events();
    on_event(nullptr);
}

void KitTest::init() {
    ASSERT_EQ(vyxc_init_sdk(work_dir_.path().c_str(), 0, "test", 7, "CN"), 0);
    vyxc_enable_log(VYXC_LOG_NONE, nullptr, VYXC_LOG_WARNING);
    vyxc_register_callbacks(record);
}

void KitTest::on_event(std::function<void(const Event&)> hook) {
    const std::lock_guard lock(g_recorder.lock);
    g_recorder.hook = std::move(hook);
}

std::vector<Event> KitTest::events(int conn) {
    const std::lock_guard lock(g_recorder.lock);
    std::vector<Event> found;
    std::ranges::copy_if(g_recorder.events, std::back_inserter(found),
                         [&](const Event& e) { return e.conn == conn; });
    return found;
}

std::vector<Event> KitTest::all_events() {
    const std::lock_guard lock(g_recorder.lock);
    return g_recorder.events;
}

void KitTest::forget_events() {
    const std::lock_guard lock(g_recorder.lock);
    std::vector<Event>().swap(g_recorder.events);  // its memory too, which a leak check would count
}

bool KitTest::wait_for(const Event& event) {
    return eventually([&] { return std::ranges::count(events(event.conn), event) > 0; });
}

int KitTest::connect(const TestDevice& device, const char* password, int encrypt) {
    return vyxc_connect_by_hostname("127.0.0.1", device.address().port, kUser, password, VYXC_PROTO_TCP,
                                    encrypt, 0);
}

int KitTest::log_in(const TestDevice& device) {
    const int conn = connect(device);
    EXPECT_GE(conn, 0);
    EXPECT_TRUE(wait_for({conn, VYXC_EVENT_CONNECT, VYXC_CTYPE_TCP, 0}));
    return conn;
}

}  // namespace vyx::test
