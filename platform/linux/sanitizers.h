// Which sanitizer this build has, in one spelling for GCC and Clang.
#pragma once

#ifdef __has_feature
#define KESTRUNE_ASAN __has_feature(address_sanitizer)
#define KESTRUNE_TSAN __has_feature(thread_sanitizer)
#define KESTRUNE_UNSEEN_BY_TSAN
#else
#define KESTRUNE_ASAN __SANITIZE_ADDRESS__
#define KESTRUNE_TSAN __SANITIZE_THREAD__
#define KESTRUNE_UNSEEN_BY_TSAN [[gnu::no_sanitize_thread]]
#endif

#if KESTRUNE_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#elif KESTRUNE_TSAN
#include <sanitizer/tsan_interface.h>
#endif
