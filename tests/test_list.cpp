// The list unit: each operation's edge cases, the two forms of the cache-using operations, and
// a randomized run against a std::list model after which every node is back in the cache.
#include "support.h"

#include <qxmsg/list.h>
#include <qxmsg/malloc.h>

#include <cstring>
#include <initializer_list>
#include <iterator>
#include <list>
#include <random>
#include <set>
#include <string>
#include <vector>

using qxtest::StderrCapture;
using qxtest::VerboseLog;

namespace {

// Brings the list unit up before the first test and down after the last. The tests in between
// share its two global caches, and how many nodes those hold depends on what ran earlier, so a
// test compares node counts before and after a step and does not expect fixed numbers.
class ListUnit : public testing::Environment {
  public:
    void SetUp() override { qx_list_init(); }
    void TearDown() override { qx_list_fini(); }
};
// The variable exists for its initializer, which registers the environment before main starts the
// tests. GoogleTest takes ownership of the object and deletes it, so nothing here may.
const testing::Environment *const list_unit = testing::AddGlobalTestEnvironment(new ListUnit);

// Turns a small number into a data pointer that points at nothing. A list built from these must be
// released with qx_list_free or its _tc form; qx_list_free_full would pass the numbers to the
// allocator as blocks.
void *data(uintptr_t n) {
    return reinterpret_cast<void *>(n);
}

uintptr_t key(const void *p) {
    return reinterpret_cast<uintptr_t>(p);
}

// Nodes waiting in the default thread cache and in the list cache.
uint32_t cached_nodes() {
    // The sum does not change when nodes move between the thread cache and the list cache. It
    // rises by one for each node released, but taking a node can make the cache grow, so tests
    // read their baseline after their lists are built.
    return qx_list_thread_cache.count + qx_list_cache.pool_avail;
}

// Builds a list holding the given data, in order, with the default forms.
qx_list_t *make_list(std::initializer_list<uintptr_t> items) {
    // Appending to null starts the list, and later appends return the same head. Each node's value
    // is the same number as its data, so make_list({1, 2}) gives values 1 and 2.
    qx_list_t *list = nullptr;
    for (uintptr_t n : items)
        list = qx_list_append(static_cast<int32_t>(n), list, data(n));
    return list;
}

// The data of the list in order, after checking that both directions agree.
std::vector<uintptr_t> contents(qx_list_t *list) {
    std::vector<uintptr_t> out;
    // Starting from null makes the first pass check that the head has no predecessor, so passing a
    // node from the middle of a list fails at position 0.
    const qx_list_t *prev = nullptr;
    for (qx_list_t *node = list; node; prev = node, node = node->next) {
        EXPECT_EQ(node->prev, prev) << "at position " << out.size();
        out.push_back(key(node->data));
    }
    return out;
}

using Keys = std::vector<uintptr_t>;

TEST(List, EmptyList) {
    EXPECT_EQ(qx_list_length(nullptr), 0u);
    EXPECT_EQ(qx_list_last(nullptr), nullptr);
    EXPECT_EQ(qx_list_reverse(nullptr), nullptr);
    EXPECT_EQ(qx_list_copy(nullptr), nullptr);
    EXPECT_EQ(qx_list_copy_tc(&qx_list_thread_cache, nullptr), nullptr);
    EXPECT_EQ(qx_list_find(nullptr, data(1)), nullptr);
    EXPECT_EQ(qx_list_remove(nullptr, data(1)), nullptr);
    EXPECT_EQ(qx_list_concat(nullptr, nullptr), nullptr);
    EXPECT_EQ(qx_list_sort(nullptr, nullptr, nullptr), nullptr);
    // Releasing or splitting an empty list must leave the caches as they were, so the count is
    // read before the three calls and compared after them.
    const uint32_t cached = cached_nodes();
    qx_list_free(nullptr);
    qx_list_free_full(nullptr);
    qx_list_split(nullptr);
    EXPECT_EQ(cached_nodes(), cached);
}

TEST(List, AppendAndPrependLinkBothWays) {
    qx_list_t *single = qx_list_append(5, nullptr, data(1));
    ASSERT_NE(single, nullptr);
    EXPECT_EQ(single->next, nullptr);
    EXPECT_EQ(single->prev, nullptr);
    EXPECT_EQ(single->value, 5);
    EXPECT_EQ(qx_list_append(6, single, data(3)), single) << "the head stays";

    // A-C, then N in front of C (a middle node): the result is N, not the head.
    qx_list_t *c = single->next;
    // Prepend returns the new node, which is the head only when the sibling was the head. Here the
    // list still starts at single, so the contents are read from there.
    qx_list_t *n = qx_list_prepend(7, c, data(2));
    EXPECT_EQ(n->value, 7);
    EXPECT_EQ(contents(single), (Keys{1, 2, 3}));
    EXPECT_EQ(n->prev, single);
    EXPECT_EQ(c->prev, n);

    // In front of the old head the result is the new head. From here on the list must be released
    // through head, or the node holding 0 would stay out of the cache.
    qx_list_t *head = qx_list_prepend(8, single, data(0));
    EXPECT_EQ(head->prev, nullptr);
    EXPECT_EQ(contents(head), (Keys{0, 1, 2, 3}));
    EXPECT_EQ(qx_list_length(head), 4u);
    EXPECT_EQ(qx_list_last(head), c);
    qx_list_free(head);
}

TEST(List, CopyCarriesDataInOrderWithZeroValues) {
    qx_list_t *src = qx_list_append(7, nullptr, data(70));
    src = qx_list_append(9, src, data(90));
    for (qx_list_t *copy : {qx_list_copy(src), qx_list_copy_tc(&qx_list_thread_cache, src)}) {
        EXPECT_EQ(contents(copy), (Keys{70, 90}));
        EXPECT_NE(copy, src);
        // The source values are 7 and 9, so a copy that carried them over would fail here. Only
        // data is copied.
        for (qx_list_t *node = copy; node; node = node->next)
            EXPECT_EQ(node->value, 0);
        qx_list_free(copy);
    }
    EXPECT_EQ(src->value, 7);
    EXPECT_EQ(contents(src), (Keys{70, 90}));
    qx_list_free(src);
}

TEST(List, RemoveTakesTheFirstMatchOnly) {
    struct Case {
        Keys before;
        uintptr_t remove;
        Keys after;
        // Removing 1 from {1, 2, 3} makes the second node the head, index 1. For {1} the index is
        // 1 as well, which is the null placed after the last node.
        size_t head; // index in `before` of the resulting head
    };
    const Case cases[] = {
        {{1, 2, 3, 2}, 2, {1, 3, 2}, 0}, {{1, 2, 3}, 1, {2, 3}, 1}, {{1, 2, 3}, 3, {1, 2}, 0},
        {{1, 2, 3}, 4, {1, 2, 3}, 0},    {{1}, 1, {}, 1},
    };
    for (const Case &c : cases) {
        qx_list_t *list = nullptr;
        std::vector<qx_list_t *> nodes;
        for (uintptr_t k : c.before) {
            list = qx_list_append(0, list, data(k));
            nodes.push_back(qx_list_last(list));
        }
        // Stands for the empty result, so that a case which removes the only node can name its
        // expected head by index like the others.
        nodes.push_back(nullptr);
        const uint32_t cached = cached_nodes();
        qx_list_t *result = qx_list_remove(list, data(c.remove));
        EXPECT_EQ(result, nodes[c.head]) << "removing " << c.remove;
        EXPECT_EQ(contents(result), c.after) << "removing " << c.remove;
        // The difference in length is 1 when a node matched and 0 when none did, as for 4 in {1,
        // 2, 3}; the removed node must be back in the cache at once.
        EXPECT_EQ(cached_nodes(), cached + c.before.size() - c.after.size());
        qx_list_free(result);
    }
}

TEST(List, UnlinkSplitAndConcatRelinkWithoutReleasing) {
    qx_list_t *list = make_list({1, 2, 3, 4});
    const uint32_t cached = cached_nodes();
    qx_list_t *first = list;
    list = qx_list_unlink(list, first);
    // An unlinked node must have both links cleared: it is then a list of one, and the
    // concatenations below use first and middle that way.
    EXPECT_EQ(first->next, nullptr);
    EXPECT_EQ(first->prev, nullptr);
    EXPECT_EQ(contents(list), (Keys{2, 3, 4}));
    EXPECT_EQ(list->prev, nullptr);

    qx_list_t *middle = list->next;
    // Unlinking a node that is not the head returns the head unchanged, whereas unlinking first
    // above moved the head to its successor.
    EXPECT_EQ(qx_list_unlink(list, middle), list);
    EXPECT_EQ(contents(list), (Keys{2, 4}));

    qx_list_split(list); // a head: nothing happens
    EXPECT_EQ(contents(list), (Keys{2, 4}));
    qx_list_t *tail = list->next;
    qx_list_split(tail);
    EXPECT_EQ(contents(list), (Keys{2}));
    EXPECT_EQ(contents(tail), (Keys{4}));

    // The inner call joins {2} and {4}, the outer one puts the detached {3} in front, giving {3,
    // 2, 4}. The result is the head of the first argument.
    list = qx_list_concat(middle, qx_list_concat(list, tail));
    EXPECT_EQ(contents(list), (Keys{3, 2, 4}));
    EXPECT_EQ(qx_list_concat(first, nullptr), first);
    EXPECT_EQ(qx_list_concat(nullptr, first), first);
    EXPECT_EQ(cached_nodes(), cached) << "nothing went back to the cache";
    // Joining the last loose node to the list lets one call release all four nodes.
    qx_list_free(qx_list_concat(list, first));
}

TEST(List, ReverseAndFind) {
    qx_list_t *list = make_list({1, 2, 3, 2});
    qx_list_t *second = list->next;
    EXPECT_EQ(qx_list_find(list, data(2)), second) << "the first match";
    EXPECT_EQ(qx_list_find(list, data(5)), nullptr);
    list = qx_list_reverse(list);
    EXPECT_EQ(contents(list), (Keys{2, 3, 2, 1}));
    // Two reversals must bring back the same head node, not merely the same data, so list is still
    // valid for the release below.
    EXPECT_EQ(qx_list_reverse(qx_list_reverse(list)), list);
    qx_list_free(list);
}

// Compares instead of subtracting, because a difference of two uintptr_t values wraps and does not
// fit an int. The third argument is the user pointer given to qx_list_sort, null in this test.
int by_key(const void *a, const void *b, void *) {
    return key(a) < key(b) ? -1 : key(a) > key(b);
}

int all_equal(const void *, const void *, void *) {
    return 0;
}

// With a comparison that calls everything equal, the result shows how ties fall. {1, 2} splits
// into {1} and {2}, and the second half goes first: {2, 1}. Five items split into {1, 2, 3} and
// {4, 5}, which become {3, 2, 1} and {5, 4} and merge to {5, 4, 3, 2, 1}. The sort is therefore
// not stable, and the model in the randomized run relies on this exact order.
TEST(List, SortOrdersAndGivesTiesToTheSecondHalf) {
    struct Case {
        Keys before;
        qx_list_compare_fn compare;
        Keys after;
    };
    const Case cases[] = {
        {{3, 1, 2}, by_key, {1, 2, 3}},
        {{1}, by_key, {1}},
        {{5, 4, 3, 2, 1, 0}, by_key, {0, 1, 2, 3, 4, 5}},
        {{1, 2}, all_equal, {2, 1}},
        {{1, 2, 3, 4, 5}, all_equal, {5, 4, 3, 2, 1}},
    };
    for (const Case &c : cases) {
        qx_list_t *list = nullptr;
        for (uintptr_t k : c.before)
            list = qx_list_append(0, list, data(k));
        // The node addresses are collected before the sort, since afterwards the old order is
        // lost. Equal sets show that no node was added, dropped or replaced.
        const std::set<qx_list_t *> nodes = [&] {
            std::set<qx_list_t *> s;
            for (qx_list_t *n = list; n; n = n->next)
                s.insert(n);
            return s;
        }();
        list = qx_list_sort(list, c.compare, nullptr);
        EXPECT_EQ(contents(list), c.after);
        EXPECT_EQ(qx_list_last(list)->next, nullptr);
        std::set<qx_list_t *> after;
        for (qx_list_t *n = list; n; n = n->next)
            after.insert(n);
        EXPECT_EQ(after, nodes) << "the same nodes, relinked";
        qx_list_free(list);
    }
}

TEST(List, ReleasedNodesArePoisonedAndReusedAsTheyLie) {
    qx_list_t *node = qx_list_append(42, nullptr, data(9));
    // Must be read before the release: this is the top of the stack at that moment, and the
    // released node will link to it.
    void *below = qx_list_thread_cache.free_list;
    qx_list_free_node(node);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(node->prev), uintptr_t{0xfaceb00b});

