// The connect of the UPnP client library's HTTP requests (a gateway's description and its SOAP
// commands), put in place of the library's own at link time (--wrap=connecthostport). The library's
// waits on a connect that has not finished at once with select, whose sets hold no descriptor from
// FD_SETSIZE on: in a host that holds that many, a gateway slow to accept made the C library end the
// whole process. This one waits with poll, and otherwise does as the library's: each address of the
// host in turn, three seconds for each connect, and the same three seconds as the socket's send and
// receive time-outs, which the library's reads and writes rely on. It writes nothing to standard error.
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr int kConnectTimeoutS = 3;

// "[fe80::1%252]" is the IPv6 literal fe80::1%2, its "%" written as "%25" in the URL.
std::string host_of(const char* host) {
    const std::string text = host;
    if (text.empty() || text[0] != '[') return text;
    std::string literal;
    for (size_t i = 1; i < text.size() && text[i] != ']'; ++i) {
        literal += text[i];
        if (text.compare(i, 3, "%25") == 0) i += 2;
    }
    return literal;
}

bool wait_connected(int socket) {
    pollfd connecting{socket, POLLOUT, 0};
    int ready;
    do {
        ready = poll(&connecting, 1, kConnectTimeoutS * 1000);
    } while (ready < 0 && errno == EINTR);
    int error = 0;
    socklen_t length = sizeof error;
    return ready == 1 && getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

int connect_one(const addrinfo& address, unsigned int scope_id) {
    const int socket = ::socket(address.ai_family, address.ai_socktype, address.ai_protocol);
    if (socket < 0) return -1;
    if (address.ai_family == AF_INET6 && scope_id > 0) {
        reinterpret_cast<sockaddr_in6*>(address.ai_addr)->sin6_scope_id = scope_id;
    }
    const timeval limit{kConnectTimeoutS, 0};
    setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (connect(socket, address.ai_addr, address.ai_addrlen) == 0 ||
        ((errno == EINPROGRESS || errno == EINTR) && wait_connected(socket))) {
        return socket;
    }
    close(socket);
    return -1;
}

}  // namespace

extern "C" int __wrap_connecthostport(const char* host, unsigned short port, unsigned int scope_id) {
    if (!host) return -1;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = AF_UNSPEC;
    char service[8];
    std::snprintf(service, sizeof service, "%hu", port);
    addrinfo* found = nullptr;
    try {
        if (getaddrinfo(host_of(host).c_str(), service, &hints, &found) != 0) return -1;
    } catch (...) {  // out of memory for the host's text: no exception may enter the C library
        return -1;
    }
    int socket = -1;
    for (const addrinfo* address = found; address && socket < 0; address = address->ai_next) {
        socket = connect_one(*address, scope_id);
    }
    freeaddrinfo(found);
    return socket;
}
