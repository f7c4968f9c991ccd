# Duktape, the JavaScript engine, whose prepared sources the app compiles itself, as it does on
# Linux from Debian's package.
package=duktape
version=2.7.0-2
needs=()

build() {
  mkdir -p "$prefix/share/duktape"
  cp src/duktape.c src/duktape.h src/duk_config.h "$prefix/share/duktape/"
}
