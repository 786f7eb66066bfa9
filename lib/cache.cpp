// Object cache with per-thread caches (being built).
#define QX_UNIT "cache"
