// Reliable-UDP datagrams from the peer, as the port's channel reads them off a real loopback socket,
// into a listening, a connecting or a connected engine, which each gets them as its receive queue hands
// them on. The input's first byte picks the engine (its value modulo 3) and whether this side offers
// BBR (bit 2); then come datagrams, each as [clock step in ms][BE16 length][bytes]. The clocks move on
// by each step before its datagram, so that the engine's timers run too. An engine that is connected
// has eight packets of data of its own to send, for the peer's ACKs and NAKs to be about.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "kernel/clock.h"
#include "udt/channel.h"
#include "udt/core_access.h"
#include "udt/hooks.h"
#include "udt/ip_address.h"

namespace VYX_UDT {
namespace {

constexpr int32_t kOwnIsn = 1000;

std::atomic<uint64_t> g_now_us = 0;

uint64_t fuzz_clock() {
    return g_now_us;
}

int32_t fixed_isn() {
    return kOwnIsn;
}

// The channel the engines read from, and the peer's socket at the address that the engines take for
// their peer's.
struct Wire {
    Wire() {
        const vyx::vyx_sock_addr_t local{.family = vyx::AddressFamily::kIpv4, .ip = {127, 0, 0, 1}};
        channel.open(&local);
        if (!channel.getSockAddr(port)) std::abort();
        peer = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_port = htons(CUDTTestAccess::peer().port);
        from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (peer < 0 || ::bind(peer, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) std::abort();
    }

    // False when the channel makes nothing of it.
    bool carry(const uint8_t* data, size_t size, CPacket& packet, vyx::vyx_sock_addr_t& from) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port.port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::sendto(peer, data, size, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) !=
            static_cast<ssize_t>(size))
            return false;
        return channel.recvfrom(from, packet) >= 0;
    }

    CChannel channel;
    vyx::vyx_sock_addr_t port;
    int peer = -1;
};

Wire& wire() {
    static Wire* const instance = new Wire;
    return *instance;
}

enum class Mode { kListening, kConnecting, kConnected };

// What the receive queue does with a datagram for this port, with this engine its only socket.
void dispatch(Mode mode, CUDTTestAccess& t, const vyx::vyx_sock_addr_t& from, CUnit& unit) {
    CUDT& u = t.u;
    CPacket& packet = unit.m_Packet;
    const int32_t id = packet.m_iID;
    const bool from_peer = CIPAddress::ipcmp(from, CUDTTestAccess::peer(), vyx::AddressFamily::kIpv4);
    if (mode == Mode::kListening) {
        if (id == 0) u.processListenHandshake(from, packet);
        return;
    }
    if (id < 0 || !from_peer) return;
    if (u.isConnected()) {
        if (id != u.getSocketID() || u.isBroken() || u.isClosing()) return;
        if (packet.getFlag() == 0) {
            u.processData(&unit);
        } else {
            u.processCtrl(packet);
        }
        u.checkTimers();
    } else if (u.isConnecting() && (id == 0 || id == u.getSocketID())) {
        u.processConnectResponse(packet);
    }
}

// What the application and the send thread do between datagrams: read what can be read, and send
// what is due.
void serve(CUDTTestAccess& t) {
    CUDT& u = t.u;
    if (!u.isConnected() || u.isBroken()) return;
    std::vector<uint8_t> room(65536);
    while (u.hasReadableData() && u.recv(room.data(), static_cast<int>(room.size())) > 0) {
    }
    CPacket p;
    t.pack(p);
}

void run(Mode mode, bool bbr, const uint8_t* data, size_t size) {
    std::optional<CUDTTestAccess> engine;
    if (mode == Mode::kConnected) {
        engine.emplace(bbr, kOwnIsn);
        const bool off = false;
        engine->u.setOpt(UDT_RCVSYN, &off, sizeof off);
        engine->u.setOpt(UDT_SNDSYN, &off, sizeof off);
        engine->sendData(8);
    } else {
        engine.emplace(bbr, CUDTTestAccess::Opened{});
        if (mode == Mode::kConnecting) {
            engine->connect();
            const bool off = false;
            engine->u.setOpt(UDT_SNDSYN, &off, sizeof off);
        }
    }
    CUDTTestAccess& t = *engine;
    bool queued = mode == Mode::kConnected;
    Wire& w = wire();
    while (size >= 3) {
        const unsigned step = data[0];
        const size_t length = std::min<size_t>(static_cast<size_t>(data[1]) << 8 | data[2], size - 3);
        const uint8_t* datagram = data + 3;
        data += 3 + length;
        size -= 3 + length;
        g_now_us += step * 1000ull;
        vyx::vyx_clock_shift(step);
        // A full unit queue drops what comes, as the receive queue does.
        CUnit* unit = t.units.getNextAvailUnit();
        if (!unit || length == 0) continue;
        unit->m_Packet.setLength(static_cast<int>(t.units.getPayloadSize()));
        vyx::vyx_sock_addr_t from;
        if (w.carry(datagram, length, unit->m_Packet, from)) dispatch(mode, t, from, *unit);
        if (!queued && t.u.isConnected()) {
            // A connection just made has the same data to send as the others.
            const std::vector<uint8_t> block(8 * 1456, 1);
            t.u.send(block.data(), static_cast<int>(block.size()), nullptr);
            queued = true;
        }
        serve(t);
        t.sent.clear();
    }
}

}  // namespace
}  // namespace VYX_UDT

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace VYX_UDT;
    if (size == 0) return 0;
    udt_clock_hook = fuzz_clock;
    udt_isn_hook = fixed_isn;
    g_now_us = 1'000'000;
    const Mode mode = static_cast<Mode>(data[0] % 3);
    try {
        run(mode, (data[0] & 4) != 0, data + 1, size - 1);
    } catch (const CUDTException&) {
        // What the engine throws goes to the application, which the engine has survived.
    }
    return 0;
}
