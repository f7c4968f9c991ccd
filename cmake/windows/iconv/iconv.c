/* See iconv.h. A descriptor is the source's code page; the target is always UTF-8. */
#include "iconv.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

static const struct {
  const char* name;
  unsigned page;
} pages[] = {
    {"UTF-8", CP_UTF8},     {"ISO8859-1", 28591},  {"ISO8859-2", 28592},  {"ISO8859-3", 28593},
    {"ISO8859-4", 28594},   {"ISO8859-5", 28595},  {"ISO8859-6", 28596},  {"ISO8859-7", 28597},
    {"ISO8859-8", 28598},   {"ISO8859-9", 28599},  {"ISO8859-10", 28600}, {"ISO8859-11", 874},
    {"ISO8859-13", 28603},  {"ISO8859-14", 28604}, {"ISO8859-15", 28605}, {"ISO8859-16", 28606},
    {"SJIS", 932},          {"SHIFT_JIS", 932},    {"BIG-5", 950},        {"BIG5", 950},
    {"CP437", 437},         {"GB18030", 54936},    {"EUC-KR", 51949},     {"UTF-16BE", 1201},
    {"WINDOWS-1250", 1250}, {"WINDOWS-1251", 1251}, {"WINDOWS-1252", 1252}, {"WINDOWS-1256", 1256},
};

iconv_t iconv_open(const char* to, const char* from) {
  if (_stricmp(to, "UTF-8") != 0) goto unknown;
  for (size_t i = 0; i < sizeof(pages) / sizeof(pages[0]); ++i) {
    if (_stricmp(from, pages[i].name) == 0) return (iconv_t)(uintptr_t)pages[i].page;
  }
unknown:
  errno = EINVAL;
  return (iconv_t)-1;
}

/* Converts the whole input at once: a shift state never spans two calls. */
size_t iconv(iconv_t cd, char** in, size_t* in_left, char** out, size_t* out_left) {
  if (in == NULL || *in == NULL || *in_left == 0) return 0;
  const unsigned page = (unsigned)(uintptr_t)cd;
  if (*in_left > INT32_MAX) {
    errno = EINVAL;
    return (size_t)-1;
  }
  const int length = (int)*in_left;
  const DWORD strict = page == CP_UTF8 || page == 54936 ? MB_ERR_INVALID_CHARS : 0;
  const int wide_length = MultiByteToWideChar(page, strict, *in, length, NULL, 0);
  if (wide_length <= 0) {
    errno = EILSEQ;
    return (size_t)-1;
  }
  wchar_t* wide = malloc(sizeof(wchar_t) * (size_t)wide_length);
  if (wide == NULL) {
    errno = ENOMEM;
    return (size_t)-1;
  }
  MultiByteToWideChar(page, strict, *in, length, wide, wide_length);
  const int needed = WideCharToMultiByte(CP_UTF8, 0, wide, wide_length, NULL, 0, NULL, NULL);
  if (needed <= 0 || (size_t)needed > *out_left) {
    free(wide);
    errno = needed <= 0 ? EILSEQ : E2BIG;
    return (size_t)-1;
  }
  WideCharToMultiByte(CP_UTF8, 0, wide, wide_length, *out, needed, NULL, NULL);
  free(wide);
  *in += length;
  *in_left = 0;
  *out += needed;
  *out_left -= (size_t)needed;
  return 0;
}

int iconv_close(iconv_t cd) {
  (void)cd;
  return 0;
}