    // The explicit form hands the node out as it lies: the stale link where value was, the
    // poison, the old data.
    qx_list_t *stale = qx_list_alloc_tc(&qx_list_thread_cache);
    ASSERT_EQ(stale, node) << "the thread cache is a stack";
    // The link overlays the start of the node, where the int32_t value lies, and is wider than
    // that field on a 64-bit platform. Copying the bytes reads it whole without going through a
    // field of the wrong type.
    void *link;
    std::memcpy(&link, stale, sizeof link);
    EXPECT_EQ(link, below);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(stale->prev), uintptr_t{0xfaceb00b});
    EXPECT_EQ(stale->data, data(9));
    // The node goes back on top of the stack, so that the default form below takes the same one
    // and its cleared fields can be told from the stale ones just seen.
    qx_list_free_node_tc(&qx_list_thread_cache, stale);

    qx_list_t *clean = qx_list_alloc();
    ASSERT_EQ(clean, node);
    EXPECT_EQ(clean->value, 0);
    EXPECT_EQ(clean->next, nullptr);
    EXPECT_EQ(clean->prev, nullptr);
    EXPECT_EQ(clean->data, nullptr);
    qx_list_free_node(clean);
}

TEST(List, FreeReleasesFromTheGivenNodeOn) {
    qx_list_t *list = make_list({1, 2, 3});
    const uint32_t cached = cached_nodes();
    qx_list_t *second = list->next;
    // Cuts the list before the release. Without this the first node would still point at released
    // nodes, and the check of what is left would walk into the cache.
    qx_list_split(second);
    qx_list_free(second);
    EXPECT_EQ(cached_nodes(), cached + 2);
    EXPECT_EQ(contents(list), (Keys{1}));
    qx_list_free_tc(&qx_list_thread_cache, list);
    EXPECT_EQ(cached_nodes(), cached + 3);
}

