// vyxsim: the simulated camera as a program, on a loopback port, until it is interrupted; or the
// simulated cloud alone, on a network of its own; or the camera alone, joining such a cloud.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "eid/eid.h"
#include "net/resolver.h"
#include "sim/camera.h"
#include "sim/cloud/cloud.h"

namespace {

constexpr const char* kUsage =
    "Usage: vyxsim [--port N] [--user NAME] [--password WORD] [--encrypt on|off] [--unpaced]\n"
    "              [--cloud] [--eid ID] [--region CODE] [--protocol udp|tcp|both] [--no-lan]\n"
    "              [--relay-limit MS] [--offer IPV4:PORT]... [--mapped IPV4:PORT]...\n"
    "              [--no-own-offer] [--lan-port N] [--video clip|checked|bulk] [--drop-every MS]\n"
    "       vyxsim --cloud-on NETWORK [--no-lan] [--relay-limit MS]\n"
    "       vyxsim --join HOST:PORT [--host ADDRESS] [--upnp] [camera options as above]\n"
    "Serves a simulated camera on 127.0.0.1 until interrupted. Port 0, the default, takes a free one; the\n"
    "line \"listening on 127.0.0.1:PORT\" then tells which. The default login is admin, secret, encrypted.\n"
    "With --cloud it also runs a small cloud of two regions, 65 and 66, on 127.0.10.x and 127.0.11.x, which\n"
    "the camera joins (in its id's region, or --region for an id without one); the line \"cloud kvr "
    "HOST,HOST\n"
    "port PORT eid ID\" tells a client where to look. --protocol is what the camera offers to relays, "
    "--no-lan\n"
    "keeps its LAN address out of the cloud's answers, and --relay-limit ends each relayed connection after\n"
    "that long. A client that the camera meets at a relay over UDP may move onto a direct path: --offer\n"
    "adds an address to where the camera says it may be reached, --mapped a port that a gateway maps for\n"
    "it (PORT 0: the camera's own), --no-own-offer leaves out its own address; each step is told in a line\n"
    "\"direct path: ...\".\n"
    "--lan-port answers the LAN search, and the set and get of the directory servers, on port N of every\n"
    "address (0: a free one, told in a last line \"lan port N\"). --drop-every drops one of the camera's "
    "sessions\n"
    "at random about every MS milliseconds, as a failing network would.\n"
    "--video checked sends live video of 25 frames a second whose every byte can be checked, a key frame of\n"
    "100 kB every 50 and 18 kB otherwise, each stamped with the time it was sent (sim/checked_video.h);\n"
    "--video bulk sends such frames of 32,000 bytes each, as fast as the connection takes them.\n"
    "With --cloud-on, only the cloud runs, on the addresses NETWORK.9.x, NETWORK.10.x and NETWORK.11.x (for\n"
    "a NETWORK such as 11.0; the host must have them), with a gate where cameras of other processes join;\n"
    "the line \"cloud kvr HOST,HOST port PORT gate HOST:PORT\" tells where. With --join, the camera joins "
    "the\n"
    "cloud whose gate is at HOST:PORT over the network, listening on ADDRESS (127.0.0.1 by default): it\n"
    "offers where the cloud sees its port (\"seen at HOST:PORT\"), and with --upnp also the port that it "
    "maps\n"
    "on the LAN's gateway (\"mapped HOST:PORT\").\n";

[[noreturn]] void refuse(const char* why) {
    std::fprintf(stderr, "vyxsim: %s\n%s", why, kUsage);
    std::exit(2);
}

unsigned long number(const std::string& value, unsigned long most, const char* why) {
    char* end = nullptr;
    const unsigned long number = std::strtoul(value.c_str(), &end, 10);
    if (value.empty() || *end != '\0' || number > most) refuse(why);
    return number;
}

struct Options {
    vyx::sim::CameraOptions camera;
    bool cloud = false;
    std::string cloud_network;                 // the cloud alone
    std::optional<vyx::vyx_sock_addr_t> gate;  // the camera alone, joining the cloud there
    bool lan = true;
    std::optional<uint16_t> lan_port;  // none: no LAN answers
    uint64_t relay_limit_ms = 0;
    vyx::sim::JoinOptions join;
};

// A dotted pair such as 11.0, each number up to 255.
bool is_network(const std::string& text) {
    const auto address = vyx::platform::parse_address((text + ".1.1").c_str());
    return address && address->family == vyx::AddressFamily::kIpv4 &&
           std::count(text.begin(), text.end(), '.') == 1;
}

vyx::vyx_sock_addr_t host_and_port(const std::string& text) {
    const size_t colon = text.rfind(':');
    vyx::vyx_sock_addr_t address;
    if (colon == std::string::npos || vyx::vyx_net_init() != 0 ||
        vyx::vyx_resol_parse_ip(
            address, text.substr(0, colon),
            static_cast<uint16_t>(number(text.substr(colon + 1), 65535, "--join takes HOST:PORT"))) != 0) {
        refuse("--join takes a numeric HOST:PORT");
    }
    return address;
}

Options parse(int argc, char** argv) {
    Options all;
    vyx::sim::CameraOptions& options = all.camera;
    options.device.encrypt_type = vyx::kEncryptRsaAes;
    // A program of its own, which alone may run the process's traversal connector as the device.
    options.device.direct_path.enabled = true;
    options.device.direct_path.report = [](const std::string& line) {
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    };
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--upnp") {
            all.join.upnp = true;
            continue;
        }
        if (word == "--no-own-offer") {
            options.device.direct_path.offer_listener = false;
            continue;
        }
        if (word == "--unpaced" || word == "--cloud" || word == "--no-lan") {
            options.paced = options.paced && word != "--unpaced";
            all.cloud = all.cloud || word == "--cloud";
            all.lan = all.lan && word != "--no-lan";
            continue;
        }
        if (word != "--port" && word != "--user" && word != "--password" && word != "--encrypt" &&
            word != "--eid" && word != "--region" && word != "--protocol" && word != "--relay-limit" &&
            word != "--offer" && word != "--mapped" && word != "--cloud-on" && word != "--join" &&
            word != "--host" && word != "--lan-port" && word != "--video" && word != "--drop-every") {
            refuse(("unknown argument " + word).c_str());
        }
        if (i + 1 == argc) refuse(("no value after " + word).c_str());
        const std::string value = argv[++i];
        if (word == "--port") {
            options.device.port =
                static_cast<uint16_t>(number(value, 65535, "the port is a number up to 65535"));
        } else if (word == "--eid") {
            if (vyx::eid_verify(value) != vyx::EidCode::valid) refuse("--eid takes a valid device id");
            options.device.info.eid = value;
        } else if (word == "--region") {
            all.join.region = static_cast<uint16_t>(number(value, 1023, "the region is 65 or 66"));
            if (all.join.region != 65 && all.join.region != 66) refuse("the region is 65 or 66");
        } else if (word == "--protocol") {
            if (value != "udp" && value != "tcp" && value != "both")
                refuse("--protocol takes udp, tcp or both");
            all.join.conn_protocol = value == "udp"   ? vyx::sim::kProtocolUdp
                                     : value == "tcp" ? vyx::sim::kProtocolTcp
                                                      : vyx::sim::kProtocolTcpUdp;
        } else if (word == "--relay-limit") {
            all.relay_limit_ms = number(value, 86'400'000, "the relay limit is a number of milliseconds");
        } else if (word == "--cloud-on") {
            if (!is_network(value))
                refuse("--cloud-on takes the first two numbers of an address, such as 11.0");
            all.cloud_network = value;
        } else if (word == "--join") {
            all.gate = host_and_port(value);
        } else if (word == "--lan-port") {
            all.lan_port =
                static_cast<uint16_t>(number(value, 65535, "the LAN port is a number up to 65535"));
        } else if (word == "--video") {
            if (value != "clip" && value != "checked" && value != "bulk")
                refuse("--video takes clip, checked or bulk");
            options.checked = value == "clip"      ? std::nullopt
                              : value == "checked" ? std::optional(vyx::sim::CheckedProfile::kVideo)
                                                   : std::optional(vyx::sim::CheckedProfile::kBulk);
        } else if (word == "--drop-every") {
            options.device.drop_every_ms = number(value, 86'400'000, "--drop-every takes milliseconds");
            if (options.device.drop_every_ms == 0) refuse("--drop-every takes milliseconds from 1");
        } else if (word == "--host") {
            if (!vyx::platform::parse_address(value.c_str())) refuse("--host takes a numeric address");
            options.device.host = value;
        } else if (word == "--offer" || word == "--mapped") {
            const auto address = vyx::sim::parse_endpoint(value);
            if (!address) refuse("--offer and --mapped take IPV4:PORT");
            (word == "--offer" ? options.device.direct_path.public_addresses
                               : options.device.direct_path.mapped_addresses)
                .push_back(*address);
        } else if (word == "--user") {
            options.device.user = value;
        } else if (word == "--password") {
            options.device.password = value;
        } else {
            if (value != "on" && value != "off") refuse("--encrypt takes on or off");
            options.device.encrypt_type = value == "on" ? vyx::kEncryptRsaAes : vyx::kEncryptNone;
        }
    }
    const bool cloud_on = !all.cloud_network.empty();
    if (int(all.cloud) + int(cloud_on) + int(all.gate.has_value()) > 1)
        refuse("--cloud, --cloud-on and --join go one at a time");
    if (!all.cloud && !cloud_on && (!all.lan || all.relay_limit_ms)) refuse("those options need a cloud");
    if (!all.cloud && !all.gate && all.join.region) refuse("--region needs --cloud or --join");
    if (!all.gate && all.join.upnp) refuse("--upnp needs --join");
    all.join.report = [](const std::string& line) {
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    };
    return all;
}

}  // namespace

