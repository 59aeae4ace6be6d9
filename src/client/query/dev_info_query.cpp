// The device records query: one exchange at a time per slot (a group of ids and the region it asks), each
// with an info server (ets) of that region drawn at random, and up to three of them one after another.
#include <algorithm>
#include <deque>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/query/eid_groups.h"
#include "client/query/query.h"
#include "client/query/query_messages.h"
#include "client/query/query_support.h"
#include "client/worker/directory.h"
#include "kernel/log.h"
#include "kernel/memory.h"
#include "kernel/random.h"
#include "net/resolver.h"
#include "net/rpc.h"

namespace vyx {
namespace {

// A slot asks at most this many info servers, each a different one.
constexpr int kMaxEtsTries = 3;
// Draws of a server that the slot has not asked yet, before it gives up.
constexpr int kMaxEtsDraws = 100;
// A slot's index travels as msg_id; the second pass adds no slot beyond this many.
constexpr size_t kMaxSlots = 1024;

using Answer = Vyxpets__Adk__QueryDevInfoRes;

void free_texts(vyxc_dev_info_t& record) noexcept {
    for (const char* text : {record.eid, record.name, record.property}) vyx_free(const_cast<char*>(text));
    record = {};
}

using DevInfoRecords = QueryRecords<vyxc_dev_info_t, free_texts>;

// 0, or the size of the text that could not be copied; what was copied stays.
size_t fill_record(vyxc_dev_info_t& record, const Vyxpedk__Base__DevInfo& info) {
    record.dev_type = info.dev_type;
    record.dev_sub_type = info.dev_sub_type;
    record.channel_num = info.channel_num;
    record.sub_stream_num = info.sub_stream_num;
    for (const auto& [field, text] :
         {std::pair{&record.name, info.dev_name}, {&record.property, info.property}}) {
        vyx_free(const_cast<char*>(std::exchange(*field, nullptr)));
        if (!text) continue;
        *field = copy_record_text(text);
        if (!*field) return std::string_view(text).size() + 1;
    }
    return 0;
}

class DevInfoQuery {
public:
    explicit DevInfoQuery(std::span<const char* const> eids) : eids_(eids) {}
    DevInfoQuery(const DevInfoQuery&) = delete;

    int run(vyxc_dev_info_list_t& out);

private:
    // A group of ids and the region it asks, with its exchange. An exchange keeps a pointer to its slot.
    struct Slot {
        DevInfoQuery* query = nullptr;
        int index = 0;
        uint32_t region_code = 0;  // 0 asks the current region
        std::vector<char*> eids;   // the request's list, of the caller's texts
        int tries = 0;
        std::vector<std::pair<std::string, uint32_t>> tried;
        bool pending = false;
        vyx_sock_addr_t server{};
        vyx_rpc_ptr exchange;
    };

    Slot& add_slot(uint32_t region_code, const std::vector<int>& first, const std::vector<int>& then);
    int send(Slot& slot);
    void retry(Slot& slot);
    static int _vyxc_get_dev_info_response_proc(vyx_rpc_t* rpc, int ec, ByteView received,
                                                const vyx_sock_addr_t* peer, void* user);
    int take_answer(Slot& slot, int ec, ByteView received);
    void fill(const Answer& answer);
    bool done(const std::vector<int>& ids) const;
    bool pending_from(size_t first_slot) const;
    void end_pass();

