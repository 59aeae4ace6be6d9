#include "client/services/cmd_records.h"

#include <cstring>
#include <limits>
#include <span>
#include <string_view>

#include "kernel/datetime.h"
#include "kernel/memory.h"

namespace vyx {
namespace {

std::string_view text_of(const char* field) {
    return field ? std::string_view(field) : std::string_view();
}

// Sizes add up without wrapping, even where size_t has 32 bits.
class BlockSize {
public:
    void add(size_t size) {
        fits_ = fits_ && size <= std::numeric_limits<size_t>::max() - total_;
        if (fits_) total_ += size;
    }
    void add_text(std::string_view text) {
        add(text.size());
        add(1);
    }
    void add_items(size_t count, size_t item_size) {
        fits_ = fits_ && count <= std::numeric_limits<size_t>::max() / item_size;
        if (fits_) add(count * item_size);
    }

    // A zero-filled block of the size; null when there is no memory or the size does not fit.
    void* allocate() const { return fits_ ? vyx_calloc(total_) : nullptr; }

private:
    size_t total_ = 0;
    bool fits_ = true;
};

// Writes texts one after another into a zero-filled block, each with its NUL.
class TextWriter {
public:
    explicit TextWriter(char* at) : at_(at) {}

    const char* write(std::string_view text) {
        char* start = at_;
        if (!text.empty()) std::memcpy(start, text.data(), text.size());
        at_ += text.size() + 1;
        return start;
    }

private:
    char* at_;
};

// A count that fits the record's int.
template <class Count>
bool fits_int(Count count) {
    return count <= static_cast<size_t>(std::numeric_limits<int>::max());
}

}  // namespace

int make_dev_info(const VyxVyxtpDevInfo& in, vyxc_dev_info_t& out) {
    out = {};
    const std::string_view eid = text_of(in.uoid_eid), name = text_of(in.name), property = text_of(in.props);
    BlockSize size;
    for (const std::string_view text : {eid, name, property}) size.add_text(text);
    char* block = static_cast<char*>(size.allocate());
    if (!block) return VYXC_ERR_NO_MEMORY;
    TextWriter texts(block);
    out.eid = texts.write(eid);
    out.name = texts.write(name);
    out.property = texts.write(property);
    out.dev_type = in.dev_type;
    out.dev_sub_type = in.dev_sub_type;
    out.channel_num = in.channel_num;
    out.sub_stream_num = in.sub_stream_num;
    return 0;
}

int make_rec_file_list(const VyxVyxtpAppCmdGetRecFileListResponse& in, vyxc_rec_file_list_t& out) {
    out = {};
    const std::span<VyxVyxtpAppCmdRecFileInfo* const> files(in.file_list, in.n_file_list);
    if (files.empty()) return 0;
    BlockSize size;
    size.add_items(files.size(), sizeof(vyxc_rec_file_info_t));
    for (const VyxVyxtpAppCmdRecFileInfo* file : files) {
        size.add_text(text_of(file->name));
        size.add_text(text_of(file->path));
    }
    void* block = fits_int(files.size()) ? size.allocate() : nullptr;
    if (!block) return VYXC_ERR_NO_MEMORY;
    const std::span list(static_cast<vyxc_rec_file_info_t*>(block), files.size());
    TextWriter texts(reinterpret_cast<char*>(list.data() + list.size()));
    for (size_t i = 0; i < files.size(); ++i) {
        const VyxVyxtpAppCmdRecFileInfo& file = *files[i];
        vyxc_rec_file_info_t& entry = list[i];
        entry.name = texts.write(text_of(file.name));
        entry.path = texts.write(text_of(file.path));
        entry.file_size = file.file_size;
        vyx_seconds_to_datetime(entry.start_time, static_cast<int64_t>(file.start_time));
        entry.duration = file.duration;
        entry.rec_type = file.rec_type;
    }
    out = {static_cast<int>(list.size()), list.data()};
    return 0;
}

int make_rec_file_date_list(const VyxVyxtpAppCmdGetRecFileDateListResponse& in,
                            vyxc_rec_file_date_list_t& out) {
    out = {};
    const std::span<VyxVyxtpAppCmdRecFileDateInfo* const> dates(in.file_date_list, in.n_file_date_list);
    if (dates.empty()) return 0;
    BlockSize size;
    size.add_items(dates.size(), sizeof(vyxc_rec_file_date_t));
    void* block = fits_int(dates.size()) ? size.allocate() : nullptr;
    if (!block) return VYXC_ERR_NO_MEMORY;
    const std::span list(static_cast<vyxc_rec_file_date_t*>(block), dates.size());
    for (size_t i = 0; i < dates.size(); ++i) list[i] = {dates[i]->year, dates[i]->month, dates[i]->day};
    out = {static_cast<int>(list.size()), list.data()};
    return 0;
}

int make_remote_config_data(const VyxVyxtpAppCmdRemoteConfigResponse& in, vyxc_remote_config_data_t& out) {
    out = {};
    const ByteView data = in.has_data ? view_of(in.data) : ByteView();
    if (data.empty()) return 0;
    void* block = data.size() <= std::numeric_limits<uint32_t>::max() ? vyx_malloc(data.size()) : nullptr;
    if (!block) return VYXC_ERR_NO_MEMORY;
    std::memcpy(block, data.data(), data.size());
    out = {block, static_cast<uint32_t>(data.size())};
    return 0;
}

void free_dev_info(vyxc_dev_info_t* info) noexcept {
    if (!info) return;
    vyx_free(const_cast<char*>(info->eid));
    *info = {};
}

void free_rec_file_list(vyxc_rec_file_list_t* list) noexcept {
    if (!list) return;
    vyx_free(list->list);
    list->list = nullptr;
}

void free_rec_file_date_list(vyxc_rec_file_date_list_t* list) noexcept {
    if (!list) return;
    vyx_free(list->list);
    list->list = nullptr;
}

void free_remote_config_data(vyxc_remote_config_data_t* data) noexcept {
    if (!data) return;
    vyx_free(const_cast<void*>(data->data));
    data->data = nullptr;
}

}  // namespace vyx
