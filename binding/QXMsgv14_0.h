/* Declarations of the Python module QXMsgv14_0 for other native modules: the layouts of its
 * objects, on which native code may rely, and how to get its types once it is imported.
 *
 * Compiles as C99 and as C++, against the headers of Python 2.7 or 3.x. A native module that
 * uses it links the shared library qxmsg, so that it and QXMsgv14_0 drive one library: one
 * chunk pool, one message pool, one set of log thresholds. */
#ifndef QXMSGV14_0_H
#define QXMSGV14_0_H

#include <Python.h>

#include <qxmsg/msg.h>
#include <qxmsg/ringbuf.h>

/* A QXMsg object. It owns msg, which is null for an object made by calling QXMsg() and is
 * released when the object is destroyed. */
typedef struct {
    PyObject_HEAD
    qx_msg_t *msg;
} QXMsgObject;

/* A QXRingbuf object. rb is null in an object made from Python. QXMsgv14_0 never sets, reads
 * or releases it: the ring buffer belongs to the native code that stored it, which must
 * release it and clear rb before the object can outlive the buffer. */
typedef struct {
    PyObject_HEAD
    qx_ringbuf_t *rb;
} QXRingbufObject;

/* Imports QXMsgv14_0 and returns its type attribute `name` as a new reference, or null with
 * an exception set when the module cannot be imported, the attribute is not a type, or the
 * type's objects are not basicsize bytes. */
static inline PyTypeObject *QXMsgv14_0_ImportType(const char *name, Py_ssize_t basicsize) {
    PyObject *module = PyImport_ImportModule("QXMsgv14_0");
    PyObject *type;
    if (!module)
        return NULL;
    type = PyObject_GetAttrString(module, name);
    Py_DECREF(module);
    if (type && (!PyType_Check(type) || ((PyTypeObject *)type)->tp_basicsize != basicsize)) {
        PyErr_Format(PyExc_TypeError, "QXMsgv14_0.%s is not the expected type", name);
        Py_DECREF(type);
        return NULL;
    }
    return (PyTypeObject *)type;
}

/* The QXMsg type as a new reference, or null with an exception set. */
static inline PyTypeObject *QXMsgv14_0_ImportMsgType(void) {
    return QXMsgv14_0_ImportType("QXMsg", (Py_ssize_t)sizeof(QXMsgObject));
}

/* The QXRingbuf type as a new reference, or null with an exception set. */
static inline PyTypeObject *QXMsgv14_0_ImportRingbufType(void) {
    return QXMsgv14_0_ImportType("QXRingbuf", (Py_ssize_t)sizeof(QXRingbufObject));
}

#endif