TEST(List, FreeFullReleasesEveryNonNullDataWithTheAllocator) {
    // The reports are warnings and the initial print level is Alert, so without this guard nothing
    // would be captured.
    VerboseLog open;
    // Blocks laid out by hand as already released: qx_free reports them and leaves them alone,
    // so each report shows one release of data.
    struct FakeBlock {
        // The header comes directly before user in the struct, as in a real block, so qx_free can
        // find the freed state from the user pointer alone.
        qx_malloc_hdr_t hdr{0, QX_MALLOC_FREED, 0, 0, 0};
        char user[8];
    } fakes[2];
    qx_list_t *list = qx_list_append(0, nullptr, fakes[0].user);
    // A node with null data must bring no report, yet the node itself is released like the others,
    // which is why the count below rises by 4.
    list = qx_list_append(0, list, nullptr);
    list = qx_list_append(0, list, qx_malloc("test_data", 10)); // truly released
    list = qx_list_append(0, list, fakes[1].user);
    const uint32_t cached = cached_nodes();

    StderrCapture capture;
    qx_list_free_full(list);
    std::string expected;
    // The reports must come in list order, fakes[0] and then fakes[1]. The null and the truly
    // allocated block add no line, so a second release of either kind would show as extra text.
    for (auto &fake : fakes) {
        char line[128];
        std::snprintf(line, sizeof line,
                      "[General:Warning] QX-BADNESS at malloc:227/qx_free(): FREE: pointer %p "
                      "is already freed\n",
                      static_cast<void *>(fake.user));
        expected += line;
    }
    EXPECT_EQ(capture.text(), expected);
    EXPECT_EQ(cached_nodes(), cached + 4);
}

