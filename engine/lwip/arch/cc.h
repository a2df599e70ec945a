/* Compiler and platform glue of the engine's lwIP build (Linux, GCC/Clang). */
#ifndef VESTORILA_LWIP_ARCH_CC_H
#define VESTORILA_LWIP_ARCH_CC_H

#include <endian.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/types.h>

#define LWIP_PLATFORM_DIAG(x) \
    do {                      \
        printf x;             \
    } while (0)

/* An lwIP assertion means the stack's state is broken: stop at once. */
#define LWIP_PLATFORM_ASSERT(x)                                                                    \
    do {                                                                                           \
        fprintf(stderr, "lwIP assertion \"%s\" failed at line %d in %s\n", x, __LINE__, __FILE__); \
        fflush(stderr);                                                                            \
        abort();                                                                                   \
    } while (0)

/* Initial local port and the like. */
#define LWIP_RAND() ((u32_t)arc4random())

#define lwip_htons(x) ((u16_t)__builtin_bswap16((u16_t)(x)))
#define lwip_htonl(x) ((u32_t)__builtin_bswap32((u32_t)(x)))

#endif /* VESTORILA_LWIP_ARCH_CC_H */
