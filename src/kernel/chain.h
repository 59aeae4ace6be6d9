/*
 * A doubly linked list whose links sit inside the nodes, so that inserting or removing at a known
 * node takes constant time. Both go through link_after() and link_before(), which let the chain's
 * own ends stand in for a missing neighbour. The chain owns no node: each must stay alive while it
 * is linked.
 */
#pragma once

#include <utility>

namespace vyx {

// Links nodes that live elsewhere, through their own `prev` and `next`. It never allocates.
template <class Node>
class Chain {
public:
    Chain() = default;
    Chain(Chain&& other) noexcept { *this = std::move(other); }

    // Nodes hold no pointer to their chain, so handing over the two ends moves them all.
    Chain& operator=(Chain&& other) noexcept {
        head_ = std::exchange(other.head_, nullptr);
        tail_ = std::exchange(other.tail_, nullptr);
        return *this;
    }

    Node* head() const { return head_; }
    Node* tail() const { return tail_; }
    bool empty() const { return head_ == nullptr; }

    // A null position is the front.
    void insert_after(Node* position, Node* node) {
        node->prev = position;
        node->next = std::exchange(link_after(position), node);
        link_before(node->next) = node;
    }

    void push_front(Node* node) { insert_after(nullptr, node); }
    void push_back(Node* node) { insert_after(tail_, node); }

    // `node` must be in this chain; its own links keep their old values afterwards.
    void remove(Node* node) {
        link_after(node->prev) = node->next;
        link_before(node->next) = node->prev;
    }

    // Null when empty.
    Node* pop_front() {
        Node* const node = head_;
        if (node) remove(node);
        return node;
    }

private:
    Node*& link_after(Node* node) { return node ? node->next : head_; }
    Node*& link_before(Node* node) { return node ? node->prev : tail_; }

    Node* head_ = nullptr;
    Node* tail_ = nullptr;
};

}  // namespace vyx