TEST(List, OwnThreadCacheSharesTheListCache) {
    qx_cache_thread_t tc{};
    qx_list_thread_init(&tc);
    EXPECT_EQ(tc.pool, &qx_list_cache);
    EXPECT_EQ(tc.highwater, QX_LIST_HIGHWATER);
    EXPECT_EQ(tc.midwater, QX_LIST_MIDWATER);
    EXPECT_EQ(tc.lowwater, QX_LIST_LOWWATER);

    qx_list_t *list = qx_list_prepend_tc(&tc, 1, nullptr, data(1));
    list = qx_list_append_tc(&tc, 2, list, data(2));
    // These nodes are taken through tc and later released through the default thread cache, which
    // works because both caches belong to qx_list_cache.
    qx_list_t *copy = qx_list_copy_tc(&tc, list);
    list = qx_list_remove_tc(&tc, list, data(1));
    EXPECT_EQ(contents(list), (Keys{2}));
    // Nodes may go back through either thread cache.
    qx_list_free(copy);
    qx_list_free_tc(&tc, list);
    // Both counts are read before the fini call, which moves the held nodes into the list cache;
    // afterwards the number held could no longer be known.
    const uint32_t held = tc.count;
    const uint32_t pool = qx_list_cache.pool_avail;
    qx_list_thread_fini(&tc);
    EXPECT_EQ(qx_list_cache.pool_avail, pool + held);
    EXPECT_EQ(tc.free_list, nullptr);
}

