# Boost's headers (Asio, Beast and the rest) and its compiled Context and JSON libraries.
package=boost1.81
version=1.81.0-5+deb12u1
needs=()

build() {
  # Debian's source leaves out the engine's generated parser.
  (cd tools/build/src/engine && bison -y -d -o jamgram.cpp jamgram.y)
  ./bootstrap.sh --with-toolset=gcc --with-libraries=context,json
  echo "using gcc : mingw : $triple-g++-posix : <archiver>$AR <ranlib>$RANLIB ;" >user-config.jam
  ./b2 -j "$JOBS" -q --user-config=user-config.jam --prefix="$prefix" --layout=system \
    toolset=gcc-mingw target-os=windows address-model=64 architecture=x86 binary-format=pe abi=ms \
    threading=multi link=static runtime-link=shared variant=release \
    --with-context --with-json install
}
