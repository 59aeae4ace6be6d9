// The kit as an application sees it: through its header, with a recorder of connect events.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "sim/cloud/cloud.h"
#include "support/support.h"
#include "vyx_client.h"
#include "vyxtp/conn/test_device.h"

namespace vyx::test {

struct Event {
    int conn;
    int type;
    int ctype;
    int ec;

    bool operator==(const Event&) const = default;
};

class KitTest : public ::testing::Test {
protected:
    void TearDown() override;

    // Starts the kit in a work directory of its own, with the recorder registered.
    void init(int trans_port = 0);

    // Makes the simulated cloud's directory servers the kit's, and `trans_mode` its way to the servers.
    static void use_cloud(const sim::Cloud& cloud, int trans_mode = VYXC_TRANS_UDP);
    // Whether the kit's directory has both regions of the simulated cloud, with their servers.
    static bool both_regions_known();
    // Moves the kit's clock on until reliable UDP has collected every socket that is resting, such as
    // an earlier test's listener: before a leak check starts, with the kit released.
    static void collect_udt_sockets();

    // Runs inside every connect callback, after the event has been recorded. Set it before connecting.
    static void on_event(std::function<void(const Event&)> hook);
    static std::vector<Event> events(int conn);
    static std::vector<Event> all_events();
    static void forget_events();
    [[nodiscard]] static bool wait_for(const Event& event);

    static int connect(const TestDevice& device, const char* password = kPassword,
                       int encrypt = VYXC_ENCRYPT_OFF);
    // Connects and waits for the login to succeed.
    static int log_in(const TestDevice& device);

    TempDir work_dir_;
};

}  // namespace vyx::test
