/* The list's macros, as each side defines them: one entry per line of
 * layout-list.h, appended to the vector `entries`.  No include guard. */
#define KUX_SIZE(T) entries.push_back ({ "sizeof " #T, sizeof (T) });
#define KUX_OFFSET(T, F) entries.push_back ({ "offsetof " #T "." #F, offsetof (T, F) });
#define KUX_VALUE(N) entries.push_back ({ #N, static_cast<unsigned long long> (N) });
#define KUX_POINTER(N) entries.push_back ({ #N, static_cast<unsigned long long> (reinterpret_cast<uintptr_t> (N)) });
