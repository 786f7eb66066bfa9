// Everything the binding does differently on Python 2 and Python 3, in one place: the entry's
// name and return, module creation, the built-in module's name, type flags that only one
// series has, the object header's initialiser, the refusal to copy objects, the fast calling
// convention of 3.6 on, the frame's line field, and the C API's less const-correct signatures.
#pragma once

#include <Python.h>
#if PY_MAJOR_VERSION < 3
#include <code.h> // Python 3's Python.h declares the code object itself
#endif
#include <frameobject.h>

#include <climits>
#include <cstring>

// The module is built with hidden visibility; its entry is the one symbol it exports.
#define QXPY_EXPORT __attribute__((visibility("default")))

#if PY_MAJOR_VERSION >= 3

#define QXPY_ENTRY(name) extern "C" QXPY_EXPORT PyObject *PyInit_##name(void)
// The interpreter takes a reference of its own; the module's state keeps the one it holds.
#define QXPY_ENTRY_RETURN(module) return qxpy::new_reference(module)
#define QXPY_BUILTINS_MODULE "builtins"
// Python 3 has no coercion protocol: every type checks operand types itself.
#define Py_TPFLAGS_CHECKTYPES 0
// One object header with a null type; Python 3's PyObject_HEAD_INIT brings its own braces.
#define QXPY_NULL_HEAD_INIT PyObject_HEAD_INIT(nullptr)
// Python 3 refuses by itself to copy or pickle an object whose native field it cannot see.
#define QXPY_STATE_REFUSAL

#else

#define QXPY_ENTRY(name) extern "C" QXPY_EXPORT void init##name(void)
// Python 2 finds the module in sys.modules; a failure is the pending exception.
#define QXPY_ENTRY_RETURN(module) return (void)(module)
#define QXPY_BUILTINS_MODULE "__builtin__"
static_assert(PYTHON_API_VERSION == 1013, "the module is built for module API 1013");
// Python 2's PyObject_HEAD_INIT lists the header's fields without braces.
#define QXPY_NULL_HEAD_INIT                                                                        \
    { PyObject_HEAD_INIT(nullptr) }
// Python 2's protocol 2, which copy uses, would make a copy without the native field (a QXMsg
// without its record): a method table entry, comma included, for a state getter that refuses
// as Python 3 does, for subclasses too.
#define QXPY_STATE_REFUSAL {"__getstate__", qxpy::refuse_state, METH_NOARGS, nullptr},

#endif

// The fast calling convention with keywords, which the module's functions use where it exists.
#define QXPY_HAS_FAST_CALLS (PY_VERSION_HEX >= 0x03060000)

#if PY_VERSION_HEX < 0x03090000
#define Py_SET_REFCNT(ob, n) (((PyObject *)(ob))->ob_refcnt = (n))
#endif

namespace qxpy {

#if PY_MAJOR_VERSION < 3
inline PyObject *refuse_state(PyObject *self, PyObject *) {
    PyErr_Format(PyExc_TypeError, "cannot pickle '%s' object", Py_TYPE(self)->tp_name);
    return nullptr;
}
#endif

// Returns object (possibly null) with one more reference.
inline PyObject *new_reference(PyObject *object) {
    Py_XINCREF(object);
    return object;
}

// Creates the module with no doc string; a new reference, or null with the exception set.
inline PyObject *create_module(const char *name, PyMethodDef *methods) {
#if PY_MAJOR_VERSION >= 3
    static PyModuleDef definition = {
        PyModuleDef_HEAD_INIT, name, nullptr, -1, methods, nullptr, nullptr, nullptr, nullptr};
    return PyModule_Create(&definition);
#else
    // Python 2 hands out a borrowed reference; the module's state keeps one of its own.
    PyObject *module = Py_InitModule4(name, methods, nullptr, nullptr, PYTHON_API_VERSION);
    Py_XINCREF(module);
    return module;
#endif
}

// Sets the frame's current line. From 3.11 on the frame is opaque, and a frame that has not run
// reports its code's first line, which the caller has made the line already.
inline void set_frame_line([[maybe_unused]] PyFrameObject *frame, [[maybe_unused]] int line) {
#if PY_VERSION_HEX < 0x030b0000
    frame->f_lineno = line;
#endif
}

// A static type object whose header is set as the interpreter's headers define it and whose
// slots are all empty.
inline PyTypeObject empty_static_type() {
    PyTypeObject type;
    std::memset(static_cast<void *>(&type), 0, sizeof type);
    PyObject head[] = {QXPY_NULL_HEAD_INIT};
    std::memcpy(static_cast<void *>(&type), head, sizeof head);
    return type;
}

// A method table entry for a function taking (self, args, kwds).
inline PyMethodDef keyword_method(const char *name,
                                  PyObject *(*function)(PyObject *, PyObject *, PyObject *)) {
    // The table stores every calling convention as PyCFunction; METH_KEYWORDS tells the
    // interpreter to call it back with three arguments.
    return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function)),
            METH_VARARGS | METH_KEYWORDS, nullptr};
}

