#include "platform/posix/netlink_addresses.h"

#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vyx::platform {
namespace {

// The kernel numbers nothing itself; the one request on a socket of our own needs no other number.
constexpr uint32_t kSequence = 1;
// The kernel cuts a dump into datagrams of at most 32 KiB, whatever room the reader offers.
constexpr size_t kDatagramBytes = 32 * 1024;
// The kernel answers a dump at once; this only keeps a broken one from holding up the caller.
constexpr time_t kAnswerLimitS = 1;

// Messages and attributes both start on four-byte boundaries.
constexpr size_t aligned(size_t length) {
    return (length + 3) & ~size_t{3};
}

template <class Form>
std::optional<Form> read_at(std::span<const uint8_t> bytes, size_t offset) {
    if (offset > bytes.size() || bytes.size() - offset < sizeof(Form)) return std::nullopt;
    Form form;
    std::memcpy(&form, bytes.data() + offset, sizeof form);
    return form;
}

// An address still being checked cannot be bound, unless it is optimistic, which the kernel lets be used.
bool unbindable(uint32_t flags) {
    const bool tentative = (flags & IFA_F_TENTATIVE) && !(flags & IFA_F_OPTIMISTIC);
    return tentative || (flags & IFA_F_DADFAILED);
}

// One RTM_NEWADDR body: false if it is malformed.
bool read_address(std::span<const uint8_t> body, std::vector<InterfaceAddress>& found) {
    const auto message = read_at<ifaddrmsg>(body, 0);
    if (!message) return false;
    if (message->ifa_family != AF_INET6) return true;
    uint32_t flags = message->ifa_flags;  // the first eight; IFA_FLAGS holds them all
    std::optional<std::array<uint8_t, 16>> local, address;
    for (size_t at = aligned(sizeof(ifaddrmsg)); at < body.size();) {
        const auto attribute = read_at<rtattr>(body, at);
        if (!attribute || attribute->rta_len < sizeof(rtattr) || attribute->rta_len > body.size() - at)
            return false;
        const auto value = body.subspan(at + sizeof(rtattr), attribute->rta_len - sizeof(rtattr));
        if (attribute->rta_type == IFA_FLAGS) {
            if (value.size() != sizeof flags) return false;
            std::memcpy(&flags, value.data(), sizeof flags);
        } else if (attribute->rta_type == IFA_LOCAL || attribute->rta_type == IFA_ADDRESS) {
            std::array<uint8_t, 16> ip;
            if (value.size() != ip.size()) return false;
            std::ranges::copy(value, ip.begin());
            (attribute->rta_type == IFA_LOCAL ? local : address) = ip;
        }
        at += aligned(attribute->rta_len);
    }
    // With a peer, IFA_ADDRESS is the peer's and IFA_LOCAL our own.
    const auto own = local ? local : address;
    if (!own) return false;
    if (unbindable(flags)) found.push_back({.interface = message->ifa_index, .ip = *own});
    return true;
}

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return fd_; }

private:
    int fd_;
};

bool ask_for_addresses(int fd) {
    struct {
        nlmsghdr header;
        ifaddrmsg message;
    } request{};
    static_assert(sizeof request == NLMSG_LENGTH(sizeof(ifaddrmsg)));
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = RTM_GETADDR;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = kSequence;
    request.message.ifa_family = AF_INET6;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
        sent = ::sendto(fd, &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel),
                        sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(sizeof request);
}

}  // namespace

DumpStep read_address_dump(std::span<const uint8_t> datagram, uint32_t sequence,
                           std::vector<InterfaceAddress>& found) {
    while (!datagram.empty()) {
        const auto header = read_at<nlmsghdr>(datagram, 0);
        if (!header || header->nlmsg_len < sizeof(nlmsghdr) || header->nlmsg_len > datagram.size())
            return DumpStep::kFailed;
        const auto body = datagram.subspan(sizeof(nlmsghdr), header->nlmsg_len - sizeof(nlmsghdr));
        datagram = datagram.subspan(std::min(aligned(header->nlmsg_len), datagram.size()));
        if (header->nlmsg_seq != sequence) continue;
        // The addresses changed during the dump, which may then have missed some.
        if (header->nlmsg_flags & NLM_F_DUMP_INTR) return DumpStep::kFailed;
        if (header->nlmsg_type == NLMSG_DONE) return DumpStep::kDone;
        if (header->nlmsg_type == NLMSG_ERROR) return DumpStep::kFailed;
        if (header->nlmsg_type == RTM_NEWADDR && !read_address(body, found)) return DumpStep::kFailed;
    }
    return DumpStep::kMore;
}

std::optional<std::vector<InterfaceAddress>> unbindable_ipv6_addresses() {
    const Descriptor route(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (route.get() < 0) return std::nullopt;
    const timeval limit{.tv_sec = kAnswerLimitS, .tv_usec = 0};
    if (::setsockopt(route.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) return std::nullopt;
    if (!ask_for_addresses(route.get())) return std::nullopt;

    std::vector<uint8_t> buffer(kDatagramBytes);
    std::vector<InterfaceAddress> found;
    for (;;) {
        sockaddr_nl from{};
        iovec piece{.iov_base = buffer.data(), .iov_len = buffer.size()};
        msghdr message{};
        message.msg_name = &from;
        message.msg_namelen = sizeof from;
        message.msg_iov = &piece;
        message.msg_iovlen = 1;
        const ssize_t received = ::recvmsg(route.get(), &message, 0);
        if (received < 0 && errno == EINTR) continue;
        if (received <= 0 || (message.msg_flags & MSG_TRUNC)) return std::nullopt;
        // Only the kernel's word counts; another process may also write to our socket.
        if (message.msg_namelen != sizeof from || from.nl_family != AF_NETLINK || from.nl_pid != 0) continue;
        const std::span<const uint8_t> datagram(buffer.data(), static_cast<size_t>(received));
        switch (read_address_dump(datagram, kSequence, found)) {
            case DumpStep::kMore:
                break;
            case DumpStep::kDone:
                return found;
            case DumpStep::kFailed:
                return std::nullopt;
        }
    }
}

}  // namespace vyx::platform
