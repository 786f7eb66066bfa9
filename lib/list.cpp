// Linked lists on the "List Cache". The unit owns the list cache and the default thread cache
// in static storage; nodes come from and go back to the cache, never to the allocator, so the
// cache's blocks stay allocated for the life of the process. Each cache-using operation is
// written once, in its _tc form; the default form passes the default thread cache, which only
// one thread at a time may use. Nothing here locks.
#define QX_UNIT "list"
#include <qxmsg/list.h>

#include <qxmsg/malloc.h>

#include <cstdint>
#include <cstring>
#include <utility>

static_assert(sizeof(qx_list_t) == 32, "the list cache's item size is a node's");

namespace {

qx_list_t *poison() {
    return reinterpret_cast<qx_list_t *>(uintptr_t{QX_LIST_POISON});
}

// Links node's neighbours to each other and returns the list's head once node has left it.
// node's own links are left as they were.
qx_list_t *take_out(qx_list_t *list, qx_list_t *node) {
    if (node->prev)
        node->prev->next = node->next;
    if (node->next)
        node->next->prev = node->prev;
    return node == list ? node->next : list;
}

// A node from the cache with all four fields set; null when the cache has none.
qx_list_t *make_node(qx_cache_thread_t *tc, int32_t value, qx_list_t *prev, qx_list_t *next,
                     void *data) {
    auto *node = static_cast<qx_list_t *>(qx_cache_get(tc));
    if (node)
        *node = qx_list_t{value, next, prev, data};
    return node;
}

// The node `steps` links after `node`.
qx_list_t *nth(qx_list_t *node, uint32_t steps) {
    while (steps--)
        node = node->next;
    return node;
}

// Merges two sorted lists; a tie takes the node of b. The nodes are linked behind a dummy
// head, so that taking a node needs no test for the first one.
qx_list_t *merge(qx_list_t *a, qx_list_t *b, qx_list_compare_fn compare, void *user_data) {
    qx_list_t head{};
    qx_list_t *tail = &head;
    while (a && b) {
        qx_list_t *node;
        if (compare(a->data, b->data, user_data) < 0) {
            node = a;
            a = a->next;
        } else {
            node = b;
            b = b->next;
        }
        tail->next = node;
        node->prev = tail;
        tail = node;
    }
    qx_list_t *rest = a ? a : b; // both halves started non-empty, so the rest is a node
    tail->next = rest;
    rest->prev = tail;
    head.next->prev = nullptr;
    return head.next;
}

// Sorts a list of n nodes. The first half is its first ceil(n / 2) nodes, the split that a
// slow and a fast pointer find. Counting the nodes once and walking to the middle touches half
// of each sublist per level where the two pointers touch all of it, which keeps large sorts
// from streaming the whole list through the cache at every level.
qx_list_t *merge_sort(qx_list_t *list, uint32_t n, qx_list_compare_fn compare, void *user_data) {
    if (n < 2)
        return list;
    const uint32_t half = n - n / 2;
    qx_list_t *second = nth(list, half);
    qx_list_split(second);
    qx_list_t *first = merge_sort(list, half, compare, user_data);
    second = merge_sort(second, n - half, compare, user_data);
    return merge(first, second, compare, user_data);
}

} // namespace