// A thread cache of a fixed-size cache can run dry. Each operation that needs a node then
// returns null and leaves the lists as they were, and a copy that runs dry half-way gives back
// the nodes it took.
TEST(List, OperationsOnADryCacheFailAndLeaveTheListsAlone) {
    qx_cache_t three_nodes{};
    ASSERT_EQ(qx_cache_init(&three_nodes, "Three", 3, sizeof(qx_list_t), "qx_list_t"), 1);
    qx_cache_thread_t tc{};
    qx_cache_thread_init(&three_nodes, &tc, 100, 3, 0);
    const auto held = [&] { return tc.count + three_nodes.pool_avail; };
    // Both source lists come from the default cache, so all three nodes of the small cache are
    // still available for the operations under test.
    qx_list_t *four = make_list({1, 2, 3, 4});
    qx_list_t *three = make_list({5, 6, 7});

    // The copy needs four nodes and the cache has three, so it fails on the last one. A copy that
    // kept what it had taken would leave held() at 0 instead of 3.
    EXPECT_EQ(qx_list_copy_tc(&tc, four), nullptr);
    EXPECT_EQ(held(), 3u) << "the half-made copy's nodes went back";
    EXPECT_EQ(contents(four), (Keys{1, 2, 3, 4}));

    // This copy needs exactly three nodes, so it succeeds and drains the cache. Every call up to
    // the release of copy then meets a cache with nothing left.
    qx_list_t *copy = qx_list_copy_tc(&tc, three);
    ASSERT_EQ(held(), 0u);
    EXPECT_EQ(qx_list_append_tc(&tc, 9, three, data(9)), nullptr);
    EXPECT_EQ(qx_list_prepend_tc(&tc, 9, three->next, data(9)), nullptr);
    EXPECT_EQ(qx_list_copy_tc(&tc, three), nullptr);
    EXPECT_EQ(qx_list_alloc_tc(&tc), nullptr);
    EXPECT_EQ(contents(three), (Keys{5, 6, 7})) << "both directions still agree";
    EXPECT_EQ(contents(copy), (Keys{5, 6, 7}));

    // The copy must go back through tc, because its nodes belong to three_nodes. The two source
    // lists go back through the default form for the same reason.
    qx_list_free_tc(&tc, copy);
    EXPECT_EQ(held(), 3u);
    qx_list_free(four);
    qx_list_free(three);
    // The thread cache is closed first because it returns its nodes to three_nodes, which must
    // still exist then.
    qx_cache_thread_fini(&three_nodes, &tc);
    qx_cache_fini(&three_nodes);
}

// ---- Randomized run against a model ----

struct Node {
    // The address of the real node is kept beside its contents, so the run can check that an
    // operation relinked the expected nodes and did not just produce equal data.
    qx_list_t *node;
    void *data;
    int32_t value;
};
using Model = std::list<Node>;

// The last enumerator is the number of kinds, used as the bound for the random choice; it is not a
// kind itself.
enum SortKind { kAscending, kDescending, kAllEqual, kModThree, kHashed, kSortKinds };

// The real sort and model_sort both use this function, so they agree on what is a tie. The user
// pointer must point at a SortKind that outlives the sort.
int compare_by_kind(const void *a, const void *b, void *user) {
    const auto kind = *static_cast<const SortKind *>(user);
    auto rank = [kind](const void *p) -> uint64_t {
        const uint64_t k = key(p);
        switch (kind) {
        case kAscending:
            return k;
        case kDescending:
            // The complement reverses the order: a larger key has a smaller complement.
            return ~k;
        case kAllEqual:
            return 0;
        case kModThree:
            // Keys 0 to 11 fall into three ranks of four, so many different keys tie.
            return k % 3;
        default:
            // The product wraps modulo 2 to the 64th, and the shift keeps its top three bits,
            // giving a rank from 0 to 7 that has little to do with the key's order.
            return (k * 0x9E3779B97F4A7C15ull) >> 61;
        }
    };
    const uint64_t ra = rank(a), rb = rank(b);
    return ra < rb ? -1 : ra > rb;
}

