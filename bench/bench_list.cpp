// List operations side by side with GLib's GList on the same data: building by prepend, copy,
// reverse and sort of 10^3, 10^5 and 10^6 nodes, and building by append (both sides walk the
// whole list on every append) of 10^3 and 10^4 nodes.
#include <qxmsg/init.h>
#include <qxmsg/list.h>

#include <benchmark/benchmark.h>
#include <glib.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

namespace {

void *key_data(uintptr_t i) {
    return reinterpret_cast<void *>(i + 1);
}

// The sort's order: the keys mixed with a salt that changes before every sort, so that each
// sort starts from an order that looks random to it. Both sides call the same function.
uint64_t salt = 0;

int compare_keys(const void *a, const void *b) {
    auto mix = [](const void *p) {
        return (reinterpret_cast<uintptr_t>(p) ^ salt) * 0x9E3779B97F4A7C15ull;
    };
    const uint64_t ma = mix(a), mb = mix(b);
    return (ma > mb) - (ma < mb);
}

int qx_compare(const void *a, const void *b, void *) {
    return compare_keys(a, b);
}

gint glib_compare(gconstpointer a, gconstpointer b) {
    return compare_keys(a, b);
}

// The list unit, through its default thread cache.
struct Qx {
    using Node = qx_list_t;
    static Node *prepend(Node *list, void *data) { return qx_list_prepend(0, list, data); }
    static Node *append(Node *list, void *data) { return qx_list_append(0, list, data); }
    static Node *copy(Node *list) { return qx_list_copy(list); }
    static Node *reverse(Node *list) { return qx_list_reverse(list); }
    static Node *sort(Node *list) { return qx_list_sort(list, qx_compare, nullptr); }
    static void free(Node *list) { qx_list_free(list); }
    static Node *alloc_node() { return qx_list_alloc(); }
    static void free_node(Node *node) { qx_list_free_node(node); }
};

// The peer.
struct Glib {
    using Node = GList;
    static Node *prepend(Node *list, void *data) { return g_list_prepend(list, data); }
    static Node *append(Node *list, void *data) { return g_list_append(list, data); }
    static Node *copy(Node *list) { return g_list_copy(list); }
    static Node *reverse(Node *list) { return g_list_reverse(list); }
    static Node *sort(Node *list) { return g_list_sort(list, glib_compare); }
    static void free(Node *list) { g_list_free(list); }
    static Node *alloc_node() { return g_list_alloc(); }
    static void free_node(Node *node) { g_list_free_1(node); }
};

// Both allocators hand out nodes in the order they were last released, so every row would
// inherit the order that earlier rows left (a sorted list scatters it). Each row starts with
// the side's free nodes released from the highest address down, so that the next ones handed
// out run upwards through memory.
template <class L>
void fresh_order(size_t n) {
    std::vector<typename L::Node *> nodes(n);
    for (auto &node : nodes)
        node = L::alloc_node();
    std::sort(nodes.begin(), nodes.end(), std::greater<>());
    for (auto *node : nodes)
        L::free_node(node);
}

// A list's data pointers in order, for the rows' checks: each row ends by comparing what its
// operation produced with what a vector model of it gives.
template <class Node>
std::vector<void *> contents(const Node *list) {
    std::vector<void *> out;
    for (; list; list = list->next)
        out.push_back(list->data);
    return out;
}

// The keys from n - 1 down to 0, as building by prepend leaves them.
std::vector<void *> prepended(size_t n) {
    std::vector<void *> keys;
    for (size_t i = n; i-- > 0;)
        keys.push_back(key_data(i));
    return keys;
}

template <class Node>
void check(benchmark::State &state, const Node *list, const std::vector<void *> &expected) {
    if (contents(list) != expected)
        state.SkipWithError("the list differs from its model");
}

template <class L>
typename L::Node *build(size_t n) {
    typename L::Node *list = nullptr;
    for (size_t i = 0; i < n; i++)
        list = L::prepend(list, key_data(i));
    return list;
}

// A list of the given length for the operations that need one, released at the end.
template <class L>
struct Source {
    typename L::Node *list;
    explicit Source(size_t n) : list(build<L>(n)) {}
    ~Source() { L::free(list); }
    Source(const Source &) = delete;
    Source &operator=(const Source &) = delete;
};

template <class L>
void BM_Prepend(benchmark::State &state) {
    const auto n = static_cast<size_t>(state.range(0));
    fresh_order<L>(n);
    for (auto _ : state) {
        typename L::Node *list = build<L>(n);
        benchmark::DoNotOptimize(list);
        L::free(list);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
    Source<L> last(n);
    check(state, last.list, prepended(n));
}

template <class L>
void BM_Append(benchmark::State &state) {
    const auto n = static_cast<size_t>(state.range(0));
    fresh_order<L>(n);
    for (auto _ : state) {
        typename L::Node *list = nullptr;
        for (size_t i = 0; i < n; i++)
            list = L::append(list, key_data(i));
        benchmark::DoNotOptimize(list);
        L::free(list);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
    const size_t m = std::min<size_t>(n, 1000); // the check stays cheap: appending is quadratic
    typename L::Node *list = nullptr;
    for (size_t i = 0; i < m; i++)
        list = L::append(list, key_data(i));
    std::vector<void *> expected = prepended(m);
    std::reverse(expected.begin(), expected.end());
    check(state, list, expected);
    L::free(list);
}

template <class L>
void BM_Copy(benchmark::State &state) {
    const auto n = static_cast<size_t>(state.range(0));
    fresh_order<L>(2 * n);
    Source<L> source(n);
    for (auto _ : state) {
        typename L::Node *copy = L::copy(source.list);
        benchmark::DoNotOptimize(copy);
        L::free(copy);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
    typename L::Node *copy = L::copy(source.list);
    check(state, copy, prepended(n));
    L::free(copy);
}

template <class L>
void BM_Reverse(benchmark::State &state) {
    const auto n = static_cast<size_t>(state.range(0));
    fresh_order<L>(n);
    Source<L> source(n);
    for (auto _ : state) {
        source.list = L::reverse(source.list);
        benchmark::DoNotOptimize(source.list);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
    std::vector<void *> expected = prepended(n);
    if (state.iterations() % 2)
        std::reverse(expected.begin(), expected.end());
    check(state, source.list, expected);
}

template <class L>
void BM_Sort(benchmark::State &state) {
    const auto n = static_cast<size_t>(state.range(0));
    fresh_order<L>(n);
    Source<L> source(n);
    for (auto _ : state) {
        salt++;
        source.list = L::sort(source.list);
        benchmark::DoNotOptimize(source.list);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
    std::vector<void *> expected = prepended(n);
    std::sort(expected.begin(), expected.end(),
              [](const void *a, const void *b) { return compare_keys(a, b) < 0; });
    check(state, source.list, expected);
}

void sizes(benchmark::internal::Benchmark *b) {
    for (int64_t n : {1000, 100000, 1000000})
        b->Arg(n);
}

void append_sizes(benchmark::internal::Benchmark *b) {
    for (int64_t n : {1000, 10000})
        b->Arg(n);
}

BENCHMARK_TEMPLATE(BM_Prepend, Qx)->Apply(sizes);
BENCHMARK_TEMPLATE(BM_Prepend, Glib)->Apply(sizes);
BENCHMARK_TEMPLATE(BM_Copy, Qx)->Apply(sizes);
BENCHMARK_TEMPLATE(BM_Copy, Glib)->Apply(sizes);
BENCHMARK_TEMPLATE(BM_Reverse, Qx)->Apply(sizes);
BENCHMARK_TEMPLATE(BM_Reverse, Glib)->Apply(sizes);
BENCHMARK_TEMPLATE(BM_Sort, Qx)->Apply(sizes);
BENCHMARK_TEMPLATE(BM_Sort, Glib)->Apply(sizes);
BENCHMARK_TEMPLATE(BM_Append, Qx)->Apply(append_sizes);
BENCHMARK_TEMPLATE(BM_Append, Glib)->Apply(append_sizes);

// Both sides' node allocators hold enough nodes for the largest copy before timing starts: the
// list cache's blocks and GLib's slices are made once, outside the measurements.
template <class L>
void warm_up() {
    L::free(build<L>(2000000));
}

} // namespace

int main(int argc, char **argv) {
    qx_init(QX_INIT_LOG_ERROR);
    warm_up<Qx>();
    warm_up<Glib>();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    qx_fini();
    return 0;
}
