// vyxsim: the simulated camera as a program, on a loopback port, until it is interrupted.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim/camera.h"

namespace {

constexpr const char* kUsage =
    "Usage: vyxsim [--port N] [--user NAME] [--password WORD] [--encrypt on|off] [--unpaced]\n"
    "Serves a simulated camera on 127.0.0.1 until interrupted. Port 0, the default, takes a free one; the\n"
    "line \"listening on 127.0.0.1:PORT\" then tells which. The default login is admin, secret, encrypted.\n";

[[noreturn]] void refuse(const char* why) {
    std::fprintf(stderr, "vyxsim: %s\n%s", why, kUsage);
    std::exit(2);
}

vyx::sim::CameraOptions parse(int argc, char** argv) {
    vyx::sim::CameraOptions options;
    options.device.encrypt_type = vyx::kEncryptRsaAes;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--unpaced") {
            options.paced = false;
            continue;
        }
        if (word != "--port" && word != "--user" && word != "--password" && word != "--encrypt") {
            refuse(("unknown argument " + word).c_str());
        }
        if (i + 1 == argc) refuse(("no value after " + word).c_str());
        const std::string value = argv[++i];
        if (word == "--port") {
            char* end = nullptr;
            const unsigned long port = std::strtoul(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || port > 65535) refuse("the port is a number up to 65535");
            options.device.port = static_cast<uint16_t>(port);
        } else if (word == "--user") {
            options.device.user = value;
        } else if (word == "--password") {
            options.device.password = value;
        } else {
            if (value != "on" && value != "off") refuse("--encrypt takes on or off");
            options.device.encrypt_type = value == "on" ? vyx::kEncryptRsaAes : vyx::kEncryptNone;
        }
    }
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    const vyx::sim::CameraOptions options = parse(argc, argv);
    // Blocked before any thread starts, so that only sigwait below receives them.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    try {
        const vyx::sim::Camera camera(options);
        std::printf("listening on 127.0.0.1:%u, user %s, encryption %s\n", camera.address().port,
                    options.device.user.c_str(), options.device.encrypt_type ? "on" : "off");
        std::fflush(stdout);
        int signal = 0;
        sigwait(&stops, &signal);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "vyxsim: %s\n", failure.what());
        return 1;
    }
    return 0;
}
