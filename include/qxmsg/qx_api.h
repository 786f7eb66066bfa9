/* Export and linkage macros shared by the library's public headers. */
#ifndef QX_API_H
#define QX_API_H

/* [3] Marks of the declarations: exported, does not return, checks its printf-style format. */
#if defined(__GNUC__)
#define QX_API __attribute__((visibility("default")))
#define QX_NORETURN __attribute__((noreturn))
#define QX_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define QX_API
#define QX_NORETURN
#define QX_PRINTF(fmt, args)
#endif

/* [6] Header fast paths. QX_FAST_PATH marks a GNU inline definition of an exported function: it is
 * only ever inlined and emits no symbol, and whatever it does not handle itself it hands to the
 * exported function, declared under a second name with QX_SYMBOL. A unit's own source defines
 * QX_<UNIT>_DEFINITIONS before its includes to see the plain declarations only. Other compilers
 * get the plain calls. */
#if defined(__GNUC__)
#define QX_HAVE_FAST_PATHS 1
#define QX_FAST_PATH extern __inline __attribute__((__gnu_inline__, __always_inline__))
#define QX_STRING_(x) #x
#define QX_STRING(x) QX_STRING_(x)
#define QX_SYMBOL(name) __asm__(QX_STRING(__USER_LABEL_PREFIX__) #name)
/* Keeps the compiler from learning a bound on v: a copy whose size it can bound below a few
 * KiB would be expanded into `rep movs`, slower here than the library's memcpy. */
#define QX_OPAQUE(v) __asm__("" : "+r"(v))
#endif

/* [2] The casts of the header fast paths, spelt as each language's strictest warnings accept them
 * (C++ callers may build with -Wold-style-cast and -Wzero-as-null-pointer-constant). */
#ifdef __cplusplus
#define QX_ADDRESS(p) reinterpret_cast<uintptr_t>(p)
#define QX_NULL nullptr
#else
#define QX_ADDRESS(p) ((uintptr_t)(p))
#define QX_NULL ((void *)0)
#endif

/* [2] C linkage around the declarations for C++ callers. */
#ifdef __cplusplus
#define QX_BEGIN_DECLS extern "C" {
#define QX_END_DECLS }
#else
#define QX_BEGIN_DECLS
#define QX_END_DECLS
#endif

#ifdef __cplusplus
#include <memory>

namespace qx {
/* The deleter of the owners that the unit headers declare (qx::ringbuf_ptr and the like): it
 * hands the pointer to the unit's release function. */
template <class P, void (*Release)(P *)>
struct release_with {
    void operator()(P *p) const { Release(p); } /* releases p */
};
} // namespace qx
#endif

#endif
