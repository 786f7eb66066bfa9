/* Text utilities: the in-place tokenizer, small string functions, the character class table,
 * the library's hex codec, percent-encoding, number parsing and hex dumps. */
#ifndef QX_STRUTIL_H
#define QX_STRUTIL_H

#include <stdint.h>

#include "qx_api.h"

QX_BEGIN_DECLS

/* Copies at most size - 1 characters and terminates dst when size > 0; returns strlen(src). */
QX_API int qx_strlcpy(char *dst, const char *src, int size);

QX_END_DECLS

#endif
