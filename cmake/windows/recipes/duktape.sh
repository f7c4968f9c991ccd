# Duktape, the JavaScript engine, from its prepared sources, with the pkg-config file that
# Debian's package gives it.
package=duktape
version=2.7.0-2
needs=()

build() {
  $CC -O2 -std=c99 -c src/duktape.c -o duktape.o
  $AR rcs libduktape.a duktape.o
  mkdir -p "$prefix/include" "$prefix/lib/pkgconfig"
  cp libduktape.a "$prefix/lib/"
  cp src/duktape.h src/duk_config.h "$prefix/include/"
  sed -e "s|@PREFIX@|$prefix|" -e "s|@LIBDIR@|/lib|" -e "s|@VERSION@|2.7.0|" duktape.pc.in \
    >"$prefix/lib/pkgconfig/duktape.pc"
}