    std::span<const char* const> eids_;
    EidGroups groups_;
    DevInfoRecords records_;
    std::vector<bool> done_;  // by the index of an id's first copy
    int filled_ = 0;
    vyx_serv_ptr serv_;
    std::deque<Slot> slots_;  // after the service: their exchanges go first
};

int DevInfoQuery::run(vyxc_dev_info_list_t& out) {
    if (!records_.make(eids_, "get dev info from ets failed, alloc mem failed, data_len=%d")) {
        return VYXC_ERR_NO_MEMORY;
    }
    // Each id is checked before the directory is needed for it: a bad first id is told of as such.
    const DirectoryView directory = directory_view();
    const int grouped = groups_.build(eids_, [&]() -> int {
        if (directory.known) return 0;
        VYX_WARNING("_vyxc_ets_dev_info_region_info_writing, server info not ready");
        return VYXC_ERR_NOT_READY;
    });
    if (grouped != 0) return grouped;
    done_.assign(eids_.size(), false);
    serv_ = vyx_serv_create(/*with_lock=*/false);
    if (!serv_) return VYXC_ERR_INIT_RESOURCES;
    const auto poll_failed = [](int error) {
        VYX_ERROR("get dev info from ets failed, poll failed");
        return error;
    };

    // Slot 0 holds the ids without region, and asks the current region for them, unless the current
    // region has a group of its own, whose request then carries them. Every group's request carries them.
    const std::vector<int>& no_region = groups_.no_region();
    std::vector<Slot*> first_pass;
    Slot& slot0 = add_slot(0, no_region, {});
    if (!no_region.empty() && !groups_.has_group(directory.current_code)) first_pass.push_back(&slot0);
    for (const EidGroups::Group& group : groups_.groups())
        first_pass.push_back(&add_slot(group.region_code, no_region, group.members));
    std::vector<int> all(eids_.size());
    for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<int>(i);
    PassWait pass(*serv_, std::nullopt, [&] { return done(all); });
    for (Slot* slot : first_pass) {
        const int room = pass.make_room();
        if (room < 0) return poll_failed(room);
        if (room == 0) break;
        send(*slot);
    }
    if (const int result = pass.wait([&] { return !pending_from(0); }); result != 0)
        return poll_failed(result);
    end_pass();

    // Ids without region that none of those regions knew: every other region is asked for them.
    if (!done(no_region)) {
        const size_t first = slots_.size();
        PassWait second(*serv_, std::nullopt, [&] { return done(no_region); });
        for (const uint32_t code : directory.codes) {
            if (slots_.size() >= kMaxSlots) break;
            if (code == directory.current_code || groups_.has_group(code)) continue;
            const int room = second.make_room();
            if (room < 0) return poll_failed(room);
            if (room == 0) break;
            if (send(add_slot(code, no_region, {})) < 0) slots_.pop_back();  // its index goes to the next
        }
        if (const int result = second.wait([&] { return !pending_from(first); }); result != 0)
            return poll_failed(result);
        end_pass();
    }
    VYX_DEBUG("adk return dev info to upper layer");
    const auto [count, records] = records_.release();
    out = {count, records};
    return filled_;
}

DevInfoQuery::Slot& DevInfoQuery::add_slot(uint32_t region_code, const std::vector<int>& first,
                                           const std::vector<int>& then) {
    Slot& slot = slots_.emplace_back();
    slot.query = this;
    slot.index = static_cast<int>(slots_.size() - 1);
    slot.region_code = region_code;
    for (const std::vector<int>* ids : {&first, &then}) {
        for (const int id : *ids) slot.eids.push_back(const_cast<char*>(eids_[id]));
    }
    return slot;
}

// The length of the request sent, or an error; the slot then has no exchange.
int DevInfoQuery::send(Slot& slot) {
    // The slot's earlier exchange, which may be the very one whose callback is running, goes first: its
    // socket makes room in the service for the next.
    slot.exchange.reset();
    const vyx_server_list_t list = _vyxc_get_region_ets_list(slot.region_code);
    const int count = std::clamp(list.count, 0, kMaxServersPerList);
    std::optional<vyx_server_entry_t> chosen;
    for (int draw = 0; draw < kMaxEtsDraws && slot.tries < count && !chosen; ++draw) {
        const vyx_server_entry_t& entry = list.items[count == 1 ? 0 : vyx_rand() % count];
        const std::pair<std::string, uint32_t> server(entry.host_text(), entry.port);
        if (std::ranges::find(slot.tried, server) == slot.tried.end()) chosen = entry;
    }
    if (!chosen) return VYXC_ERR_FAILED;

    auto request = make_message<Vyxpets__Adk__QueryDevInfoReq>();
    VYX_SET(request, msg_id, static_cast<uint32_t>(slot.index));
    request.n_uoid_eid = slot.eids.size();
    request.uoid_eid = slot.eids.data();
    vyx_sock_addr_t address;
    if (vyx_resol_get_addr(address, chosen->host_text(), static_cast<uint16_t>(chosen->port),
                           kResolveLimitMs) != 0) {
        VYX_ERROR("parse host name failed");
        return VYXC_ERR_PARSE_ADDR;
    }
    Buffer packet;
    int result = _vyxc_pack_ets_query_dev_info_req(request, packet);
    if (result > 0) {
        int error = 0;
        slot.exchange = vyx_rpc_request(*serv_, address, std::move(packet), &_vyxc_get_dev_info_response_proc,
                                        &slot, error);
        if (!slot.exchange) result = error;
    }
    if (result < 0) {
        VYX_ERROR("async send get dev_info req failed:%d", result);
        return result;
    }
    slot.server = address;
    slot.pending = true;
    slot.tried.emplace_back(chosen->host_text(), chosen->port);
    ++slot.tries;
    VYX_DEBUG("adk send get dev info req to ets:%s:%d", chosen->host.data(), static_cast<int>(chosen->port));
    return result;
}

// Runs in the callback of the slot's exchange. Whatever fails here ends this slot alone: the others go on.
void DevInfoQuery::retry(Slot& slot) {
    if (slot.tries >= kMaxEtsTries) {
        VYX_DEBUG("ets num limit, not send get dev info req again");
        slot.pending = false;
        slot.exchange.reset();
        return;
    }
    int result = 0;
    try {
        if (const auto hook = g_dev_info_retry_hook.load()) hook();
        result = send(slot);
    } catch (const std::bad_alloc&) {
        VYX_ERROR("adk send pack get dev info req failed, ret=%d", VYXC_ERR_NO_MEMORY);
        slot.pending = false;
        slot.exchange.reset();
        return;
    }
    if (result < 0) {
        VYX_ERROR("adk send get dev info req failed, ret=%d", result);
        slot.pending = false;
    }
}

int DevInfoQuery::_vyxc_get_dev_info_response_proc(vyx_rpc_t*, int ec, ByteView received,
                                                   const vyx_sock_addr_t*, void* user) {
    Slot& slot = *static_cast<Slot*>(user);
    return slot.query->take_answer(slot, ec, received);
}

// The exchange is the slot's own, so an answer ends the slot whatever msg_id it carries: a server that
// gets it wrong must not keep the query waiting on it.
int DevInfoQuery::take_answer(Slot& slot, int ec, ByteView received) {
    const std::string host = server_host_text(&slot.server);
    const int port = server_port(&slot.server);
    if (ec < 0) {
        VYX_ERROR("adk get dev info from ets failed, ec=%d, ets:%s:%d", ec, host.c_str(), port);
        retry(slot);
        return 1;
    }
    if (!packet_complete(received)) {
        const auto header = vyxtp_read_pkg_header(received);
        VYX_DEBUG("get dev info response tcp not received complete, header.body=%d,len=%d,ets:%s:%d",
                  header ? static_cast<int>(header->body_length) : 0, static_cast<int>(received.size()),
                  host.c_str(), port);
        return 0;
    }
    const auto answer = _vyxc_unpack_ets_query_dev_info_res(received);
    if (!answer) {
        VYX_ERROR("adk parse dev info response from ets failed, ret=%d, len=%d, ets:%s:%d",
                  VYXC_ERR_PARSE_DATA, static_cast<int>(received.size()), host.c_str(), port);
        retry(slot);
        return 1;
    }
    VYX_DEBUG("adk receive get dev info response from ets, msg_id=%d, ets:%s:%d",
              static_cast<int>(answer->msg_id), host.c_str(), port);
    slot.pending = false;
    fill(*answer);
    slot.exchange.reset();
    return 1;
}

void DevInfoQuery::fill(const Answer& answer) {
    for (size_t k = 0; k < answer.n_dev_info; ++k) {
        const Vyxpedk__Base__DevInfo* info = answer.dev_info[k];
        if (!info || !info->edk_eid) continue;
        const int first = groups_.first_of(info->edk_eid);
        if (first < 0 || done_[first]) continue;
        size_t failed = 0;
        groups_.for_each_copy(first, [&](int index) {
            if (failed == 0) failed = fill_record(records_[index], *info);
        });
        if (failed != 0) {
            VYX_ERROR("parse dev info from ets failed, alloc mem failed, data_len=%d",
                      static_cast<int>(failed));
            return;
        }
        done_[first] = true;
        ++filled_;
    }
}

bool DevInfoQuery::done(const std::vector<int>& ids) const {
    return std::ranges::all_of(ids, [&](int id) { return done_[groups_.first_of(id)]; });
}

bool DevInfoQuery::pending_from(size_t first_slot) const {
    return std::any_of(slots_.begin() + static_cast<std::ptrdiff_t>(first_slot), slots_.end(),
                       [](const Slot& slot) { return slot.pending; });
}

// Answers that come later are not waited for.
void DevInfoQuery::end_pass() {
    for (Slot& slot : slots_) {
        slot.exchange.reset();
        slot.pending = false;
    }
}

}  // namespace

std::atomic<void (*)()> g_dev_info_retry_hook = nullptr;

int _vyxc_get_dev_info(int count, const char* const* eids, vyxc_dev_info_list_t* out) {
    if (out) *out = {};
    if (count < 1 || !eids || !out) {
        VYX_ERROR("get dev info from ets failed, invalid param");
        return VYXC_ERR_INVALID_PARAM;
    }
    DevInfoQuery query(std::span(eids, static_cast<size_t>(count)));
    return query.run(*out);
}

// A list without records is left alone, whatever its pointer holds: no query hands out such a list.
void _vyxc_free_dev_info(vyxc_dev_info_list_t* list) noexcept {
    if (list && list->count > 0) DevInfoRecords::free_records(list->count, list->list);
}

}  // namespace vyx
