/* Doubly linked lists of data pointers whose nodes come from the "List Cache". A list is a
 * pointer to its first node; null is the empty list. Operations that take nodes from the cache
 * or give them back come in two forms: the _tc form names the thread cache to use, the other
 * uses the default thread cache, which one thread at a time may use. Nothing here locks. */
#ifndef QX_LIST_H
#define QX_LIST_H

#include <stdint.h>

#include "cache.h"
#include "qx_api.h"

/* Written into `prev` of every node given back to the cache. */
#define QX_LIST_POISON 0xfaceb00bu

/* [3] The water marks of the default thread cache and of every qx_list_thread_init. */
#define QX_LIST_HIGHWATER 100000u
#define QX_LIST_MIDWATER 50000u
#define QX_LIST_LOWWATER 100u

/* A node of a list. */
typedef struct qx_list {
    int32_t value;        /* stored at creation; no list operation reads it; copies carry 0 */
    struct qx_list *next; /* following node; null at the end */
    struct qx_list *prev; /* preceding node; null at the head */
    void *data;           /* the user's pointer; only ever compared */
} qx_list_t;

/* Orders two nodes' data: below 0 when a goes first. */
typedef int (*qx_list_compare_fn)(const void *a, const void *b, void *user_data);

QX_BEGIN_DECLS

/* [2] The list cache (size 0, grows on demand) and the default thread cache. */
QX_API extern qx_cache_t qx_list_cache;
QX_API extern qx_cache_thread_t qx_list_thread_cache;

/* Zero-fills and sets up the list cache and the default thread cache; returns 1. */
QX_API int qx_list_init(void);
/* Gives the default thread cache back to the list cache and finishes it; no memory is
 * released. */
QX_API void qx_list_fini(void);
/* Binds a zero-filled thread cache of the caller's to the list cache. */
QX_API void qx_list_thread_init(qx_cache_thread_t *tc);
/* Gives the thread cache's nodes back to the list cache. */
QX_API void qx_list_thread_fini(qx_cache_thread_t *tc);

/* Returns a node as the cache hands it out (old contents), or null when none can be had. */
QX_API qx_list_t *qx_list_alloc_tc(qx_cache_thread_t *tc);
/* Returns a zero-filled node, or null when none can be had. */
QX_API qx_list_t *qx_list_alloc(void);
/* [2] Poisons the node's prev and gives it back to the cache. */
QX_API void qx_list_free_node_tc(qx_cache_thread_t *tc, qx_list_t *node);
QX_API void qx_list_free_node(qx_list_t *node);
/* [2] Releases the nodes from list to the end (not the data); nodes in front of it stay. */
QX_API void qx_list_free_tc(qx_cache_thread_t *tc, qx_list_t *list);
QX_API void qx_list_free(qx_list_t *list);
/* [2] As qx_list_free, after releasing every non-null data with qx_free. */
QX_API void qx_list_free_full_tc(qx_cache_thread_t *tc, qx_list_t *list);
QX_API void qx_list_free_full(qx_list_t *list);
/* [2] Inserts a new node in front of sibling (null: a list of one) and returns it, or returns null
 * and changes nothing when no node can be had. Given a head, the result is the new head. */
QX_API qx_list_t *qx_list_prepend_tc(qx_cache_thread_t *tc, int32_t value, qx_list_t *sibling,
                                     void *data);
QX_API qx_list_t *qx_list_prepend(int32_t value, qx_list_t *sibling, void *data);
/* [2] Adds a new node at the end, walking the list; returns the head, or null when no node can be
 * had (the list is then unchanged). */
QX_API qx_list_t *qx_list_append_tc(qx_cache_thread_t *tc, int32_t value, qx_list_t *list,
                                    void *data);
QX_API qx_list_t *qx_list_append(int32_t value, qx_list_t *list, void *data);
/* [2] Returns a copy with the same data in the same order and every value 0; null for the empty
 * list, or when a node cannot be had midway (the partial copy is then released). */
QX_API qx_list_t *qx_list_copy_tc(qx_cache_thread_t *tc, qx_list_t *list);
QX_API qx_list_t *qx_list_copy(qx_list_t *list);
/* [2] Takes out and releases the first node holding data (not the data itself); returns the head,
 * unchanged when no node holds data. */
QX_API qx_list_t *qx_list_remove_tc(qx_cache_thread_t *tc, qx_list_t *list, void *data);
QX_API qx_list_t *qx_list_remove(qx_list_t *list, void *data);

/* Joins list2 after list1; returns the head of the result. */
QX_API qx_list_t *qx_list_concat(qx_list_t *list1, qx_list_t *list2);
/* Returns the last node, or null for the empty list. */
QX_API qx_list_t *qx_list_last(qx_list_t *list);
/* Takes node out of list without releasing it (its links become null); returns the head. */
QX_API qx_list_t *qx_list_unlink(qx_list_t *list, qx_list_t *node);
/* Reverses the list in place; returns the new head (the former last node). */
QX_API qx_list_t *qx_list_reverse(qx_list_t *list);
/* Returns the number of nodes. */
QX_API uint32_t qx_list_length(qx_list_t *list);
/* Sorts by relinking with a top-down merge sort, allocating nothing; returns the new head.
 * Each merge gives ties to its second half, so the sort is not stable: nodes that all compare
 * equal come back reversed. */
QX_API qx_list_t *qx_list_sort(qx_list_t *list, qx_list_compare_fn compare, void *user_data);
/* Returns the first node holding data, or null. */
QX_API qx_list_t *qx_list_find(qx_list_t *list, void *data);
/* Cuts the list in front of node, which then heads the rest; a head or null changes nothing. */
QX_API void qx_list_split(qx_list_t *node);

QX_END_DECLS

#endif
