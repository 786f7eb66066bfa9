// qxwriter: an example native module built on QXMsgv14_0. A Writer makes a QXRingbuf object,
// attaches a ring buffer made with the library, frames messages into it, and releases the
// buffer when the Writer goes. It links the same shared library as QXMsgv14_0, which the
// import below starts, so both modules share one chunk pool and one set of log thresholds.
//
//   w = qxwriter.Writer(size)      ring buffer of size bytes (one 256 KiB chunk at least)
//   w.write(cmd, payload)          True, or False when the frame does not fit (nothing written)
//   w.used()                       bytes buffered
//   w.read()                       the buffered bytes, consumed
//   w.ringbuf()                    the QXRingbuf object, for other native code
//
// It uses only headers that are installed, Python's among them, so it handles the few
// differences between Python 2 and 3 itself.
#define PY_SSIZE_T_CLEAN
// Installed as <qxmsg/QXMsgv14_0.h>; in this tree it sits in binding/.
#include "QXMsgv14_0.h"

#include <cstring>

namespace {

// Older Python headers take the keyword list as char **, though the interpreter never writes
// to it.
char **keyword_list(const char *const *keywords) {
    return const_cast<char **>(keywords);
}

struct WriterObject {
    PyObject_HEAD
    QXRingbufObject *ringbuf; // owned; its rb is this writer's ring buffer
};

PyTypeObject *ringbuf_type = nullptr; // from QXMsgv14_0, set by the entry

WriterObject *as_writer(PyObject *self) {
    return reinterpret_cast<WriterObject *>(self);
}

qx_ringbuf_t *buffer_of(PyObject *self) {
    return as_writer(self)->ringbuf->rb;
}

PyObject *writer_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    static const char *const keywords[] = {"size", nullptr};
    unsigned int size;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "I", keyword_list(keywords), &size))
        return nullptr;
    PyObject *ringbuf = PyObject_CallObject(reinterpret_cast<PyObject *>(ringbuf_type), nullptr);
    if (!ringbuf)
        return nullptr;
    PyObject *self = type->tp_alloc(type, 0);
    if (!self) {
        Py_DECREF(ringbuf);
        return nullptr;
    }
    as_writer(self)->ringbuf = reinterpret_cast<QXRingbufObject *>(ringbuf);
    as_writer(self)->ringbuf->rb = qx_ringbuf_new(size);
    return self;
}

void writer_dealloc(PyObject *self) {
    if (QXRingbufObject *ringbuf = as_writer(self)->ringbuf) {
        // The QXRingbuf object may outlive the writer: leave it empty rather than dangling.
        qx_ringbuf_t *rb = ringbuf->rb;
        ringbuf->rb = nullptr;
        qx_ringbuf_free(rb);
        Py_DECREF(ringbuf);
    }
    Py_TYPE(self)->tp_free(self);
}

PyObject *writer_write(PyObject *self, PyObject *args, PyObject *kwds) {
    static const char *const keywords[] = {"cmd", "payload", nullptr};
    unsigned int cmd;
    const char *payload;
    Py_ssize_t length;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "Is#", keyword_list(keywords), &cmd, &payload,
                                     &length))
        return nullptr;
    if (length > QX_MSG_MAX_LEN) {
        PyErr_Format(PyExc_ValueError, "payload longer than %d bytes", QX_MSG_MAX_LEN);
        return nullptr;
    }
    qx_msg_t *msg = qx_msg_new(static_cast<int32_t>(cmd));
    std::memcpy(msg->data, payload, static_cast<size_t>(length));
    msg->len = static_cast<uint16_t>(length);
    int written = qx_msg_write_msg(buffer_of(self), msg);
    qx_msg_free(msg);
    return PyBool_FromLong(written);
}

PyObject *writer_used(PyObject *self, PyObject *) {
    return PyLong_FromUnsignedLong(qx_ringbuf_used(buffer_of(self)));
}

PyObject *writer_read(PyObject *self, PyObject *) {
    qx_ringbuf_t *rb = buffer_of(self);
    PyObject *bytes = PyBytes_FromStringAndSize(nullptr, qx_ringbuf_used(rb));
    if (bytes)
        qx_ringbuf_read(rb, PyBytes_AS_STRING(bytes), qx_ringbuf_used(rb));
    return bytes;
}

PyObject *writer_ringbuf(PyObject *self, PyObject *) {
    PyObject *ringbuf = reinterpret_cast<PyObject *>(as_writer(self)->ringbuf);
    Py_INCREF(ringbuf);
    return ringbuf;
}

PyMethodDef writer_methods[] = {
    // The table stores every calling convention as PyCFunction; METH_KEYWORDS makes the
    // interpreter pass (self, args, kwds).
    {"write", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(writer_write)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"used", writer_used, METH_NOARGS, nullptr},
    {"read", writer_read, METH_NOARGS, nullptr},
    {"ringbuf", writer_ringbuf, METH_NOARGS, nullptr},
    {},
};

PyTypeObject writer_type = [] {
    // Empty slots behind a header with one reference, as a static type has (PyType_Ready fills
    // in the type's type). The header is copied in because Python 2's initialiser lists the
    // header's fields without the braces that Python 3's brings.
    PyTypeObject type;
    std::memset(static_cast<void *>(&type), 0, sizeof type);
    const PyVarObject head = {PyObject_HEAD_INIT(nullptr) 0};
    std::memcpy(static_cast<void *>(&type), &head, sizeof head);
    type.tp_name = "qxwriter.Writer";
    type.tp_basicsize = sizeof(WriterObject);
    type.tp_flags = Py_TPFLAGS_DEFAULT;
    type.tp_new = writer_new;
    type.tp_dealloc = writer_dealloc;
    type.tp_methods = writer_methods;
    return type;
}();

PyMethodDef module_methods[] = {{}};

// A new reference to the module, or null with the exception set.
PyObject *create_module() {
#if PY_MAJOR_VERSION >= 3
    static PyModuleDef definition = {PyModuleDef_HEAD_INIT,
                                     "qxwriter",
                                     nullptr,
                                     -1,
                                     module_methods,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr};
    return PyModule_Create(&definition);
#else
    // Python 2 lends the module, which stays in sys.modules.
    PyObject *module = Py_InitModule("qxwriter", module_methods);
    Py_XINCREF(module);
    return module;
#endif
}

PyObject *start_module() {
    ringbuf_type = QXMsgv14_0_ImportRingbufType();
    if (!ringbuf_type || PyType_Ready(&writer_type) != 0)
        return nullptr;
    PyObject *module = create_module();
    if (module &&
        PyObject_SetAttrString(module, "Writer", reinterpret_cast<PyObject *>(&writer_type)) != 0)
        Py_CLEAR(module);
    return module;
}

} // namespace

// The module is built with hidden visibility; its entry is the one symbol it exports.
#define QXWRITER_ENTRY extern "C" __attribute__((visibility("default")))

#if PY_MAJOR_VERSION >= 3
QXWRITER_ENTRY PyObject *PyInit_qxwriter(void) {
    return start_module();
}
#else
// Python 2 takes no result: a failure is the pending exception.
QXWRITER_ENTRY void initqxwriter(void) {
    Py_XDECREF(start_module());
}
#endif
