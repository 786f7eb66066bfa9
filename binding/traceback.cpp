// Traceback entries made from an empty code object and a frame that never runs: the frame's
// line is the code's first line, which every interpreter version reports as the entry's line.
#include "traceback.h"

namespace qxpy {

void add_traceback(PyObject *module, const FailureSite &site) {
    if (!module)
        return;
    // The objects are made with no exception pending, so that a failure to make one cannot
    // replace the exception being reported.
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyCodeObject *code = PyCode_NewEmpty(site.file, site.function, site.line);
    PyFrameObject *frame =
        code ? PyFrame_New(PyThreadState_Get(), code, PyModule_GetDict(module), nullptr) : nullptr;
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
    if (frame) {
        set_frame_line(frame, site.line);
        PyTraceBack_Here(frame);
    }
    Py_XDECREF(frame);
    Py_XDECREF(code);
}

} // namespace qxpy
