// The configuration file: the input is written to a file and every key that the kit reads is read.
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "kernel/config.h"
#include "kernel/ini.h"

using namespace vyx;

namespace {

const std::string& path() {
    static const std::string name =
        (std::filesystem::temp_directory_path() / ("fuzz_ini." + std::to_string(getpid()) + ".ini")).string();
    return name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FILE* file = std::fopen(path().c_str(), "wb");
    if (file == nullptr) return 0;
    std::fwrite(data, 1, size, file);
    std::fclose(file);
    const struct {
        const char* section;
        const char* key;
    } keys[] = {{"core", "udt_mss"},      {"core", "conn_worker_thread_conn_num"},
                {"adk", "trans_port"},    {"adk", "udt_recv_buf"},
                {"adk", "udt_send_buf"},  {"adk", "kvr_addr"},
                {"adk", "log_serv_peer"}, {"", ""}};
    for (const auto& key : keys) {
        for (size_t room : {size_t{1}, size_t{8}, size_t{300}}) {
            std::array<char, 300> buffer;
            const char* value = vyx_file_read_ini_string(path().c_str(), key.section, key.key, "",
                                                         std::span(buffer).first(room));
            if (value == nullptr) continue;
            if (value != buffer.data() && std::strcmp(value, "") != 0) std::abort();
            if (value == buffer.data() && std::strlen(value) >= room) std::abort();
            (void)vyx_config_parse_number(value);
        }
    }
    std::remove(path().c_str());
    return 0;
}
