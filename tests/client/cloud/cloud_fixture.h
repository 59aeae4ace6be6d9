// Connections found by device id, against the small cloud of fake_cloud.h and the simulated device: the
// kit started with its client worker, its statistics and its trans port.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "client/cloud/fake_cloud.h"
#include "client/worker/directory.h"
#include "vyxtp/conn/conn_fixture.h"
#include "wire/message.h"

namespace vyx::test {

constexpr const char* kDeviceEid = "12134000001P";

uint16_t region_of(const std::string& eid);
void fill_dsidx(vyx_region_t& region, uint16_t code, const char* name, const char* host, uint16_t udp,
                uint16_t tcp);
// The statistics records in the file, with the line feeds that storing escaped taken back.
std::vector<Unpacked<Vyxpadk__Base__ConnStatistics>> records_in(ByteView stored);
std::string address_text(const Vyxp__Base__Address* address);

class CloudTest : public ConnTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // One region, the device's, whose dsidx is the cloud's.
    static void use_cloud(const FakeCloud& cloud, uint16_t code = region_of(kDeviceEid));
    static int connect_by_id(const char* eid = kDeviceEid, int flags = 0);

    // Steps the clock on, a second at a time, until the condition holds.
    [[nodiscard]] static bool with_time(const std::function<bool()>& condition, int seconds = 30);
    static bool eventually_briefly(const std::function<bool()>& condition);

    std::vector<Unpacked<Vyxpadk__Base__ConnStatistics>> written() const;

    TempDir dir;
    size_t udt_sockets_ = 0;
};

}  // namespace vyx::test
