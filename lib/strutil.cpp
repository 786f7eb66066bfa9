// Text utilities (being built).
#define QX_UNIT "strutil"
#include <qxmsg/strutil.h>

#include <cstring>

extern "C" {

int qx_strlcpy(char *dst, const char *src, int size) {
    int len = static_cast<int>(std::strlen(src));
    if (size > 0) {
        int n = len < size - 1 ? len : size - 1;
        std::memcpy(dst, src, static_cast<size_t>(n));
        dst[n] = '\0';
    }
    return len;
}

} // extern "C"
