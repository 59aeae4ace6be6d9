#include "client/api/kit_fixture.h"

#include <algorithm>
#include <mutex>

#include "client/worker/directory.h"
#include "kernel/clock.h"
#include "udt/api.h"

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

void KitTest::init(int trans_port) {
    ASSERT_EQ(vyxc_init_sdk(work_dir_.path().c_str(), trans_port, "test", 7, "CN"), 0);
    vyxc_enable_log(VYXC_LOG_NONE, nullptr, VYXC_LOG_WARNING);
    vyxc_register_callbacks(record);
}

void KitTest::use_cloud(const sim::Cloud& cloud, int trans_mode) {
    const std::vector<std::string> hosts = cloud.kvr_hosts();
    std::vector<const char*> texts;
    for (const std::string& host : hosts) texts.push_back(host.c_str());
    const vyxc_kvr_info_t kvr = {texts.data(), static_cast<int>(texts.size()), cloud.kvr_port()};
    ASSERT_EQ(vyxc_set_client_kvr(&kvr, trans_mode), 0);
}

bool KitTest::both_regions_known() {
    for (const uint32_t code : {65u, 66u}) {
        vyx_server_list_t first, second;
        _vyxc_get_region_dsidx_lists(code, first, second);
        if (first.count == 0 || _vyxc_get_region_ets_list(code).count == 0) return false;
    }
    return true;
}

void KitTest::collect_udt_sockets() {
    ASSERT_TRUE(eventually([] {
        if (UDT::socketCount() == 0) return true;
        vyx_clock_shift(100);
        return false;
    }));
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