// The model of the sort: split after ceil(n / 2), sort each half, merge with ties to the
// second half.
Model model_sort(Model m, SortKind kind) {
    if (m.size() < 2)
        return m;
    Model second;
    // For five entries (5 + 1) / 2 is 3, so m keeps three and second gets two. An odd entry stays
    // in the first half; moving it to the other would change the order of ties.
    second.splice(second.begin(), m, std::next(m.begin(), (m.size() + 1) / 2), m.end());
    Model a = model_sort(std::move(m), kind), b = model_sort(std::move(second), kind), out;
    while (!a.empty() && !b.empty()) {
        // The first half is taken only when strictly smaller, so an equal pair takes from b, the
        // second half.
        Model &from = compare_by_kind(a.front().data, b.front().data, &kind) < 0 ? a : b;
        out.splice(out.end(), from, from.begin());
    }
    // At least one of the two is empty by now, and splicing an empty list does nothing, so the
    // order of these two lines does not matter.
    out.splice(out.end(), a);
    out.splice(out.end(), b);
    return out;
}

// Walks the real list no further than the model allows, comparing node identity, both links,
// data and value, then its length and last node.
void expect_matches(qx_list_t *head, const Model &model) {
    // A failed ASSERT leaves only this function, so the caller has to check for a fatal failure
    // itself before it goes on.
    const qx_list_t *prev = nullptr;
    qx_list_t *node = head;
    size_t i = 0;
    for (const Node &m : model) {
        ASSERT_EQ(node, m.node) << "node " << i;
        ASSERT_EQ(node->prev, prev) << "node " << i;
        ASSERT_EQ(node->data, m.data) << "node " << i;
        ASSERT_EQ(node->value, m.value) << "node " << i;
        prev = node;
        node = node->next;
        i++;
    }
    ASSERT_EQ(node, nullptr) << "the list runs past " << model.size() << " nodes";
    ASSERT_EQ(qx_list_length(head), model.size());
    // After the loop prev is the last node visited, or null for an empty model, which is also what
    // qx_list_last gives for an empty list.
    ASSERT_EQ(qx_list_last(head), prev);
}

// The operations that use a thread cache, through either form.
class Forms {
  public:
    // The generator is shared with the test by reference, so the choice of form is part of the one
    // random sequence and repeats with the same seed. It must outlive this object.
    explicit Forms(std::mt19937_64 &rng) : rng_(rng) { qx_list_thread_init(&own_); }
    // Returns the nodes still held to the list cache. It has to run before expect_all_back, which
    // looks only at the default thread cache and the list cache.
    ~Forms() { qx_list_thread_fini(&own_); }
    // A copy would hold the same stack of free nodes as the original, and both would hand out and
    // return the same nodes.
    Forms(const Forms &) = delete;
    Forms &operator=(const Forms &) = delete;

    qx_list_t *prepend(int32_t v, qx_list_t *sibling, void *d) {
        return own() ? qx_list_prepend_tc(&own_, v, sibling, d) : qx_list_prepend(v, sibling, d);
    }
    qx_list_t *append(int32_t v, qx_list_t *list, void *d) {
        return own() ? qx_list_append_tc(&own_, v, list, d) : qx_list_append(v, list, d);
    }
    qx_list_t *copy(qx_list_t *list) {
        return own() ? qx_list_copy_tc(&own_, list) : qx_list_copy(list);
    }
    qx_list_t *remove(qx_list_t *list, void *d) {
        return own() ? qx_list_remove_tc(&own_, list, d) : qx_list_remove(list, d);
    }
    void free_node(qx_list_t *node) {
        own() ? qx_list_free_node_tc(&own_, node) : qx_list_free_node(node);
    }
    void free(qx_list_t *list) { own() ? qx_list_free_tc(&own_, list) : qx_list_free(list); }

  private:
    bool own() { return rng_() & 1; }
    std::mt19937_64 &rng_;
    qx_cache_thread_t own_{};
};

