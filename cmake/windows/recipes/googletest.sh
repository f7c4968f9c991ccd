# GoogleTest and GoogleMock, for the tests. Windows has no POSIX regular expressions, which the
# tests' matchers use, so GoogleTest takes PCRE2's POSIX wrapper for them.
package=googletest
version=1.12.1-0.2
needs=(pcre2)

build() {
  mkdir -p "$prefix/include"
  printf '%s\n' "/* POSIX regular expressions on Windows, from PCRE2's wrapper. */" \
    '#include <pcre2posix.h>' >"$prefix/include/regex.h"
  CXXFLAGS="-O2 -I$prefix/include -DGTEST_HAS_POSIX_RE=1 -DPCRE2_STATIC" cmake_cross -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
}
