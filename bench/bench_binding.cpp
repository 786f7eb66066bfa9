// Per-call cost of newMsg(i).cmd() with the object dropped, against a pure-Python class with one
// slot doing the same (construct, read the number back, drop), in one embedded interpreter.
//
//   bench_binding <libpython> <folder holding the module> [benchmark flags]
//
// The interpreter library is loaded at run time, so one executable serves Python 2.7 and 3.x;
// every entry point used here has the same signature in both. Each row times a Python loop of
// kCalls statements; a third row times the bare loop, so that the rows can be read net of it.
// Before timing, the program checks that both rows compute the same numbers and exits with 1
// when they do not.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr int kCalls = 1000;

// Python objects are opaque here: the interpreter's headers are not included.
using Object = void;

struct Interpreter {
    void (*initialize)();
    int (*run_simple_string)(const char *, void *);
    Object *(*add_module)(const char *);
    Object *(*module_get_dict)(Object *);
    Object *(*dict_get_item_string)(Object *, const char *);
    Object *(*call_object)(Object *, Object *);
    void (*dec_ref)(Object *);
    void (*print_error)();
};

template <typename Function>
void bind(void *library, const char *name, Function &function) {
    function = reinterpret_cast<Function>(dlsym(library, name));
    if (!function) {
        std::fprintf(stderr, "bench_binding: the interpreter library has no %s\n", name);
        std::exit(1);
    }
}

// Loads the interpreter library where the extension module can see its symbols.
Interpreter load_interpreter(const char *path) {
    void *library = dlopen(path, RTLD_NOW | RTLD_GLOBAL);
    if (!library) {
        std::fprintf(stderr, "bench_binding: %s\n", dlerror());
        std::exit(1);
    }
    Interpreter python;
    bind(library, "Py_Initialize", python.initialize);
    bind(library, "PyRun_SimpleStringFlags", python.run_simple_string);
    bind(library, "PyImport_AddModule", python.add_module);
    bind(library, "PyModule_GetDict", python.module_get_dict);
    bind(library, "PyDict_GetItemString", python.dict_get_item_string);
    bind(library, "PyObject_CallObject", python.call_object);
    bind(library, "Py_DecRef", python.dec_ref);
    bind(library, "PyErr_Print", python.print_error);
    return python;
}

// The timed statements, each in a function so that the loop runs as compiled code; CALLS is
// set in front of it.
constexpr const char kSetup[] = R"(
import sys
from QXMsgv14_0 import newMsg
try:
    steps = xrange
except NameError:
    steps = range

class Slot(object):
    __slots__ = ('number',)

    def __init__(self, number):
        self.number = number

    def cmd(self):
        return self.number

def module_class():
    for i in steps(CALLS):
        newMsg(i).cmd()

def python_class():
    for i in steps(CALLS):
        Slot(i).cmd()

def loop_only():
    for i in steps(CALLS):
        pass

# Both rows must compute the same numbers, or comparing their times means nothing.
for number in (0, 5, CALLS - 1):
    if newMsg(number).cmd() != Slot(number).cmd():
        raise AssertionError('newMsg(%d).cmd() is not Slot(%d).cmd()' % (number, number))

sys.stdout.write('python: %s\n' % sys.version.split()[0])
sys.stdout.flush()
)";

Interpreter python;

void run_statements(benchmark::State &state, Object *function) {
    for (auto _ : state) {
        Object *result = python.call_object(function, nullptr);
        if (!result) {
            python.print_error();
            state.SkipWithError("the statement raised");
            break;
        }
        python.dec_ref(result);
    }
    state.counters["per_call"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kCalls,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Prints the usual table and keeps each row's time per call for the ratio: the median when the
// run has repetitions, else the one measurement.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    RatioReporter() : ConsoleReporter(OO_None) {}
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (!run.error_occurred && (run.run_type == Run::RT_Iteration || median))
                per_call_ns[run.run_name.function_name] =
                    run.real_accumulated_time * 1e9 / static_cast<double>(run.iterations * kCalls);
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> per_call_ns;
};

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_binding LIBPYTHON MODULE_FOLDER [benchmark flags]\n");
        return 2;
    }
    python = load_interpreter(argv[1]);
    setenv("PYTHONPATH", argv[2], 1);
    python.initialize();
    std::string setup = "CALLS = " + std::to_string(kCalls) + "\n" + kSetup;
    if (python.run_simple_string(setup.c_str(), nullptr) != 0)
        return 1;
    Object *globals = python.module_get_dict(python.add_module("__main__"));
    const char *const rows[] = {"module_class", "python_class", "loop_only"};
    for (const char *row : rows) {
        Object *function = python.dict_get_item_string(globals, row); // borrowed
        benchmark::RegisterBenchmark(row, run_statements, function)->Unit(benchmark::kMicrosecond);
    }
    benchmark::AddCustomContext("libpython", argv[1]);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    auto &ns = reporter.per_call_ns;
    if (ns.count("module_class") && ns.count("python_class") && ns.count("loop_only")) {
        double loop = ns["loop_only"];
        std::printf("per call: newMsg(i).cmd() %.1f ns, Slot(i).cmd() %.1f ns, loop %.1f ns\n",
                    ns["module_class"], ns["python_class"], loop);
        std::printf("ratio Slot/newMsg: %.2f (%.2f net of the loop); above 1 the module is "
                    "faster\n",
                    ns["python_class"] / ns["module_class"],
                    (ns["python_class"] - loop) / (ns["module_class"] - loop));
    }
    return 0;
}
