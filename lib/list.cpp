// Linked lists on the "List Cache" (being built).
#define QX_UNIT "list"
#include <qxmsg/list.h>

extern "C" {

int qx_list_init(void) {
    return 1;
}

void qx_list_fini(void) {}

} // extern "C"