// Every node the run handed out must be on the default thread cache's stack or in the list
// cache's free list, each exactly once.
void expect_all_back(const std::set<qx_list_t *> &seen) {
    std::set<void *> free_nodes;
    uint32_t stack = 0, pool = 0;
    // A free node begins with the pointer to the next one, so the stack can be walked without
    // knowing the node type.
    for (void *p = qx_list_thread_cache.free_list; p; p = *static_cast<void **>(p), stack++)
        free_nodes.insert(p);
    for (void *p = qx_list_cache.free_list; p; p = *static_cast<void **>(p), pool++)
        free_nodes.insert(p);
    EXPECT_EQ(stack, qx_list_thread_cache.count);
    EXPECT_EQ(pool, qx_list_cache.pool_avail);
    // The set keeps one entry per address, so a node met twice makes it smaller than the sum of
    // the two walks.
    EXPECT_EQ(free_nodes.size(), size_t{stack} + pool) << "a node is free twice";
    // Reaches beyond this run: a node that an earlier test in the same process kept would leave
    // the sum short of a multiple.
    EXPECT_EQ(cached_nodes() % QX_LIST_MIDWATER, 0u) << "whole growth blocks";
    for (qx_list_t *node : seen)
        ASSERT_TRUE(free_nodes.count(node)) << "node " << node << " did not come back";
}

