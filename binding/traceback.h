// Synthetic traceback entries for the module's failure sites. None of these sites runs Python
// code, so without an entry of their own a failure would point only at the caller.
#pragma once

#include "compat.h"

namespace qxpy {

// One failure site: the entry shows as `File "<file>", line <line>, in <function>`.
struct FailureSite {
    const char *function;
    const char *file;
    int line;
};

inline constexpr const char kSourceFile[] = "QXMsgv14_0.cpp";
inline constexpr const char kDeclarationFile[] = "QXMsgv14_0.h";

// Module creation, the built-in module, or the __builtins__ attribute.
inline constexpr FailureSite kModuleSite{"QXMsgv14_0", kSourceFile, 2};
// Readying or registering QXMsg.
inline constexpr FailureSite kMsgTypeSite{"QXMsgv14_0", kSourceFile, 6};
// Readying or registering QXRingbuf.
inline constexpr FailureSite kRingbufTypeSite{"QXMsgv14_0", kDeclarationFile, 7};
// newMsg: no QXMsg type, or no QXMsg object could be made.
inline constexpr FailureSite kNewMsgSite{"QXMsgv14_0.newMsg", kSourceFile, 21};
// QXMsg.cmd: the number cannot be made.
inline constexpr FailureSite kCmdSite{"QXMsgv14_0.QXMsg.cmd", kSourceFile, 15};

// Adds the site's entry to the pending exception, with the module's dictionary as the frame's
// globals. Adds nothing when module is null (its creation failed) or when an object for the
// entry cannot be made; the pending exception stays as it was in every case.
void add_traceback(PyObject *module, const FailureSite &site);

} // namespace qxpy
