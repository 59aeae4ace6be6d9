// The device ids of one query, grouped by the region that each id carries. Both queries ask the servers
// of each region about that region's ids, and take the ids that carry no region along to every region
// they ask.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vyx {

// The highest valid region code: a group per code leaves room for every region in 1024 requests.
constexpr int kMaxRegionCode = 1023;

class EidGroups {
public:
    struct Group {
        uint32_t region_code;
        std::vector<int> members;  // indices of its ids, in input order
    };

    // 0, or VYXC_ERR_INVALID_EID when one of the ids is not valid: then nothing is to be asked at all.
    // `each`, when given, is asked after each valid id whether to go on: 0, or the error to end with.
    int build(std::span<const char* const> eids, const std::function<int()>& each = nullptr);

    std::span<const char* const> eids() const { return eids_; }
    size_t size() const { return eids_.size(); }

    // By non-zero region code, in the order in which the codes first appear among the ids.
    const std::vector<Group>& groups() const { return groups_; }
    bool has_group(uint32_t code) const;
    // The ids that carry no region, in input order.
    const std::vector<int>& no_region() const { return no_region_; }

    // A repeated id is one device: it is answered once, and every copy of it gets that answer.
    size_t distinct() const { return first_.size(); }
    // The index of the id's first copy, or -1 for an id that was not asked.
    int first_of(std::string_view eid) const;
    int first_of(int index) const { return first_of_[index]; }
    // The indices of every copy, given that of the first.
    template <class Visit>
    void for_each_copy(int first, Visit visit) const {
        for (int i = first; i >= 0; i = next_copy_[i]) visit(i);
    }

private:
    std::span<const char* const> eids_;
    std::vector<Group> groups_;
    std::vector<int> no_region_;
    std::unordered_map<std::string_view, int> first_;
    std::vector<int> first_of_;
    std::vector<int> next_copy_;
};

}  // namespace vyx
