// The Python module QXMsgv14_0: newMsg, the QXMsg type, whose objects own one message record,
// and the QXRingbuf type, whose objects carry a ring buffer pointer for other native modules.
// Importing it starts the runtime library, which then stays started until the process ends.
//
// Every entry point runs with the interpreter lock held and never releases it: the lock is
// what serialises this module's use of the library.
#include "QXMsgv14_0.h"

#include "compat.h"
#include "traceback.h"

#include <qxmsg/init.h>

namespace {

// The library start-up flags, without the message pool.
constexpr uint32_t kStartFlags = QX_INIT_RESERVED | QX_INIT_LOG_ERROR;

constexpr const char *kNoKeywords[] = {nullptr};
constexpr const char *kNewMsgKeywords[] = {"id", nullptr};

// Lives until the process ends; nothing here is ever released.
struct ModuleState {
    PyObject *module = nullptr;
    PyTypeObject *msg_type = nullptr; // set once QXMsg is registered; newMsg reads it
};
ModuleState state;

QXMsgObject *as_msg(PyObject *self) {
    return reinterpret_cast<QXMsgObject *>(self);
}

// Both types: allocate with no items and ignore the arguments, so the pointer field is null.
PyObject *new_object(PyTypeObject *type, PyObject *, PyObject *) {
    return type->tp_alloc(type, 0);
}

// The objects hold no Python references: there is nothing to visit or clear.
int visit_nothing(PyObject *, visitproc, void *) {
    return 0;
}

int clear_nothing(PyObject *) {
    return 0;
}

// The interpreter's parser stays the reference for every argument error; the common calls (no
// arguments, or one plain int for newMsg) take a shortcut that accepts exactly what it accepts.
bool no_arguments(PyObject *args, PyObject *kwds) {
    return PyTuple_GET_SIZE(args) == 0 && (!kwds || PyDict_Size(kwds) == 0);
}

bool parse_no_arguments(PyObject *args, PyObject *kwds) {
    return no_arguments(args, kwds) || qxpy::parse_arguments(args, kwds, "", kNoKeywords);
}

bool parse_id(PyObject *args, PyObject *kwds, int *id) {
    if (!kwds && PyTuple_GET_SIZE(args) == 1 && qxpy::plain_int(PyTuple_GET_ITEM(args, 0), id))
        return true;
    return qxpy::parse_arguments(args, kwds, "i", kNewMsgKeywords, id);
}

int msg_init(PyObject *, PyObject *args, PyObject *kwds) {
    return parse_no_arguments(args, kwds) ? 0 : -1;
}

// Releases the object's record with its count held above zero, so that nothing called from
// here can start this deallocation again.
void release_record(PyObject *self) {
    Py_SET_REFCNT(self, 1);
    qx_msg_free(as_msg(self)->msg);
    // The library raises nothing today; an exception here would have nowhere else to go.
    if (PyErr_Occurred())
        PyErr_WriteUnraisable(self);
    Py_SET_REFCNT(self, 0);
}

void msg_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    // Every error call looks the thread state up: save and restore only what is there.
    if (PyErr_Occurred()) {
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        release_record(self);
        PyErr_Restore(type, value, traceback);
    } else {
        release_record(self);
    }
    Py_TYPE(self)->tp_free(self);
}

// The ring buffer stays with whoever stored it.
void ringbuf_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    Py_TYPE(self)->tp_free(self);
}

// The record's command number as a Python long; null with the exception set.
PyObject *msg_number(PyObject *self) {
    const qx_msg_t *record = as_msg(self)->msg;
    if (!record) {
        PyErr_SetString(PyExc_ValueError, "QXMsg object has no message record");
        return nullptr;
    }
    PyObject *number = PyLong_FromUnsignedLong(record->cmd);
    if (!number)
        qxpy::add_traceback(state.module, qxpy::kCmdSite);
    return number;
}

PyObject *msg_cmd(PyObject *self, PyObject *args, PyObject *kwds) {
    return parse_no_arguments(args, kwds) ? msg_number(self) : nullptr;
}

// A new QXMsg object without a record; null with the exception set on failure.
PyObject *make_msg_object() {
    if (!state.msg_type) {
        PyErr_SetString(PyExc_SystemError, "Missing type object");
        return nullptr;
    }
#if PY_MAJOR_VERSION >= 3
    // Python code cannot replace a static type's slots, so calling QXMsg with no arguments
    // comes to its allocation alone: the initialiser accepts and does nothing.
    return state.msg_type->tp_alloc(state.msg_type, 0);
#else
    PyObject *object = PyObject_CallObject(reinterpret_cast<PyObject *>(state.msg_type), nullptr);
    if (object && !PyObject_TypeCheck(object, state.msg_type)) {
        PyErr_Format(PyExc_TypeError, "Cannot convert %s to %s", Py_TYPE(object)->tp_name,
                     state.msg_type->tp_name);
        Py_CLEAR(object);
    }
    return object;
#endif
}

