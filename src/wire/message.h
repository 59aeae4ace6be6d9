// Making, filling and decoding the messages of src/proto.
//
// A message that we fill only borrows its texts, bytes and sub-messages: they must outlive the packing.
// In a decoded one, any text or sub-message may be null, whatever a well-behaved peer would send.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "kernel/bytes.h"
#include "kernel/owned.h"
#include "proto/schemas.h"

namespace vyx {

// Makes decoded messages blocks of the memory monitor.
extern ProtobufCAllocator vyxtp_pb_allocator;

// A message with every field absent.
template <class M>
M make_message() {
    M message;
    protobuf_c_message_init(&descriptor_of<M>(), &message);
    return message;
}

template <class M>
void free_unpacked(M* message) {
    protobuf_c_message_free_unpacked(&message->base, &vyxtp_pb_allocator);
}

template <class M>
using Unpacked = Owned<M, free_unpacked<M>>;

ProtobufCMessage* unpack_message(const ProtobufCMessageDescriptor& descriptor, ByteView bytes);

// Null when the bytes are malformed, or would take more memory than there is or than any honest message
// does. The result does not refer to `bytes`.
template <class M>
Unpacked<M> unpack(ByteView bytes) {
    return Unpacked<M>(reinterpret_cast<M*>(unpack_message(descriptor_of<M>(), bytes)));
}

// The generated fields are not const, but packing only reads them. Null leaves the field absent.
inline char* text_field(const char* text) {
    return const_cast<char*>(text);
}

inline ProtobufCBinaryData bytes_field(ByteView bytes) {
    return {bytes.size(), const_cast<uint8_t*>(bytes.data())};
}

inline ByteView view_of(const ProtobufCBinaryData& field) {
    return {field.data, field.len};
}

// The way to read a decoded enum field. A peer may put any number there, and C++ may not load a negative
// one as the enum's own type.
template <class E>
int32_t number_of(const E& field) {
    static_assert(std::is_enum_v<E> && sizeof(E) == sizeof(int32_t));
    int32_t number;
    std::memcpy(&number, &field, sizeof number);
    return number;
}

template <class T>
void set_field(protobuf_c_boolean& present, T& field, std::type_identity_t<T> value) {
    present = true;
    field = value;
}

inline void set_field(protobuf_c_boolean& present, ProtobufCBinaryData& field, ByteView value) {
    present = true;
    field = bytes_field(value);
}

}  // namespace vyx

// Sets an optional number, flag, enum or bytes field, and marks it present.
#define VYX_SET(message, field, value) ::vyx::set_field((message).has_##field, (message).field, value)
