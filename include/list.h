/* Doubly linked lists of data pointers whose nodes come from the "List Cache". */
#ifndef QX_LIST_H
#define QX_LIST_H

#include "qx_api.h"

QX_BEGIN_DECLS

/* Sets up the list cache and the default thread cache; returns 1. */
QX_API int qx_list_init(void);
/* Gives the default thread cache back to the list cache and finishes it. */
QX_API void qx_list_fini(void);

QX_END_DECLS

#endif