extern "C" {

qx_cache_t qx_list_cache;
qx_cache_thread_t qx_list_thread_cache;

int qx_list_init(void) {
    // The owner zero-fills: after a qx_list_fini the default thread cache still claims the
    // nodes it gave back, and a restart must not inherit that count.
    qx_list_cache = {};
    qx_list_thread_cache = {};
    // Cannot fail: the item size is above a pointer's.
    qx_cache_init(&qx_list_cache, "List Cache", 0, sizeof(qx_list_t), "qx_list_t");
    qx_list_thread_init(&qx_list_thread_cache);
    return 1;
}

void qx_list_fini(void) {
    qx_list_thread_fini(&qx_list_thread_cache);
    qx_cache_fini(&qx_list_cache);
}

void qx_list_thread_init(qx_cache_thread_t *tc) {
    qx_cache_thread_init(&qx_list_cache, tc, QX_LIST_HIGHWATER, QX_LIST_MIDWATER, QX_LIST_LOWWATER);
}

void qx_list_thread_fini(qx_cache_thread_t *tc) {
    qx_cache_thread_fini(&qx_list_cache, tc);
}

qx_list_t *qx_list_alloc_tc(qx_cache_thread_t *tc) {
    return static_cast<qx_list_t *>(qx_cache_get(tc));
}

qx_list_t *qx_list_alloc(void) {
    qx_list_t *node = qx_list_alloc_tc(&qx_list_thread_cache);
    if (node)
        std::memset(node, 0, sizeof *node);
    return node;
}

void qx_list_free_node_tc(qx_cache_thread_t *tc, qx_list_t *node) {
    node->prev = poison();
    qx_cache_put(tc, node);
}

void qx_list_free_node(qx_list_t *node) {
    qx_list_free_node_tc(&qx_list_thread_cache, node);
}

void qx_list_free_tc(qx_cache_thread_t *tc, qx_list_t *list) {
    while (list) {
        qx_list_t *next = list->next;
        qx_list_free_node_tc(tc, list);
        list = next;
    }
}

void qx_list_free(qx_list_t *list) {
    qx_list_free_tc(&qx_list_thread_cache, list);
}

void qx_list_free_full_tc(qx_cache_thread_t *tc, qx_list_t *list) {
    for (qx_list_t *node = list; node; node = node->next)
        qx_free(node->data); // null data is left alone
    qx_list_free_tc(tc, list);
}

void qx_list_free_full(qx_list_t *list) {
    qx_list_free_full_tc(&qx_list_thread_cache, list);
}

qx_list_t *qx_list_prepend_tc(qx_cache_thread_t *tc, int32_t value, qx_list_t *sibling,
                              void *data) {
    qx_list_t *prev = sibling ? sibling->prev : nullptr;
    qx_list_t *node = make_node(tc, value, prev, sibling, data);
    if (!node)
        return nullptr;
    if (prev)
        prev->next = node;
    if (sibling)
        sibling->prev = node;
    return node;
}

qx_list_t *qx_list_prepend(int32_t value, qx_list_t *sibling, void *data) {
    return qx_list_prepend_tc(&qx_list_thread_cache, value, sibling, data);
}

qx_list_t *qx_list_append_tc(qx_cache_thread_t *tc, int32_t value, qx_list_t *list, void *data) {
    qx_list_t *last = list ? qx_list_last(list) : nullptr;
    qx_list_t *node = make_node(tc, value, last, nullptr, data);
    if (!node)
        return nullptr; // the list is unchanged
    if (!last)
        return node;
    last->next = node;
    return list;
}

qx_list_t *qx_list_append(int32_t value, qx_list_t *list, void *data) {
    return qx_list_append_tc(&qx_list_thread_cache, value, list, data);
}

// Builds the copy front to back in one pass. That gives the same list as prepending each copy
// and reversing at the end (the k-th node taken holds the k-th data either way) without a
// second walk.
qx_list_t *qx_list_copy_tc(qx_cache_thread_t *tc, qx_list_t *list) {
    qx_list_t head{};
    qx_list_t *tail = &head;
    for (qx_list_t *node = list; node; node = node->next) {
        qx_list_t *copy = make_node(tc, 0, tail, nullptr, node->data);
        if (!copy) {
            qx_list_free_tc(tc, head.next);
            return nullptr;
        }
        tail->next = copy;
        tail = copy;
    }
    if (head.next)
        head.next->prev = nullptr;
    return head.next;
}

qx_list_t *qx_list_copy(qx_list_t *list) {
    return qx_list_copy_tc(&qx_list_thread_cache, list);
}

qx_list_t *qx_list_remove_tc(qx_cache_thread_t *tc, qx_list_t *list, void *data) {
    qx_list_t *node = qx_list_find(list, data);
    if (!node)
        return list;
    list = take_out(list, node);
    qx_list_free_node_tc(tc, node);
    return list;
}

qx_list_t *qx_list_remove(qx_list_t *list, void *data) {
    return qx_list_remove_tc(&qx_list_thread_cache, list, data);
}

qx_list_t *qx_list_concat(qx_list_t *list1, qx_list_t *list2) {
    if (!list1)
        return list2;
    if (!list2)
        return list1;
    qx_list_t *last = qx_list_last(list1);
    last->next = list2;
    list2->prev = last;
    return list1;
}

qx_list_t *qx_list_last(qx_list_t *list) {
    if (list)
        while (list->next)
            list = list->next;
    return list;
}

qx_list_t *qx_list_unlink(qx_list_t *list, qx_list_t *node) {
    list = take_out(list, node);
    node->next = nullptr;
    node->prev = nullptr;
    return list;
}

qx_list_t *qx_list_reverse(qx_list_t *list) {
    qx_list_t *last = nullptr;
    while (list) {
        last = list;
        list = list->next;
        std::swap(last->next, last->prev);
    }
    return last;
}

uint32_t qx_list_length(qx_list_t *list) {
    uint32_t n = 0;
    for (; list; list = list->next)
        n++;
    return n;
}

qx_list_t *qx_list_sort(qx_list_t *list, qx_list_compare_fn compare, void *user_data) {
    return merge_sort(list, qx_list_length(list), compare, user_data);
}

qx_list_t *qx_list_find(qx_list_t *list, void *data) {
    for (; list; list = list->next)
        if (list->data == data)
            return list;
    return nullptr;
}

void qx_list_split(qx_list_t *node) {
    if (!node || !node->prev)
        return;
    node->prev->next = nullptr;
    node->prev = nullptr;
}

} // extern "C"