// A new QXMsg object owning a record made for id; null with the exception set on failure.
PyObject *msg_with_record(int id) {
    PyObject *object = make_msg_object();
    if (!object) {
        qxpy::add_traceback(state.module, qxpy::kNewMsgSite);
        return nullptr;
    }
    // Never null without the message pool: the allocator ends the process rather than fail.
    as_msg(object)->msg = qx_msg_new(id);
    return object;
}

PyObject *new_msg(PyObject *, PyObject *args, PyObject *kwds) {
    int id;
    return parse_id(args, kwds, &id) ? msg_with_record(id) : nullptr;
}

#if QXPY_HAS_FAST_CALLS

// The fast convention's entries take the common calls' shortcut themselves and hand every other
// call to the tuple-and-keywords entry, so that each argument error stays the parser's.
PyObject *new_msg_fast(PyObject *module, qxpy::Arguments args, Py_ssize_t nargs,
                       PyObject *kwnames) {
    int id;
    if (nargs == 1 && !qxpy::has_keywords(kwnames) && qxpy::plain_int(args[0], &id))
        return msg_with_record(id);
    return qxpy::call_with_tuple(new_msg, module, args, nargs, kwnames);
}

PyObject *msg_cmd_fast(PyObject *self, qxpy::Arguments args, Py_ssize_t nargs, PyObject *kwnames) {
    if (nargs == 0 && !qxpy::has_keywords(kwnames))
        return msg_number(self);
    return qxpy::call_with_tuple(msg_cmd, self, args, nargs, kwnames);
}

PyMethodDef msg_methods[] = {qxpy::fast_keyword_method("cmd", msg_cmd_fast), QXPY_STATE_REFUSAL{}};
PyMethodDef module_methods[] = {qxpy::fast_keyword_method("newMsg", new_msg_fast), {}};

#else

PyMethodDef msg_methods[] = {qxpy::keyword_method("cmd", msg_cmd), QXPY_STATE_REFUSAL{}};
PyMethodDef module_methods[] = {qxpy::keyword_method("newMsg", new_msg), {}};

#endif

PyMethodDef ringbuf_methods[] = {QXPY_STATE_REFUSAL{}};

PyTypeObject make_type(const char *name, Py_ssize_t basicsize, destructor dealloc,
                       PyMethodDef *methods) {
    PyTypeObject type = qxpy::empty_static_type();
    type.tp_name = name;
    type.tp_basicsize = basicsize;
    type.tp_flags =
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_CHECKTYPES | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    type.tp_new = new_object;
    type.tp_dealloc = dealloc;
    type.tp_traverse = visit_nothing;
    type.tp_clear = clear_nothing;
    type.tp_methods = methods;
    return type;
}

PyTypeObject msg_type = [] {
    PyTypeObject type =
        make_type("QXMsgv14_0.QXMsg", sizeof(QXMsgObject), msg_dealloc, msg_methods);
    type.tp_init = msg_init;
    return type;
}();

// No initialiser of its own: the base object's accepts and ignores any arguments here.
PyTypeObject ringbuf_type =
    make_type("QXMsgv14_0.QXRingbuf", sizeof(QXRingbufObject), ringbuf_dealloc, ringbuf_methods);

// Creates the module and sets __builtins__ to the built-in module.
bool create_module() {
    state.module = qxpy::create_module("QXMsgv14_0", module_methods);
    if (!state.module)
        return false;
    PyObject *builtins = PyImport_AddModule(QXPY_BUILTINS_MODULE); // borrowed
    return builtins && PyObject_SetAttrString(state.module, "__builtins__", builtins) == 0;
}

bool register_type(PyTypeObject *type, const char *name) {
    return PyType_Ready(type) == 0 &&
           PyObject_SetAttrString(state.module, name, reinterpret_cast<PyObject *>(type)) == 0;
}

// Adds the site's entry to the exception that the failed step left pending.
bool fail_at(const qxpy::FailureSite &site) {
    qxpy::add_traceback(state.module, site);
    return false;
}

// The import's steps in order; the first failure stops them and leaves the library unstarted.
bool start_module() {
    if (!create_module())
        return fail_at(qxpy::kModuleSite);
    if (!register_type(&msg_type, "QXMsg"))
        return fail_at(qxpy::kMsgTypeSite);
    state.msg_type = &msg_type;
    if (!register_type(&ringbuf_type, "QXRingbuf"))
        return fail_at(qxpy::kRingbufTypeSite);
    // Not examined: every start-up allocation aborts rather than fail, so this returns 1.
    qx_init(kStartFlags);
    return true;
}

} // namespace

QXPY_ENTRY(QXMsgv14_0) {
    QXPY_ENTRY_RETURN(start_module() ? state.module : nullptr);
}
