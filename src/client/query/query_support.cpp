#include "client/query/query_support.h"

#include <algorithm>
#include <cstring>

#include "client/worker/directory.h"
#include "kernel/clock.h"
#include "kernel/error.h"
#include "kernel/memory.h"
#include "kernel/random.h"
#include "platform/thread.h"

namespace vyx {
namespace {

// Short enough that a query returns soon after its last answer, long enough not to spin.
constexpr int kWaitStepMs = 20;

}  // namespace

DirectoryView directory_view() {
    DirectoryAccess access;
    DirectoryView view;
    if (!access.known()) return view;
    view.known = true;
    view.current_code = access.regions()[static_cast<size_t>(access.current())].code;
    for (const vyx_region_t& region : access.regions()) view.codes.push_back(region.code);
    return view;
}

std::vector<vyx_server_entry_t> choose_servers(const vyx_server_list_t& list, int count) {
    const int size = std::clamp(list.count, 0, kMaxServersPerList);
    std::vector<int> chosen;
    if (size <= count) {
        for (int i = 0; i < size; ++i) chosen.push_back(i);
    } else {
        while (static_cast<int>(chosen.size()) < count) {
            const int index = vyx_rand() % size;
            if (std::ranges::find(chosen, index) == chosen.end()) chosen.push_back(index);
        }
    }
    std::vector<vyx_server_entry_t> servers;
    for (const int index : chosen) servers.push_back(list.items[static_cast<size_t>(index)]);
    return servers;
}

int PassWait::make_room() {
    return run_until([&] { return vyx_serv_socket_count(serv_) < kMaxPolledSockets; }, nullptr);
}

int PassWait::wait(const std::function<bool()>& idle) {
    return std::min(run_until(nullptr, idle), 0);
}

int PassWait::run_until(const std::function<bool()>& ready, const std::function<bool()>& idle) {
    while (!answered_() && !(idle && idle())) {
        if (ready && ready()) return 1;
        const uint64_t now = vyx_get_tick_ms();
        if (!start_ms_) start_ms_ = now;
        if (limit_ms_ && (now < *start_ms_ || now - *start_ms_ >= *limit_ms_)) break;
        if (vyx_serv_socket_count(serv_) == 0) {
            platform::sleep_ms(kWaitStepMs);
        } else if (vyx_serv_run_pass(serv_, kWaitStepMs) < 0) {
            return VYXC_ERR_SYSTEM_CALL;
        }
    }
    return 0;
}

std::string server_host_text(const vyx_sock_addr_t* address) {
    if (!address) return {};
    const std::string text = platform::host_text(*address);
    return text.substr(0, text.find('%'));
}

int server_port(const vyx_sock_addr_t* address) {
    if (!address || address->family == AddressFamily::kNone) return -1;
    return address->port;
}

char* copy_record_text(std::string_view text) {
    auto* copy = static_cast<char*>(vyx_malloc(text.size() + 1));
    if (!copy) return nullptr;
    if (!text.empty()) std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

}  // namespace vyx
