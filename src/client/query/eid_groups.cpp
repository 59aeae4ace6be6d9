#include "client/query/eid_groups.h"

#include <algorithm>

#include "eid/eid.h"
#include "kernel/error.h"
#include "kernel/log.h"

namespace vyx {

int EidGroups::build(std::span<const char* const> eids, const std::function<int()>& each) {
    *this = EidGroups();
    eids_ = eids;
    first_of_.resize(eids.size(), -1);
    next_copy_.resize(eids.size(), -1);
    std::vector<int> last_copy(eids.size(), -1);
    for (size_t i = 0; i < eids.size(); ++i) {
        const int index = static_cast<int>(i);
        EidRecord record{};
        const std::string_view eid = eids[i] ? std::string_view(eids[i]) : std::string_view();
        if (eid_parse(&record, eid) != EidCode::valid) {
            VYX_ERROR("invalid uoid_eid exist");
            *this = EidGroups();
            return VYXC_ERR_INVALID_EID;
        }
        if (const int error = each ? each() : 0; error != 0) {
            *this = EidGroups();
            return error;
        }
        const auto [found, added] = first_.try_emplace(eid, index);
        const int first = found->second;
        first_of_[i] = first;
        if (!added) next_copy_[last_copy[first]] = index;
        last_copy[first] = index;

        if (record.region_code == 0) {
            no_region_.push_back(index);
            continue;
        }
        auto group = std::ranges::find(groups_, uint32_t{record.region_code}, &Group::region_code);
        if (group == groups_.end()) group = groups_.insert(group, Group{record.region_code, {}});
        group->members.push_back(index);
    }
    return 0;
}

bool EidGroups::has_group(uint32_t code) const {
    return std::ranges::find(groups_, code, &Group::region_code) != groups_.end();
}

int EidGroups::first_of(std::string_view eid) const {
    const auto found = first_.find(eid);
    return found == first_.end() ? -1 : found->second;
}

}  // namespace vyx
