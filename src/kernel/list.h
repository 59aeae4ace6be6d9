#pragma once

#include <cstddef>
#include <utility>

#include "kernel/chain.h"
#include "kernel/obj_pool.h"

namespace vyx {

// A doubly linked list whose nodes come from a pool of its own and never move. Nothing here throws.
// The list's owner does the locking.
template <class T>
class vyx_list_t {
public:
    struct Node {
        template <class... Args>
        explicit Node(Args&&... args) : payload(std::forward<Args>(args)...) {}

        Node* prev = nullptr;
        Node* next = nullptr;
        T payload;
    };

    template <class Payload>
    struct Iterator {
        Payload& operator*() const { return node->payload; }
        void operator++() { node = node->next; }
        bool operator==(const Iterator&) const = default;

        Node* node;
    };

    // Null when the list is empty.
    Node* head() const { return chain_.head(); }
    Node* tail() const { return chain_.tail(); }

    Iterator<T> begin() { return {head()}; }
    Iterator<const T> begin() const { return {head()}; }
    Iterator<T> end() { return {nullptr}; }
    Iterator<const T> end() const { return {nullptr}; }
    size_t size() const { return nodes_.size(); }
    bool empty() const { return chain_.empty(); }

    // A new node with a payload made from `args`, or null without memory. A null position is the front.
    template <class... Args>
    friend Node* vyx_list_insert_after(vyx_list_t& list, Node* position, Args&&... args) {
        const int id = vyx_pool_alloc_id(list.nodes_);
        Node* const node = vyx_pool_alloc_slot(list.nodes_, id, std::forward<Args>(args)...);
        if (node) list.chain_.insert_after(position, node);
        return node;
    }

    // Destroys a node of this list.
    friend void vyx_list_remove(vyx_list_t& list, Node* node) {
        list.chain_.remove(node);
        vyx_pool_free_slot(list.nodes_, vyx_pool_index_of(list.nodes_, node));
    }

    // Destroys every node and frees all memory.
    friend void vyx_list_clear(vyx_list_t& list) {
        list.chain_ = {};
        vyx_pool_clear(list.nodes_);
    }

private:
    vyx_obj_pool_t<Node> nodes_;
    Chain<Node> chain_;
};

}  // namespace vyx
