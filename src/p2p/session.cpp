#include "p2p/session.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <span>

#include "p2p/log.h"
#include "platform/address.h"

namespace vyx {
namespace {

bool same_address(const vyx_sock_addr_t& a, const vyx_sock_addr_t& b) {
    if (a.family != b.family || a.port != b.port) return false;
    const size_t size = a.family == AddressFamily::kIpv4 ? 4 : 16;
    return std::equal(a.ip.begin(), a.ip.begin() + size, b.ip.begin());
}

void rearm(p2p_cand_t& cand, SocketHandle socket) {
    cand.requests_sent = 0;
    cand.next_send_ms = 0;
    cand.socket = socket;
    cand.state = P2pCandState::kChecking;
}

// The host text that log lines show; false for a family we cannot send to.
bool host_text(const vyx_sock_addr_t& address, char (&out)[kP2pHostTextSize]) {
    if (address.family == AddressFamily::kIpv6) {
        std::snprintf(out, sizeof out, "ipv6");
        return true;
    }
    if (address.family != AddressFamily::kIpv4) return false;
    std::snprintf(out, sizeof out, "%s", platform::host_text(address).c_str());
    return true;
}

}  // namespace

P2pEidText p2p_sess_t::eid_text() const {
    P2pEidText copy{};
    std::copy_n(eid.begin(), eid_length, copy.text);
    return copy;
}

void p2p_sess_t::arm(uint32_t number_, std::string_view eid_, int user_value_, uint8_t role_) {
    number = number_;
    eid = p2p_eid(eid_);
    eid_length = static_cast<int32_t>(std::min(eid_.size(), kP2pEidSize));
    cand_count = 0;
    user_value = user_value_;
    state = P2pSessState::kChecking;
    reported = 0;
    role = role_;
}

p2p_cand_t* p2p_sess_t::find(const vyx_sock_addr_t& address) {
    const auto used = std::span(cands).first(cand_count);
    const auto found = std::find_if(used.begin(), used.end(),
                                    [&](const p2p_cand_t& c) { return same_address(c.address, address); });
    return found == used.end() ? nullptr : &*found;
}

p2p_cand_t* p2p_sess_t::add_candidate(const vyx_sock_addr_t& address, P2pCandType type, SocketHandle socket,
                                      uint64_t now) {
    if (p2p_cand_t* known = find(address)) {
        if (known->state == P2pCandState::kFailed ||
            (known->state == P2pCandState::kSucceeded && now - known->last_send_ms > kP2pRecheckAfterMs)) {
            rearm(*known, socket);
        }
        return known;
    }
    const bool room = cand_count < kP2pMaxCandidates;
    const auto slot =
        room ? cands.begin() + cand_count
             : std::find_if(cands.begin(), cands.end(), [](const p2p_cand_t& c) { return c.finished(); });
    if (slot == cands.end()) {
        P2P_LOG("[P2P v%s][SESSION %d:%s] Faild to add new candidate: too many candidates, already (%d)",
                static_cast<int>(number), eid_text().text, cand_count);
        return nullptr;
    }
    p2p_cand_t filled{};
    if (!host_text(address, filled.host)) {
        P2P_LOG(
            "[P2P v%s][SESSION %d:%s] Faild to add new candidate: convert ip address to string failed, "
            "ret=%d",
            static_cast<int>(number), eid_text().text, 3);
        return nullptr;
    }
    filled.type = type;
    filled.address = address;
    filled.port = address.port;
    rearm(filled, socket);
    *slot = filled;
    if (room) ++cand_count;
    return &*slot;
}

void p2p_sess_t::send_to(SocketHandle socket, const p2p_cand_t& cand, ByteView datagram, P2pIo& io) const {
    const auto eid_printed = eid_text();
    P2P_LOG("[P2P v%s][SESSION %d:%s] Start to send p2p request to %s:%u", static_cast<int>(number),
            eid_printed.text, cand.host, cand.port);
    const int sent = io.send(socket, datagram, cand.address);
    P2P_LOG("[P2P v%s][SESSION %d:%s] Send %d bytes to %s:%u", static_cast<int>(number), eid_printed.text,
            sent, cand.host, cand.port);
}

void p2p_sess_t::send_request(p2p_cand_t& cand, uint64_t now, P2pIo& io) {
    send_to(cand.socket, cand, p2p_write_request(number, eid, role), io);
    cand.last_send_ms = now;
    cand.next_send_ms = now + (kP2pFirstPauseMs << cand.requests_sent);
    ++cand.requests_sent;
}

P2pReport p2p_sess_t::report(P2pResult result, const p2p_cand_t* cand) const {
    P2pReport out{result, number, eid, eid_length, std::nullopt, kNoHandle, user_value};
    if (cand) {
        out.address = cand->address;
        out.socket = cand->socket;
    }
    return out;
}

std::optional<P2pReport> p2p_sess_t::check_result(const p2p_cand_t& cand) {
    if (cand.state != P2pCandState::kSucceeded) {
        P2P_LOG("[P2P v%s][SESSION %d:%s] Check %s:%d failed", static_cast<int>(number), eid_text().text,
                cand.host, cand.port);
        return std::nullopt;
    }
    P2P_LOG("[P2P v%s][SESSION %d:%s] Check %s:%d succeeded", static_cast<int>(number), eid_text().text,
            cand.host, cand.port);
    if (reported) return std::nullopt;
    reported = 1;
    return report(P2pResult::kSucceeded, &cand);
}

std::optional<P2pReport> p2p_sess_t::all_done() {
    P2P_LOG("[P2P v%s][SESSION %d:%s] All Check is completed", static_cast<int>(number), eid_text().text);
    state = P2pSessState::kIdle;
    // The round ends with this one report, so that an answer that turns up late cannot follow it with a
    // success for an attempt its user has already given up on.
    if (reported) return std::nullopt;
    reported = 1;
    return report(P2pResult::kAllDone, nullptr);
}

std::optional<P2pReport> p2p_sess_t::tick(uint64_t now, P2pIo& io) {
    if (state != P2pSessState::kChecking) return std::nullopt;
    int finished = 0;
    for (p2p_cand_t& cand : std::span(cands).first(cand_count)) {
        // Once a path is found the others are given up.
        if (reported && cand.state != P2pCandState::kSucceeded) cand.state = P2pCandState::kFailed;
        if (cand.state == P2pCandState::kChecking) {
            if (cand.requests_sent == 0) cand.next_send_ms = 0;
            if (now >= cand.next_send_ms) {
                if (cand.requests_sent < kP2pMaxRequests) {
                    send_request(cand, now, io);
                } else {
                    cand.state = P2pCandState::kFailed;
                    check_result(cand);
                }
            }
        }
        if (cand.finished()) ++finished;
    }
    if (cand_count > 0 && finished == cand_count) return all_done();
    return std::nullopt;
}

bool p2p_sess_t::drop_socket(SocketHandle socket) {
    bool dropped = false;
    for (p2p_cand_t& cand : std::span(cands).first(cand_count)) {
        if (cand.socket != socket || cand.state != P2pCandState::kChecking) continue;
        cand.state = P2pCandState::kFailed;
        dropped = true;
    }
    return dropped;
}

std::optional<P2pReport> p2p_sess_t::receive(const P2pMessage& message, ByteView datagram,
                                             SocketHandle socket, const vyx_sock_addr_t& from, uint64_t now,
                                             P2pIo& io) {
    if (message.type == P2pType::kRequest) {
        const bool from_other_end = (role == kP2pRoleClient && message.role != kP2pRoleClient) ||
                                    (role == kP2pRoleDevice && message.role != kP2pRoleDevice);
        if (!from_other_end) return std::nullopt;
        const p2p_cand_t* learned = add_candidate(from, P2pCandType::kLearned, socket, now);
        if (!learned) return std::nullopt;
        P2P_LOG("[P2P v%s][SESSION %d:%s] Received p2p request from addreess %s:%u", static_cast<int>(number),
                eid_text().text, learned->host, learned->port);
        std::array<uint8_t, kP2pMaxResponseSize> response;
        const auto echoed = datagram.first(std::min(datagram.size(), response.size()));
        std::copy(echoed.begin(), echoed.end(), response.begin());
        write_big_endian(ByteSpan(response).subspan(kP2pTypeOffset, 2),
                         static_cast<uint16_t>(P2pType::kResponse));
        // From the socket the request came in on, whichever the candidate was first known by.
        send_to(socket, *learned, ByteView(response).first(echoed.size()), io);
        return std::nullopt;
    }
    // A response carries the role of whoever asked, which must be ours.
    const bool to_our_request = (role == kP2pRoleClient && message.role != kP2pRoleDevice) ||
                                (role == kP2pRoleDevice && message.role != kP2pRoleClient);
    if (!to_our_request) return std::nullopt;
    p2p_cand_t* cand = find(from);
    if (!cand) return std::nullopt;
    cand->state = P2pCandState::kSucceeded;
    return check_result(*cand);
}

void p2p_sess_free(p2p_sess_t* sess) {
    if (!sess) return;
    sess->~p2p_sess_t();
    std::free(sess);
}

p2p_sess_ptr p2p_sess_create(uint32_t number, std::string_view eid, P2pSessState state, int user_value,
                             uint8_t role) {
    void* memory = std::calloc(1, sizeof(p2p_sess_t));
    if (!memory) {
        const auto printed_eid = p2p_eid(eid);
        char text[kP2pEidSize + 1] = {};
        std::copy_n(printed_eid.begin(), std::min(eid.size(), kP2pEidSize), text);
        P2P_LOG("[P2P v%s][p2p_sess_create] Failed to allocate memory to create SESSION %d:%s",
                static_cast<int>(number), text);
        return nullptr;
    }
    p2p_sess_ptr sess(new (memory) p2p_sess_t{});
    sess->arm(number, eid, user_value, role);
    sess->state = state;
    return sess;
}

}  // namespace vyx
