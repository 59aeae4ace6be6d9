#include "wire/message.h"

#include "kernel/memory.h"

namespace vyx {
namespace {

// Two bytes on the wire can cost a whole block, so a few hostile megabytes would empty the pools that
// every thread depends on. The largest honest message, a recorder's file list, takes three blocks a file.
constexpr size_t kMaxBlocksPerMessage = 256 * 1024;
constexpr size_t kMaxOverheadBytes = 32 * 1024 * 1024;

// What one decoding may still allocate.
struct Budget {
    size_t blocks;
    uint64_t bytes;
};

void* vyxtp_pb_alloc(void* allocator_data, size_t size) {
    if (auto* budget = static_cast<Budget*>(allocator_data)) {
        if (budget->blocks == 0 || budget->bytes < size) return nullptr;
        --budget->blocks;
        budget->bytes -= size;
    }
    return vyx_malloc(size);
}

void vyxtp_pb_free(void* /*allocator_data*/, void* block) {
    vyx_free(block);
}

}  // namespace

constinit ProtobufCAllocator vyxtp_pb_allocator = {vyxtp_pb_alloc, vyxtp_pb_free, nullptr};

ProtobufCMessage* unpack_message(const ProtobufCMessageDescriptor& descriptor, ByteView bytes) {
    Budget budget{kMaxBlocksPerMessage, uint64_t{kMaxOverheadBytes} + bytes.size()};
    ProtobufCAllocator allocator = vyxtp_pb_allocator;
    allocator.allocator_data = &budget;
    return protobuf_c_message_unpack(&descriptor, &allocator, bytes.size(), bytes.data());
}

}  // namespace vyx
