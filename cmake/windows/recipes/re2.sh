# RE2, with the pkg-config file that its CMake build leaves out. Debian's source leaves out the
# generated tables, which come, as in Debian's own build, from the build machine's Unicode data.
package=re2
version=20220601+dfsg-1
needs=()

build() {
  perl re2/make_perl_groups.pl >re2/perl_groups.cc
  python3 re2/make_unicode_casefold.py >re2/unicode_casefold.cc
  python3 re2/make_unicode_groups.py >re2/unicode_groups.cc
  cmake_cross -DRE2_BUILD_TESTING=OFF
  mkdir -p "$prefix/lib/pkgconfig"
  cat >"$prefix/lib/pkgconfig/re2.pc" <<PC
prefix=$prefix
Name: re2
Description: RE2 is a fast, safe, thread-friendly regular expression engine.
Version: 0.0.0
Libs: -L\${prefix}/lib -lre2
Cflags: -I\${prefix}/include
PC
}
