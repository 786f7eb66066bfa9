/* Export and linkage macros shared by the library's public headers. */
#ifndef QX_API_H
#define QX_API_H

#if defined(__GNUC__)
#define QX_API __attribute__((visibility("default")))
#define QX_NORETURN __attribute__((noreturn))
#define QX_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define QX_API
#define QX_NORETURN
#define QX_PRINTF(fmt, args)
#endif

#ifdef __cplusplus
#define QX_BEGIN_DECLS extern "C" {
#define QX_END_DECLS }
#else
#define QX_BEGIN_DECLS
#define QX_END_DECLS
#endif

#endif
