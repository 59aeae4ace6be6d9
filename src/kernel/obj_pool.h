#pragma once

#include <algorithm>
#include <bit>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include "kernel/storage.h"
#include "kernel/vector.h"

namespace vyx {

// Asks a pool for its lowest unused id.
constexpr int kAnyId = -1;

// Objects under small ids. An object never moves while its id lives: the slots lie in buckets, for the
// ids 0-3, 4-7, 8-15, 16-31 and so on, and each bucket is an allocation of its own.
//
// Nothing here throws, and any int is safe as an id. The pool's owner does the locking.
template <class T>
class vyx_obj_pool_t {
public:
    vyx_obj_pool_t() = default;
    vyx_obj_pool_t(vyx_obj_pool_t&& other) noexcept { *this = std::move(other); }
    ~vyx_obj_pool_t() { vyx_pool_clear(*this); }

    vyx_obj_pool_t& operator=(vyx_obj_pool_t&& other) noexcept {
        vyx_pool_clear(*this);
        states_ = std::move(other.states_);
        buckets_ = std::move(other.buckets_);
        size_ = std::exchange(other.size_, 0);
        all_used_below_ = std::exchange(other.all_used_below_, 0);
        return *this;
    }

    // The number of ids in use.
    size_t size() const { return size_; }

    // Takes an id, as yet without an object. -1 when it is in use already, or without memory.
    friend int vyx_pool_alloc_id(vyx_obj_pool_t& pool, int id = kAnyId) {
        if (id == kAnyId) id = pool.lowest_unused();
        if (id < 0 || pool.state(id) != State::kUnused) return -1;
        if (!vyx_vector_extend(pool.states_, static_cast<size_t>(id) + 1)) return -1;
        pool.states_[id] = State::kTaken;
        ++pool.size_;
        return id;
    }

    // Makes the object of an id just taken, from `args`. Null for any other id, -1 included; null too
    // without memory, and the id is then given back.
    template <class... Args>
    friend T* vyx_pool_alloc_slot(vyx_obj_pool_t& pool, int id, Args&&... args) {
        if (pool.state(id) != State::kTaken) return nullptr;
        if (pool.enter_bucket(id)) {
            if (T* const object = try_construct(pool.slot(id), std::forward<Args>(args)...)) {
                pool.states_[id] = State::kFilled;
                return object;
            }
            pool.leave_bucket(id);
        }
        pool.give_back(id);
        return nullptr;
    }

    // Null when the id has no object.
    friend T* vyx_pool_get(const vyx_obj_pool_t& pool, int id) {
        return pool.state(id) == State::kFilled ? pool.slot(id) : nullptr;
    }

    // The id whose slot holds that address, or -1.
    friend int vyx_pool_index_of(const vyx_obj_pool_t& pool, const T* object) {
        for (size_t index = 0; index < pool.buckets_.size(); ++index) {
            const T* const slots = pool.buckets_[index].slots.get();
            const size_t offset = reinterpret_cast<uintptr_t>(object) - reinterpret_cast<uintptr_t>(slots);
            if (slots && offset / sizeof(T) < capacity_of(index)) {
                return static_cast<int>(first_id_of(index) + offset / sizeof(T));
            }
        }
        return -1;
    }

    // The object with the next higher id, or null. `iterator` starts at -1 and is that object's id.
    friend T* vyx_pool_next(const vyx_obj_pool_t& pool, int& iterator) {
        const size_t id = pool.find(State::kFilled, iterator < 0 ? 0 : static_cast<size_t>(iterator) + 1);
        if (id == pool.states_.size()) return nullptr;
        iterator = static_cast<int>(id);
        return pool.slot(iterator);
    }

    // Destroys the id's object and gives the id back. An id that is not in use is ignored.
    friend void vyx_pool_free_slot(vyx_obj_pool_t& pool, int id) {
        if (T* const object = vyx_pool_get(pool, id)) {
            pool.states_[id] = State::kDying;
            std::destroy_at(object);
            pool.leave_bucket(id);
        } else if (pool.state(id) != State::kTaken) {
            return;
        }
        pool.give_back(id);
    }

    // Destroys every object and frees all memory.
    friend void vyx_pool_clear(vyx_obj_pool_t& pool) {
        for (int id = -1; vyx_pool_next(pool, id);) vyx_pool_free_slot(pool, id);
        vyx_vector_clear(pool.states_);
        vyx_vector_clear(pool.buckets_);
        pool.size_ = pool.all_used_below_ = 0;
    }

private:
    // kDying hides an object from its own destructor, which may well come back to the pool.
    enum class State : uint8_t { kUnused, kTaken, kFilled, kDying };

    struct Bucket {
        Storage<T> slots;
        size_t objects;
    };

    static constexpr size_t kMinStates = 16;  // enough for most pools never to grow

    static size_t bucket_of(int id) { return std::bit_width(static_cast<unsigned>(id) >> 2); }
    static size_t first_id_of(size_t bucket) { return bucket == 0 ? 0 : capacity_of(bucket); }
    static size_t capacity_of(size_t bucket) { return size_t{2} << std::max<size_t>(bucket, 1); }

    State state(int id) const {
        return static_cast<size_t>(id) < states_.size() ? states_[id] : State::kUnused;
    }

    T* slot(int id) const {
        const size_t index = bucket_of(id);
        return buckets_[index].slots.get() + (id - first_id_of(index));
    }

    // The first id from `start` on in that state, or states_.size(). A peer can pick one high id and leave
    // a long gap, which memchr crosses far faster than a loop would.
    size_t find(State wanted, size_t start) const {
        if (start >= states_.size()) return states_.size();
        const void* found = std::memchr(&states_[start], static_cast<int>(wanted), states_.size() - start);
        return found ? static_cast<const State*>(found) - states_.begin() : states_.size();
    }

    int lowest_unused() {
        all_used_below_ = find(State::kUnused, all_used_below_);
        return all_used_below_ <= INT_MAX ? static_cast<int>(all_used_below_) : -1;
    }

    void give_back(int id) {
        states_[id] = State::kUnused;
        all_used_below_ = std::min<size_t>(all_used_below_, id);
        --size_;
    }

    bool enter_bucket(int id) {
        const size_t index = bucket_of(id);
        if (!vyx_vector_extend(buckets_, index + 1)) return false;
        Bucket& bucket = buckets_[index];
        if (!bucket.slots) bucket.slots = allocate_storage<T>(capacity_of(index));
        if (!bucket.slots) return false;
        ++bucket.objects;
        return true;
    }

    // An empty bucket below one in use is kept: low ids are handed out first, so it soon fills again.
    void leave_bucket(int id) {
        --buckets_[bucket_of(id)].objects;
        for (size_t end = buckets_.size(); end > 0 && buckets_[end - 1].objects == 0; --end) {
            buckets_[end - 1].slots.reset();
        }
    }

    vyx_vector_t<State> states_{kMinStates};  // by id
    vyx_vector_t<Bucket> buckets_;
    size_t size_ = 0;
    size_t all_used_below_ = 0;
};

}  // namespace vyx
