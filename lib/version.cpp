// The library's version at run time, for programs that compare it with the headers they were
// compiled against.
#include <qxmsg/version.h>

extern "C" const char *qx_version(void) {
    return QXMSG_VERSION_STRING;
}
