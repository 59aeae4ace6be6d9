// The gate, where devices of other processes join the cloud, and the device's end of its link.
//
// The link is a TCP connection that the device opens, so that it passes the device's NAT, and carries
// lines of words, each NAME=VALUE with the value's bytes other than letters, digits and ".:-_" as %XX:
//   device to gate  join eid= name= dev_type= dev_sub_type= channel_num= sub_stream_num= property= region=
//                        encrypt= protocol= port= token= [lan=HOST:PORT] [legs=1]
//                   leave
//   gate to device  dial host= port= key=        dial the relay's TCP port and present the link key
//                   send host= port= data=       send the datagram from the reliable-UDP port
//                   seen host= port=             where the cloud sees the reliable-UDP port
// After a join the gate asks the device, every half second until it comes, for a datagram to the gate's
// UDP port that carries the join's token: where it comes from is where the device's port is seen.
// `legs=1` says that the device sends what it is asked to, so that relays ask it to open their legs.
#include <charconv>
#include <random>
#include <stdexcept>

#include "kernel/clock.h"
#include "net/resolver.h"
#include "sim/cloud/packets.h"
#include "sim/cloud/server.h"

namespace vyx::sim {
namespace {

// A line longer than this is no line of the link.
constexpr size_t kMaxLine = 8192;
constexpr uint64_t kProbeAskMs = 500;
constexpr int kProbeAsks = 40;
constexpr int kConnectWaitMs = 5000;
constexpr size_t kTokenSize = 8;

using Words = std::map<std::string, std::string>;

bool plain(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == ':' || c == '-' || c == '_';
}

std::string escape(std::string_view value) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : value) {
        if (plain(c)) {
            out += c;
        } else {
            const auto byte = static_cast<uint8_t>(c);
            out += {'%', kDigits[byte >> 4], kDigits[byte & 15]};
        }
    }
    return out;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::optional<std::string> unescape(std::string_view value) {
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '%') {
            out += value[i];
            continue;
        }
        if (i + 2 >= value.size()) return std::nullopt;
        const int high = hex_digit(value[i + 1]);
        const int low = hex_digit(value[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

std::string hex_of(ByteView bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (const uint8_t byte : bytes) out += {kDigits[byte >> 4], kDigits[byte & 15]};
    return out;
}

std::optional<Bytes> bytes_of_hex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    Bytes out;
    for (size_t i = 0; i < text.size(); i += 2) {
        const int high = hex_digit(text[i]);
        const int low = hex_digit(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        out.push_back(static_cast<uint8_t>(high * 16 + low));
    }
    return out;
}

std::string line_of(const std::string& verb, const Words& words) {
    std::string line = verb;
    for (const auto& [name, value] : words) line += " " + name + "=" + escape(value);
    return line + "\n";
}

// The verb and the words of a line, or nothing when it is not one.
std::optional<std::pair<std::string, Words>> parse_line(std::string_view line) {
    std::pair<std::string, Words> parsed;
    size_t at = line.find(' ');
    parsed.first = std::string(line.substr(0, at));
    if (parsed.first.empty()) return std::nullopt;
    while (at != std::string_view::npos) {
        const size_t start = at + 1;
        at = line.find(' ', start);
        const std::string_view word = line.substr(start, at == std::string_view::npos ? at : at - start);
        const size_t equals = word.find('=');
        if (equals == std::string_view::npos || equals == 0) return std::nullopt;
        const auto value = unescape(word.substr(equals + 1));
        if (!value) return std::nullopt;
        parsed.second[std::string(word.substr(0, equals))] = *value;
    }
    return parsed;
}

template <class T>
std::optional<T> number_in(const Words& words, const std::string& name, T most) {
    const auto found = words.find(name);
    if (found == words.end()) return std::nullopt;
    uint64_t value = 0;
    const std::string& text = found->second;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ec != std::errc() || result.ptr != text.data() + text.size() ||
        value > static_cast<uint64_t>(most))
        return std::nullopt;
    return static_cast<T>(value);
}

std::string text_in(const Words& words, const std::string& name) {
    const auto found = words.find(name);
    return found == words.end() ? std::string() : found->second;
}

std::optional<vyx_sock_addr_t> address_in(const Words& words) {
    const auto port = number_in<uint16_t>(words, "port", 65535);
    vyx_sock_addr_t address;
    if (!port || vyx_resol_parse_ip(address, text_in(words, "host"), *port) != 0) return std::nullopt;
    return address;
}

Words address_words(const vyx_sock_addr_t& address) {
    return {{"host", host_of(address)}, {"port", std::to_string(address.port)}};
}

// The complete lines at the front of `in`, taken out of it; false once it holds a line too long.
bool take_lines(std::vector<uint8_t>& in, std::vector<std::string>& lines) {
    auto start = in.begin();
    for (auto end = std::find(start, in.end(), '\n'); end != in.end();
         end = std::find(start, in.end(), '\n')) {
        lines.emplace_back(start, end);
        start = end + 1;
    }
    in.erase(in.begin(), start);
    return in.size() <= kMaxLine;
}

// ---- The cloud's end ----

class Gate final : public Server {
public:
    Gate(Cloud::State& cloud, const RegionOptions& region, std::string host)
        : Server(cloud, ServerKind::kGate, region, 0, std::move(host), true) {}

private:
    // A device that has joined through a link.
    struct Joined {
        std::string eid;
        Bytes token;
        bool seen = false;
        int asks = 0;
        uint64_t asked_ms = 0;
    };

    bool on_stream(Connection& connection) override {
        std::vector<std::string> lines;
        const bool whole = take_lines(connection.in, lines);
        for (const std::string& line : lines) {
            if (!handle(connection, line)) return false;
        }
        return whole;
    }

    bool handle(Connection& connection, const std::string& line) {
        note(as_bytes(line), true, line);
        const auto parsed = parse_line(line);
        if (!parsed) return false;
        const auto& [verb, words] = *parsed;
        if (verb == "leave") {
            forget(connection);
            return true;
        }
        return verb == "join" && join(connection, words);
    }

    bool join(Connection& connection, const Words& words) {
        const auto region = number_in<uint16_t>(words, "region", 1023);
        const auto encrypt = number_in<int>(words, "encrypt", 255);
        const auto protocol = number_in<uint32_t>(words, "protocol", 3);
        const auto port = number_in<uint16_t>(words, "port", 65535);
        const auto token = bytes_of_hex(text_in(words, "token"));
        const std::string eid = text_in(words, "eid");
        if (!region || !encrypt || !protocol || !port || !token || token->size() != kTokenSize || eid.empty())
            return false;
        forget(connection);
        CloudDevice device{.region = *region, .encrypt_type = *encrypt, .conn_protocol = *protocol};
        DeviceInfo& info = device.info;
        info.eid = eid;
        info.name = text_in(words, "name");
        info.property = text_in(words, "property");
        info.dev_type = number_in<uint32_t>(words, "dev_type", UINT32_MAX).value_or(0);
        info.dev_sub_type = number_in<uint32_t>(words, "dev_sub_type", UINT32_MAX).value_or(0);
        info.channel_num = number_in<uint32_t>(words, "channel_num", UINT32_MAX).value_or(0);
        info.sub_stream_num = number_in<uint32_t>(words, "sub_stream_num", UINT32_MAX).value_or(0);
        // Until the device's datagram shows where its port is seen, the host that its link comes from.
        device.address = connection.peer;
        device.address.port = *port;
        const std::string lan = text_in(words, "lan");
        const size_t colon = lan.rfind(':');
        if (colon != std::string::npos) {
            Words lan_words{{"host", lan.substr(0, colon)}, {"port", lan.substr(colon + 1)}};
            if (const auto address = address_in(lan_words)) device.lan_search = *address;
        }
        Connection* const link = &connection;
        device.join_relay = [this, link](const vyx_sock_addr_t& mts, const Bytes& key) {
            Words dial = address_words(mts);
            dial["key"] = hex_of(key);
            post(link, line_of("dial", dial));
        };
        if (text_in(words, "legs") == "1") {
            device.send_from_port = [this, link](const vyx_sock_addr_t& to, const Bytes& datagram) {
                Words send = address_words(to);
                send["data"] = hex_of(datagram);
                post(link, line_of("send", send));
            };
        }
        joined_[link] = {.eid = eid, .token = *token};
        {
            const std::lock_guard guard(cloud_.lock);
            if (device.region == 0) device.region = cloud_.options.regions.front().code;
            cloud_.devices[eid] = {std::move(device), true};
        }
        ask_for_probe(*link, joined_[link]);
        return true;
    }

    // Any thread: the lines go out with the gate's next tick.
    void post(Connection* link, std::string line) {
        const std::lock_guard guard(outbox_lock_);
        outbox_[link].push_back(std::move(line));
    }

    void ask_for_probe(Connection& link, Joined& joined) {
        joined.asked_ms = vyx_get_tick_ms();
        ++joined.asks;
        Words send = address_words(udp_address());
        send["data"] = hex_of(raw_packet(kGateProbe, joined.token));
        post(&link, line_of("send", send));
    }

    void on_datagram(ByteView packet, const vyx_sock_addr_t& from) override {
        const auto token = packet_body(kGateProbe, packet);
        if (!token) return note(packet, false, "unknown packet");
        for (auto& [link, joined] : joined_) {
            if (joined.token.size() != token->size() ||
                !std::equal(token->begin(), token->end(), joined.token.begin()))
                continue;
            note(packet, false,
                 "probe eid=" + joined.eid + " from " + host_of(from) + ":" + std::to_string(from.port));
            joined.seen = true;
            {
                const std::lock_guard guard(cloud_.lock);
                const auto known = cloud_.devices.find(joined.eid);
                if (known != cloud_.devices.end()) known->second.device.address = from;
            }
            post(link, line_of("seen", address_words(from)));
            return;
        }
        note(packet, false, "probe of no device");
    }

    void forget(Connection& connection) {
        const auto found = joined_.find(&connection);
        if (found == joined_.end()) return;
        {
            const std::lock_guard guard(cloud_.lock);
            cloud_.devices.erase(found->second.eid);
        }
        joined_.erase(found);
    }

    void on_closed(Connection& connection) override {
        forget(connection);
        const std::lock_guard guard(outbox_lock_);
        outbox_.erase(&connection);
    }

    void tick() override {
        const uint64_t now = vyx_get_tick_ms();
        for (auto& [link, joined] : joined_) {
            if (!joined.seen && joined.asks < kProbeAsks && now - joined.asked_ms >= kProbeAskMs)
                ask_for_probe(*link, joined);
        }
        std::map<Connection*, std::vector<std::string>> outbox;
        {
            const std::lock_guard guard(outbox_lock_);
            outbox.swap(outbox_);
        }
        for (auto& [link, lines] : outbox) {
            // Only to a link that is still open: a closed one took its entry away before it went. (A lambda
            // takes a copy, which clang 14 needs: it cannot capture a structured binding.)
            const bool open = std::ranges::any_of(
                connections_, [target = link](const auto& held) { return held.get() == target; });
            if (!open) continue;
            for (const std::string& line : lines) {
                if (!send_all(link->socket.get(), as_bytes(line))) {
                    close(*link);
                    break;
                }
            }
        }
    }

    std::map<Connection*, Joined> joined_;
    std::mutex outbox_lock_;
    std::map<Connection*, std::vector<std::string>> outbox_;
};

// ---- The device's end ----

class Link final : public GateLink {
public:
    explicit Link(const vyx_sock_addr_t& gate) {
        if (vyx_net_init() != 0) throw std::runtime_error("the network layer does not start");
        socket_ = vyx_socket_open_sys(gate.family, SocketType::kStream);
        const std::string where = host_of(gate) + ":" + std::to_string(gate.port);
        if (!socket_ ||
            (vyx_socket_connect_async(socket_.get(), gate) != 0 &&
             vyx_socket_has_error(socket_.get()) != 0) ||
            vyx_socket_wait_connect(socket_.get(), kConnectWaitMs) != 1) {
            throw std::runtime_error("cannot reach the cloud's gate at " + where);
        }
        vyx_socket_set_nodelay(socket_.get());
        loop_.watch(socket_.get(), [this] { receive(); });
        loop_.start();
    }

    ~Link() override { loop_.stop(); }

    void add_device(CloudDevice device) override {
        std::random_device random;
        Bytes token(kTokenSize);
        for (uint8_t& byte : token) byte = static_cast<uint8_t>(random());
        const DeviceInfo& info = device.info;
        Words join{{"eid", info.eid},
                   {"name", info.name},
                   {"property", info.property},
                   {"dev_type", std::to_string(info.dev_type)},
                   {"dev_sub_type", std::to_string(info.dev_sub_type)},
                   {"channel_num", std::to_string(info.channel_num)},
                   {"sub_stream_num", std::to_string(info.sub_stream_num)},
                   {"region", std::to_string(device.region)},
                   {"encrypt", std::to_string(device.encrypt_type)},
                   {"protocol", std::to_string(device.conn_protocol)},
                   {"port", std::to_string(device.address.port)},
                   {"token", hex_of(token)}};
        // A loopback address is of use to nobody in another process.
        if (device.lan_search.family != AddressFamily::kNone && !is_loopback(device.lan_search))
            join["lan"] = host_of(device.lan_search) + ":" + std::to_string(device.lan_search.port);
        if (device.send_from_port) join["legs"] = "1";
        loop_.locked([&] {
            device_ = std::move(device);
            send(line_of("join", join));
        });
    }

    void remove_device(const std::string&) override {
        loop_.locked([&] {
            device_ = {};
            send("leave\n");
        });
    }

private:
    static bool is_loopback(const vyx_sock_addr_t& address) {
        return address.family == AddressFamily::kIpv4 && address.ip[0] == 127;
    }

    void send(const std::string& line) {
        if (socket_ && !send_all(socket_.get(), as_bytes(line))) drop();
    }

    void drop() {
        loop_.forget(socket_.get());
        socket_.reset();
    }

    void receive() {
        uint8_t chunk[4096];
        const int received = vyx_socket_recv(socket_.get(), chunk, 0);
        if (received <= 0) {
            bool readable = false;
            vyx_socket_poll(socket_.get(), &readable, nullptr, 0);
            if (received < 0 || readable) drop();
            return;
        }
        in_.insert(in_.end(), chunk, chunk + received);
        std::vector<std::string> lines;
        const bool whole = take_lines(in_, lines);
        for (const std::string& line : lines) handle(line);
        if (!whole) drop();
    }

    void handle(const std::string& line) {
        const auto parsed = parse_line(line);
        if (!parsed) return;
        const auto& [verb, words] = *parsed;
        const auto address = address_in(words);
        if (!address) return;
        if (verb == "dial") {
            const auto key = bytes_of_hex(text_in(words, "key"));
            if (key && device_.join_relay) device_.join_relay(*address, *key);
        } else if (verb == "send") {
            const auto data = bytes_of_hex(text_in(words, "data"));
            if (data && device_.send_from_port) device_.send_from_port(*address, *data);
        } else if (verb == "seen") {
            if (device_.seen_at) device_.seen_at(*address);
        }
    }

    vyx_socket_ptr socket_;
    std::vector<uint8_t> in_;
    CloudDevice device_;
    Loop loop_;  // last: its thread ends before the rest goes
};

}  // namespace

std::unique_ptr<Server> make_gate(Cloud::State& cloud, const RegionOptions& region, std::string host) {
    return std::make_unique<Gate>(cloud, region, std::move(host));
}

std::unique_ptr<GateLink> make_gate_link(const vyx_sock_addr_t& gate) {
    return std::make_unique<Link>(gate);
}

}  // namespace vyx::sim
