// Device-id checks. Applications call them on every id they are given, so they log nothing.
#include <cstring>
#include <string_view>

#include "client/api/guarded.h"
#include "eid/eid.h"
#include "vyx_client.h"

namespace {

// Only whether the text is exactly an id's length matters, so a longer one is not measured to its end.
std::string_view measure(const char* eid) {
    return eid == nullptr ? std::string_view() : std::string_view(eid, strnlen(eid, vyx::kEidLength + 1));
}

}  // namespace

int VYXC_CALL vyxc_verify_eid(const char* eid) {
    return vyx::guarded([&]() -> int {
        return vyx::eid_verify(measure(eid)) == vyx::EidCode::valid ? VYXC_OK : VYXC_ERR_FAILED;
    });
}

int VYXC_CALL vyxc_get_eid_info(const char* eid, vyxc_eid_info_t* out) {
    return vyx::guarded([&]() -> int {
        vyx::EidRecord record{};
        if (out == nullptr || vyx::eid_parse(&record, measure(eid)) != vyx::EidCode::valid) {
            return VYXC_ERR_FAILED;
        }
        *out = {record.field_a, record.region_code, record.serial, record.check_value};
        return VYXC_OK;
    });
}
