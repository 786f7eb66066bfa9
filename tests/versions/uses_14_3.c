/* Writes one line through the function 14.3 added: the hex dump of its own text, made by
 * qx_hexdump_text into a buffer sized by a first call, and then the line itself. */
#include <qxmsg/strutil.h>

#include <stdio.h>
#include <string.h>

int main(void) {
    static const char text[] = "written by 14.3";
    static const char dumped[] = "> 00000000: 7772 6974 7465 6e20  6279 2031 342e 33    "
                                 "written  by 14.3\n";
    char buffer[sizeof dumped];
    const size_t n = qx_hexdump_text(NULL, 0, text, (int)strlen(text), "> ");
    int ok = n == sizeof dumped - 1 &&
             qx_hexdump_text(buffer, n, text, (int)strlen(text), "> ") == n &&
             memcmp(buffer, dumped, n) == 0;
    if (ok)
        printf("%s\n", text);
    return ok ? 0 : 1;
}