TEST(List, RandomOperationsMatchAModel) {
    const qxtest::Seed seed;
    std::mt19937_64 rng(seed.value());
    // n must not be zero, as it is the divisor. Calls with a model's size are covered because
    // lists that become empty are dropped at the end of the step.
    auto below = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    constexpr size_t kMaxLists = 4, kMaxNodes = 3000;

    std::set<qx_list_t *> seen;
    {
        // The inner block ends the life of forms, and with it its thread cache, before the final
        // check. The set of seen nodes is declared outside because it is needed after that.
        Forms forms(rng);
        std::vector<qx_list_t *> heads;
        std::vector<Model> models;
        auto total = [&] {
            size_t n = 0;
            for (const Model &m : models)
                n += m.size();
            return n;
        };
        auto node_at = [&](size_t li, size_t pos) { return std::next(models[li].begin(), pos); };
        // heads and models run in parallel: index i in both means the same list, so every erase or
        // insert must be made in both. It also serves for an emptied list, whose head is null.
        auto drop = [&](size_t li) {
            forms.free(heads[li]);
            heads.erase(heads.begin() + li);
            models.erase(models.begin() + li);
        };
        // Adding an entry may move the storage of both vectors, so references into them must not
        // be used after this call.
        auto track = [&](qx_list_t *head, const Model &m) {
            for (const Node &n : m)
                seen.insert(n.node);
            heads.push_back(head);
            models.push_back(m);
        };

        for (int step = 0; step < 4000; step++) {
            // With no lists a new one must be started; otherwise this happens one time in eight
            // while there are fewer than four. The continue skips the checks below, so the new
            // list is first checked in a later step.
            if (heads.empty() || (heads.size() < kMaxLists && below(8) == 0)) {
                void *d = data(below(12));
                const auto v = static_cast<int32_t>(rng());
                qx_list_t *head = forms.prepend(v, nullptr, d);
                track(head, {{head, d, v}});
                continue;
            }
            const size_t li = below(heads.size());
            // Both references hold only until the vectors change size. The cases that add or erase
            // entries do so as their last action.
            qx_list_t *&head = heads[li];
            Model &model = models[li];
            void *d = data(below(12)); // few keys: duplicates and ties are common
            const auto v = static_cast<int32_t>(rng());
            // Growing operations outweigh shrinking ones, so that lists reach hundreds of nodes.
            constexpr int kOps[] = {0, 0, 0, 0, 1, 1, 1, 2, 3, 4, 5, 6, 7, 8, 8, 9};
            // Above 3000 nodes the step drops the chosen list. Otherwise one of 16 entries is
            // drawn: prepend has 4 of them, append 3, dropping a list 1.
            const int op = total() > kMaxNodes ? 9 : kOps[below(std::size(kOps))];
            SCOPED_TRACE(testing::Message() << "step " << step << ", op " << op);
            switch (op) {
            case 0: { // prepend in front of any node
                const size_t pos = below(model.size());
                auto it = node_at(li, pos);
                qx_list_t *node = forms.prepend(v, it->node, d);
                ASSERT_NE(node, nullptr);
                seen.insert(node);
                model.insert(it, {node, d, v});
                // Only a node put in front of the old head becomes the head; for any other
                // position the returned node lies inside the list.
                if (pos == 0)
                    head = node;
                break;
            }
            case 1: { // append
                qx_list_t *old = head;
                head = forms.append(v, head, d);
                ASSERT_EQ(head, old);
                // Append returns the head, so the new node has to be looked up at the end.
                qx_list_t *node = qx_list_last(head);
                seen.insert(node);
                model.push_back({node, d, v});
                break;
            }
            case 2: { // remove the first node holding d, if any
                head = forms.remove(head, d);
                for (auto it = model.begin(); it != model.end(); ++it)
                    if (it->data == d) {
                        // Only the first match goes, as in the real list. The erase also
                        // invalidates the iterator, so the loop must stop here.
                        model.erase(it);
                        break;
                    }
                break;
            }
            case 3: { // unlink any node, then release it
                auto it = node_at(li, below(model.size()));
                qx_list_t *node = it->node;
                head = qx_list_unlink(head, node);
                ASSERT_EQ(node->next, nullptr);
                ASSERT_EQ(node->prev, nullptr);
                model.erase(it);
                forms.free_node(node);
                break;
            }
            case 4: { // split in front of any node; the rest becomes a list of its own
                const size_t pos = below(model.size());
                auto it = node_at(li, pos);
                qx_list_t *rest = it->node;
                qx_list_split(rest);
                // At position 0 the split does nothing and rest is the head itself; tracking it
                // would enter one list twice and release it twice. Otherwise the model keeps its
                // first pos entries and the others move to the new list.
                if (pos > 0) {
                    Model tail;
                    tail.splice(tail.begin(), model, it, model.end());
                    track(rest, tail);
                }
                break;
            }
            case 5: { // concatenate with another list (or with the empty list)
                const size_t lj = below(heads.size());
                // Joining a list to itself would tie it into a ring, so this draw tests the empty
                // list on either side instead.
                if (lj == li) {
                    ASSERT_EQ(qx_list_concat(head, nullptr), head);
                    ASSERT_EQ(qx_list_concat(nullptr, head), head);
                    break;
                }
                head = qx_list_concat(head, heads[lj]);
                model.splice(model.end(), models[lj]);
                // The nodes now belong to the joined list, so the entry is erased without a
                // release; drop would free them while they are in use. Index li may be off by one
                // after this.
                heads.erase(heads.begin() + lj);
                models.erase(models.begin() + lj);
                break;
            }
            case 6:
                head = qx_list_reverse(head);
                model.reverse();
                break;
            case 7: { // copy: the copy is checked from here on
                if (heads.size() == kMaxLists)
                    break;
                qx_list_t *copy = forms.copy(head);
                Model m;
                qx_list_t *node = copy;
                for (const Node &n : model) {
                    ASSERT_NE(node, nullptr);
                    // The model expects value 0 in the copy whatever the source held, while data
                    // is carried over.
                    m.push_back({node, n.data, 0});
                    node = node->next;
                }
                track(copy, m);
                break;
            }
            case 8: {
                auto kind = static_cast<SortKind>(below(kSortKinds));
                head = qx_list_sort(head, compare_by_kind, &kind);
                model = model_sort(std::move(model), kind);
                break;
            }
            default:
                drop(li);
                break;
            }
            // A list that lost its last node is gone.
            for (size_t i = heads.size(); i-- > 0;)
                if (models[i].empty()) {
                    // The real head must have become null along with the model. Walking from the
                    // back lets drop erase an entry without shifting those still to be visited.
                    ASSERT_EQ(heads[i], nullptr);
                    drop(i);
                }
            // Check every list: an operation on one must not disturb the others.
            for (size_t i = 0; i < heads.size(); i++) {
                expect_matches(heads[i], models[i]);
                ASSERT_FALSE(HasFatalFailure()) << "list " << i;
            }
            // below(0) would divide by zero, so nothing is drawn when the step dropped the last
            // list.
            const size_t probe = heads.empty() ? 0 : below(heads.size());
            if (!heads.empty()) {
                // Drawn from the same twelve keys as the data, so the search meets hits,
                // duplicates and misses; for a miss both sides must be null.
                void *want = data(below(12));
                qx_list_t *found = nullptr;
                for (const Node &n : models[probe])
                    if (n.data == want) {
                        found = n.node;
                        break;
                    }
                ASSERT_EQ(qx_list_find(heads[probe], want), found);
            }
        }
        // The remaining lists are released while forms still exists, since its destructor is what
        // hands the last nodes back.
        while (!heads.empty())
            drop(0);
    }
    expect_all_back(seen);
}

} // namespace
