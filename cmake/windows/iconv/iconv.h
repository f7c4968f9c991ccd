/* The part of iconv that zbar uses, for MinGW, which has none: conversions from the code pages that
   Windows knows to UTF-8, on MultiByteToWideChar and WideCharToMultiByte. */
#ifndef KESTRUNE_ICONV_H
#define KESTRUNE_ICONV_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void* iconv_t;

iconv_t iconv_open(const char* to, const char* from);
size_t iconv(iconv_t cd, char** in, size_t* in_left, char** out, size_t* out_left);
int iconv_close(iconv_t cd);

#ifdef __cplusplus
}
#endif

#endif
