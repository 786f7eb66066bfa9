// The module seen from an embedding program: the traceback entries of its failure sites (none
// of which Python code can reach), the library start-up that the import runs, a pending
// exception surviving a QXMsg deallocation, and calls in every form answering as the
// interpreter's argument parser does. Built once per interpreter, with the module's
// traceback helper compiled in.
#include "traceback.h"

#include <qxmsg/init.h>
#include <qxmsg/log.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

namespace {

// Log thresholds before the import, and the imported module.
std::array<uint32_t, QX_LOG_AREA_COUNT> thresholds_before_import;
PyObject *module = nullptr;

// Calls module.name(args..., null); a new reference, or null with the exception set.
template <typename... Args>
PyObject *call(PyObject *module, const char *name, Args *...args) {
    PyObject *function = PyObject_GetAttrString(module, name);
    if (!function)
        return nullptr;
    PyObject *result = PyObject_CallFunctionObjArgs(function, args..., nullptr);
    Py_DECREF(function);
    return result;
}

// The exception pending now, as traceback.format_exception shows it; clears it.
std::string format_pending_exception() {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    PyObject *lines = nullptr, *text = nullptr;
    if (PyObject *formatter = PyImport_ImportModule("traceback")) {
        lines = call(formatter, "format_exception", type, value, traceback ? traceback : Py_None);
        Py_DECREF(formatter);
    }
    if (PyObject *empty = lines ? PyUnicode_FromString("") : nullptr) {
        text = call(empty, "join", lines);
        Py_DECREF(empty);
    }
    std::string out;
    if (PyObject *utf8 = text ? PyUnicode_AsUTF8String(text) : nullptr) {
        out = PyBytes_AsString(utf8);
        Py_DECREF(utf8);
    }
    Py_XDECREF(text);
    Py_XDECREF(lines);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return out;
}

TEST(TracebackEntry, ShowsTheSitesFunctionFileAndLine) {
    struct Case {
        const qxpy::FailureSite &site;
        const char *entry;
    };
    const Case cases[] = {
        {qxpy::kModuleSite, "  File \"QXMsgv14_0.cpp\", line 2, in QXMsgv14_0\n"},
        {qxpy::kMsgTypeSite, "  File \"QXMsgv14_0.cpp\", line 6, in QXMsgv14_0\n"},
        {qxpy::kRingbufTypeSite, "  File \"QXMsgv14_0.h\", line 7, in QXMsgv14_0\n"},
        {qxpy::kNewMsgSite, "  File \"QXMsgv14_0.cpp\", line 21, in QXMsgv14_0.newMsg\n"},
        {qxpy::kCmdSite, "  File \"QXMsgv14_0.cpp\", line 15, in QXMsgv14_0.QXMsg.cmd\n"},
    };
    for (const Case &c : cases) {
        PyErr_SetString(PyExc_SystemError, "Missing type object");
        qxpy::add_traceback(module, c.site);
        EXPECT_EQ(format_pending_exception(), std::string("Traceback (most recent call last):\n") +
                                                  c.entry + "SystemError: Missing type object\n");
    }
}

TEST(TracebackEntry, EntriesStackInCallOrderAndKeepTheException) {
    PyErr_SetString(PyExc_OverflowError, "too big");
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_Restore(type, value, traceback);
    qxpy::add_traceback(module, qxpy::kCmdSite);
    qxpy::add_traceback(module, qxpy::kNewMsgSite);
    PyObject *type_after, *value_after, *traceback_after;
    PyErr_Fetch(&type_after, &value_after, &traceback_after);
    EXPECT_EQ(type_after, type);
    EXPECT_EQ(value_after, value);
    PyErr_Restore(type_after, value_after, traceback_after);
    EXPECT_EQ(format_pending_exception(),
              "Traceback (most recent call last):\n"
              "  File \"QXMsgv14_0.cpp\", line 21, in QXMsgv14_0.newMsg\n"
              "  File \"QXMsgv14_0.cpp\", line 15, in QXMsgv14_0.QXMsg.cmd\n"
              "OverflowError: too big\n");
}

TEST(TracebackEntry, NoModuleAddsNoEntry) {
    PyErr_SetString(PyExc_SystemError, "Missing type object");
    qxpy::add_traceback(nullptr, qxpy::kModuleSite);
    EXPECT_EQ(format_pending_exception(), "SystemError: Missing type object\n");
}

TEST(Import, StartsTheLibraryWithEveryThresholdAtError) {
    EXPECT_NE(thresholds_before_import[QX_LOG_GENERAL], uint32_t{QX_LOG_ERROR});
    EXPECT_EQ(qx_init_flags, 6u);
    for (uint32_t area = 0; area < QX_LOG_AREA_COUNT; area++)
        EXPECT_EQ(qx_log_area_levels[area], uint32_t{QX_LOG_ERROR}) << "area " << area;
}

TEST(MsgDealloc, LeavesThePendingExceptionAlone) {
    PyObject *id = PyLong_FromLong(9);
    PyObject *msg = call(module, "newMsg", id);
    Py_DECREF(id);
    ASSERT_NE(msg, nullptr);
    PyErr_SetString(PyExc_KeyError, "pending");
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_Restore(type, value, traceback);
    Py_DECREF(msg);
    PyObject *type_after, *value_after, *traceback_after;
    PyErr_Fetch(&type_after, &value_after, &traceback_after);
    EXPECT_EQ(type_after, type);
    EXPECT_EQ(value_after, value);
    EXPECT_EQ(traceback_after, traceback);
    Py_XDECREF(type_after);
    Py_XDECREF(value_after);
    Py_XDECREF(traceback_after);
}

// The outcome of a call: its value as str() gives it, or the pending exception without its
// traceback as "Type: message" (which it clears).
std::string describe(PyObject *result) {
    if (!result) {
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        Py_XDECREF(traceback);
        PyErr_Restore(type, value, nullptr);
        return format_pending_exception();
    }
    PyObject *text = PyUnicode_FromFormat("%S", result);
    Py_DECREF(result);
    PyObject *utf8 = text ? PyUnicode_AsUTF8String(text) : nullptr;
    std::string out = utf8 ? PyBytes_AsString(utf8) : "<no text>";
    Py_XDECREF(utf8);
    Py_XDECREF(text);
    return out;
}

PyObject *evaluate(const std::string &expression, PyObject *globals) {
    return PyRun_String(expression.c_str(), Py_eval_input, globals, globals);
}

// A callable of the module with the parser's format and keywords for its arguments, the
// expression that makes it, and what follows a successful call to give a comparable value.
struct Callable {
    const char *expression;
    const char *after_call;
    const char *format;
    const char *const *keywords;
    // The value as text when the parser accepts the arguments; id is what "i" stored.
    std::string (*value)(int id);
};

constexpr const char *kIdKeyword[] = {"id", nullptr};
constexpr const char *kNoKeyword[] = {nullptr};

// Whatever form a call takes (positions, keywords, * and **), the module must answer as the
// interpreter's parser answers for the same arguments: the same result, or the same exception
// with the same message. The arguments the parser sees are those a Python function receives.
TEST(Arguments, EveryCallAnswersAsTheParserDoes) {
    const Callable callables[] = {
        {"newMsg", ".cmd()", "i", kIdKeyword,
         [](int id) { return std::to_string(static_cast<uint32_t>(id)); }},
        {"newMsg(3).cmd", "", "", kNoKeyword, [](int) { return std::string("3"); }},
        {"QXMsg", ".__class__.__name__", "", kNoKeyword, [](int) { return std::string("QXMsg"); }},
    };
    const char *const calls[] = {
        "()",
        "(5)",
        "(-1)",
        "(True)",
        "(Int(4))",
        "(2**31)",
        "(-2**31 - 1)",
        "(2**64)",
        "(1, 2)",
        "('x')",
        "(1.5)",
        "(None)",
        "(id=7)",
        "(cmd=1)",
        "(1, id=1)",
        "(id=1, x=2)",
        "(*(4,))",
        "(*[1, 2, 3])",
        "(**{'id': 3})",
        "(1, **{})",
        "(*(), **{})",
        "(id='x')",
        "(Int(2), id=Int(2))",
    };
    PyObject *globals = PyDict_New();
    ASSERT_NE(globals, nullptr);
    PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
    PyObject *setup = PyRun_String("from QXMsgv14_0 import newMsg, QXMsg\n"
                                   "class Int(int): pass\n"
                                   "def received(*args, **kwargs): return args, kwargs\n",
                                   Py_file_input, globals, globals);
    ASSERT_NE(setup, nullptr);
    Py_DECREF(setup);
    for (const Callable &callable : callables) {
        for (const char *call : calls) {
            std::string module = describe(
                evaluate(std::string(callable.expression) + call + callable.after_call, globals));
            PyObject *received = evaluate(std::string("received") + call, globals);
            ASSERT_NE(received, nullptr) << call;
            PyObject *kwargs = PyTuple_GET_ITEM(received, 1);
            int id = 0; // a format without fields reads no pointer
            std::string parser = qxpy::parse_arguments(PyTuple_GET_ITEM(received, 0),
                                                       PyDict_Size(kwargs) ? kwargs : nullptr,
                                                       callable.format, callable.keywords, &id)
                                     ? callable.value(id)
                                     : describe(nullptr);
            Py_DECREF(received);
            EXPECT_EQ(module, parser) << callable.expression << call;
        }
    }
    Py_DECREF(globals);
}

} // namespace

int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
    for (uint32_t area = 0; area < QX_LOG_AREA_COUNT; area++)
        thresholds_before_import[area] = qx_log_area_levels[area];
    Py_Initialize();
    module = PyImport_ImportModule("QXMsgv14_0");
    if (!module) {
        PyErr_Print();
        return 1;
    }
    return RUN_ALL_TESTS();
}