int main(int argc, char** argv) {
    const Options all = parse(argc, argv);
    const vyx::sim::CameraOptions& options = all.camera;
    // Blocked before any thread starts, so that only sigwait below receives them.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    try {
        if (!all.cloud_network.empty()) {
            vyx::sim::Cloud cloud({.network = all.cloud_network, .gate = true});
            cloud.offer_lan(all.lan);
            cloud.limit_relay(all.relay_limit_ms);
            const auto hosts = cloud.kvr_hosts();
            const vyx::vyx_sock_addr_t gate = *cloud.gate();
            std::printf("cloud kvr %s,%s port %u gate %s:%u\n", hosts[0].c_str(), hosts[1].c_str(),
                        cloud.kvr_port(), vyx::platform::host_text(gate).c_str(), gate.port);
            std::fflush(stdout);
            int signal = 0;
            sigwait(&stops, &signal);
            return 0;
        }
        // The cloud first, as the camera that joins it must go before it.
        std::unique_ptr<vyx::sim::Cloud> cloud;
        if (all.cloud) cloud = std::make_unique<vyx::sim::Cloud>();
        if (all.gate) cloud = std::make_unique<vyx::sim::Cloud>(*all.gate);
        vyx::sim::Camera camera(options);
        const uint16_t lan_port = all.lan_port ? camera.answer_lan(*all.lan_port).port() : 0;
        std::printf("listening on %s:%u, user %s, encryption %s\n",
                    vyx::platform::host_text(camera.address()).c_str(), camera.address().port,
                    options.device.user.c_str(), options.device.encrypt_type ? "on" : "off");
        if (all.gate) {
            camera.join(*cloud, all.join);
            std::printf("joined the cloud at %s:%u, eid %s\n", vyx::platform::host_text(*all.gate).c_str(),
                        all.gate->port, options.device.info.eid.c_str());
        } else if (cloud) {
            cloud->offer_lan(all.lan);
            cloud->limit_relay(all.relay_limit_ms);
            camera.join(*cloud, all.join);
            const auto hosts = cloud->kvr_hosts();
            std::printf("cloud kvr %s,%s port %u eid %s\n", hosts[0].c_str(), hosts[1].c_str(),
                        cloud->kvr_port(), options.device.info.eid.c_str());
        }
        // Last, after the lines that scripts read by their place.
        if (all.lan_port == 0) std::printf("lan port %u\n", lan_port);
        std::fflush(stdout);
        int signal = 0;
        sigwait(&stops, &signal);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "vyxsim: %s\n", failure.what());
        return 1;
    }
    return 0;
}