#if QXPY_HAS_FAST_CALLS

// A function of the fast calling convention: the positional arguments, then one value for each
// name in kwnames (null or a tuple). Python 3.6 has its first form, in which METH_FASTCALL alone
// passes keywords and the array is not const.
#if PY_VERSION_HEX >= 0x03070000
using Arguments = PyObject *const *;
constexpr int kFastCallFlags = METH_FASTCALL | METH_KEYWORDS;
#else
using Arguments = PyObject **;
constexpr int kFastCallFlags = METH_FASTCALL;
#endif
using FastFunction = PyObject *(*)(PyObject *, Arguments, Py_ssize_t, PyObject *);
using KeywordFunction = PyObject *(*)(PyObject *, PyObject *, PyObject *);

// A method table entry for a function of the fast convention that takes keywords.
inline PyMethodDef fast_keyword_method(const char *name, FastFunction function) {
    return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function)),
            kFastCallFlags, nullptr};
}

inline bool has_keywords(PyObject *kwnames) {
    return kwnames && PyTuple_GET_SIZE(kwnames) != 0;
}

// A fast call's keyword arguments as a dictionary in the call's order; null with the exception
// set on failure.
inline PyObject *keyword_dict(Arguments values, PyObject *kwnames) {
    PyObject *dict = PyDict_New();
    for (Py_ssize_t i = 0; dict && i < PyTuple_GET_SIZE(kwnames); i++) {
        if (PyDict_SetItem(dict, PyTuple_GET_ITEM(kwnames, i), values[i]) != 0)
            Py_CLEAR(dict);
    }
    return dict;
}

// Calls function with a fast call's arguments as the tuple-and-keywords convention passes them:
// a tuple, and a dictionary, or null when there are no keywords.
inline PyObject *call_with_tuple(KeywordFunction function, PyObject *self, Arguments args,
                                 Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *tuple = PyTuple_New(nargs);
    if (!tuple)
        return nullptr;
    for (Py_ssize_t i = 0; i < nargs; i++)
        PyTuple_SET_ITEM(tuple, i, new_reference(args[i]));
    PyObject *dict = has_keywords(kwnames) ? keyword_dict(args + nargs, kwnames) : nullptr;
    PyObject *result = dict || !has_keywords(kwnames) ? function(self, tuple, dict) : nullptr;
    Py_XDECREF(dict);
    Py_DECREF(tuple);
    return result;
}

#endif

// Stores an object of the exact built-in integer type whose value fits an int; false for any
// other object (a subclass, another type, a value out of range), leaving the interpreter's own
// conversion to handle it.
inline bool plain_int(PyObject *object, int *out) {
#if PY_MAJOR_VERSION >= 3
    if (!PyLong_CheckExact(object))
        return false;
#if PY_VERSION_HEX >= 0x030c0000
    // A one-digit value (below 2^30) is read in line, without a call.
    const auto *number = reinterpret_cast<const PyLongObject *>(object);
    if (PyUnstable_Long_IsCompact(number)) {
        *out = static_cast<int>(PyUnstable_Long_CompactValue(number));
        return true;
    }
#endif
    int overflow;
    long value = PyLong_AsLongAndOverflow(object, &overflow);
#else
    if (!PyInt_CheckExact(object))
        return false;
    const int overflow = 0;
    long value = PyInt_AS_LONG(object);
#endif
    if (overflow || value < INT_MIN || value > INT_MAX)
        return false;
    *out = static_cast<int>(value);
    return true;
}

// PyArg_ParseTupleAndKeywords with a const keyword list (older headers take char **, though
// the interpreter never writes to it). Returns true when the arguments parsed.
template <typename... Out>
bool parse_arguments(PyObject *args, PyObject *kwds, const char *format,
                     const char *const *keywords, Out *...out) {
    return PyArg_ParseTupleAndKeywords(args, kwds, format, const_cast<char **>(keywords), out...) !=
           0;
}

} // namespace qxpy
