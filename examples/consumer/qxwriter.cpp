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
#define PY_SSIZE_T_CLEAN
#include "QXMsgv14_0.h"

#include "compat.h"

#include <cstring>

namespace {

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
    if (!qxpy::parse_arguments(args, kwds, "I", keywords, &size))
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
    if (!qxpy::parse_arguments(args, kwds, "Is#", keywords, &cmd, &payload, &length))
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
    return qxpy::new_reference(reinterpret_cast<PyObject *>(as_writer(self)->ringbuf));
}

PyMethodDef writer_methods[] = {
    qxpy::keyword_method("write", writer_write),
    {"used", writer_used, METH_NOARGS, nullptr},
    {"read", writer_read, METH_NOARGS, nullptr},
    {"ringbuf", writer_ringbuf, METH_NOARGS, nullptr},
    {},
};

PyTypeObject writer_type = [] {
    PyTypeObject type = qxpy::empty_static_type();
    type.tp_name = "qxwriter.Writer";
    type.tp_basicsize = sizeof(WriterObject);
    type.tp_flags = Py_TPFLAGS_DEFAULT;
    type.tp_new = writer_new;
    type.tp_dealloc = writer_dealloc;
    type.tp_methods = writer_methods;
    return type;
}();

PyMethodDef module_methods[] = {{}};

PyObject *start_module() {
    ringbuf_type = QXMsgv14_0_ImportRingbufType();
    if (!ringbuf_type || PyType_Ready(&writer_type) != 0)
        return nullptr;
    PyObject *module = qxpy::create_module("qxwriter", module_methods);
    if (module &&
        PyObject_SetAttrString(module, "Writer", reinterpret_cast<PyObject *>(&writer_type)) != 0)
        Py_CLEAR(module);
    return module;
}

} // namespace

QXPY_ENTRY(qxwriter) {
    QXPY_ENTRY_RETURN(start_module());
}
