# PCRE2's 8-bit library; its consumers define PCRE2_STATIC.
package=pcre2
version=10.42-1
needs=()

build() {
  cmake_cross -DPCRE2_BUILD_PCRE2GREP=OFF -DPCRE2_BUILD_TESTS=OFF -DPCRE2_SUPPORT_JIT=ON
}
