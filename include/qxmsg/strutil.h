/* Text utilities: the in-place tokenizer, small string functions, the character class table,
 * the library's hex codec, percent-encoding, number parsing and hex dumps. */
#ifndef QX_STRUTIL_H
#define QX_STRUTIL_H

#include <stddef.h>
#include <stdint.h>

#include "qx_api.h"

/* Token slots of the tokenizer's window; token i lives in slot i mod 50. */
#define QX_SPLIT_SLOTS 50
/* The most tokens one window holds split (NUL-terminated) at a time. */
#define QX_SPLIT_WINDOW 49

/* [8] Bits of qx_ctype (ISO 8859-1 classes). */
#define QX_CT_UPPER 0x01
#define QX_CT_LOWER 0x02
#define QX_CT_DIGIT 0x04
#define QX_CT_CNTRL 0x08
#define QX_CT_PUNCT 0x10
#define QX_CT_SPACE 0x20
#define QX_CT_HEX 0x40 /* the letters A-F and a-f only; digits carry QX_CT_DIGIT */
#define QX_CT_HARDSPACE 0x80

/* The tokenizer record: the caller owns it (on its stack, say); qx_split_init clears it. */
typedef struct qx_split {
    char *tok[QX_SPLIT_SLOTS + 1]; /* token starts; slot 50 is never used */
    char *cut[QX_SPLIT_SLOTS + 1]; /* separators overwritten with NUL, or null; slot 50 null */
    int32_t count;                 /* index of the last reachable token */
    char *base;                    /* the string being split; null: not initialised */
    char sep;                      /* the separator */
    char *cur;                     /* start of the first token not yet split off */
    int32_t first;                 /* first token of the window */
    int32_t last;                  /* last split token of the window */
} qx_split_t;

QX_BEGIN_DECLS

/* Splits str in place at sep, reaching at most max tokens (0 or less: no limit); returns the
 * tokens of the first window, min(reachable, 49), or 0 for a null str (get then yields null). */
QX_API int qx_split_init(char *str, qx_split_t *rec, char sep, int max);
/* Returns token idx, NUL-terminated while it lies in the window, sliding the window forward
 * as far as needed; null before the window, beyond the last token or on a null record. */
QX_API char *qx_split_get(qx_split_t *rec, int idx);
/* Writes back every separator of the current window, leaving the window fields as they are. */
QX_API void qx_split_restore(qx_split_t *rec);
/* Splits one window of at most 49 tokens starting at token start from cur, stopping after
 * token end; returns the index after the last slot written. Cannot fail. */
QX_API int qx_split_fill(qx_split_t *rec, int start, int end);

/* Returns the number of occurrences of ch in str; a NUL ch counts 0. */
QX_API int qx_strcount(const char *str, char ch);
/* Returns a new copy of str from qx_malloc (release it with qx_free), or null for a null str. */
QX_API char *qx_strdup(const char *tag, const char *str);
/* Copies at most size - 1 characters and terminates dst when size > 0; returns strlen(src). */
QX_API int qx_strlcpy(char *dst, const char *src, int size);
/* Strips the characters of set from both ends of str in place; returns the start inside str. */
QX_API char *qx_strtrim(char *str, const char *set);
/* Compares without case (Latin-1 capitals folded to lower case); returns <0, 0 or >0. */
QX_API int qx_strcasecmp(const char *a, const char *b);

/* Class bits of every byte value (QX_CT_*). */
QX_API extern const uint8_t qx_ctype[256];

/* Returns a new string of 2n characters, low nibble first in "0123456789:;<=>?"; never null. */
QX_API char *qx_hex_encode(const char *tag, const void *data, uint32_t n);
/* Returns the encoding of str with its terminating NUL; a null str gives "00". Never null. */
QX_API char *qx_hex_encode_str(const char *tag, const char *str);
/* Returns a new block of strlen(hex) / 2 bytes, or null for an odd length or a character
 * outside '0'-'?' (nothing is left allocated then). */
QX_API void *qx_hex_decode(const char *tag, const char *hex);

/* The characters percent-encoding escapes (31 characters, '?' twice). */
QX_API extern const char qx_percent_set[];
/* Writes n bytes of src to dst with each character of qx_percent_set as "%XX", then a NUL;
 * dst must hold 3n + 1 bytes, which is not checked. */
QX_API void qx_percent_encode(char *dst, const void *src, uint32_t n);

/* [2] Parse an unsigned number (base 0: 0x/0 prefix detection; 2-16 explicit), with no white
 * space or sign, wrapping on overflow; return 0 with *endp at the start when no digit is read. */
QX_API uint32_t qx_strtoul(const char *str, char **endp, uint32_t base);
QX_API uint64_t qx_strtoull(const char *str, char **endp, uint32_t base);
/* [2] As the unsigned forms, negating the rest's value (two's complement) after a leading '-'. */
QX_API int32_t qx_strtol(const char *str, char **endp, uint32_t base);
QX_API int64_t qx_strtoll(const char *str, char **endp, uint32_t base);

/* Hands fn one line per 16 bytes (offset, hex and text columns, no newline); a len of 0 or
 * less calls nothing. fn's result is ignored. */
QX_API void qx_hexdump(const void *data, int len, int (*fn)(const char *line, void *user),
                       void *user);
/* Writes qx_hexdump's lines to dst, each after the NUL-terminated indent (null: none) and ended
 * by a newline, with no NUL after them, and returns their length; a len of 0 or less makes
 * none. When the length exceeds cap nothing is written, so a call with a cap of 0 sizes the
 * text; SIZE_MAX means a length past size_t. Since 14.3. */
QX_API size_t qx_hexdump_text(char *dst, size_t cap, const void *data, int len, const char *indent);
/* Hex-dumps to the log at (area, level); no area threshold is tested, the print level decides. */
QX_API void qx_log_hexdump(uint32_t area, uint32_t level, const void *data, int len);

QX_END_DECLS

#endif
