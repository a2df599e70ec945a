// Which sanitizer a build runs under. g++ says so with __SANITIZE_ADDRESS__
// and __SANITIZE_THREAD__; clang only answers __has_feature.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define VESTORILA_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VESTORILA_UNDER_ASAN 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define VESTORILA_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VESTORILA_UNDER_TSAN 1
#endif
#endif
