# snappy, whose blocks kcptun's compression carries.
package=snappy
version=1.1.9-3
needs=()

build() {
  # Debian adds a second static library of the same file name, which one build cannot make twice,
  # and writes its pkg-config file on Unix alone.
  sed -i '/OUTPUT_NAME snappy)/d' CMakeLists.txt
  cmake_cross -DSNAPPY_BUILD_TESTS=OFF -DSNAPPY_BUILD_BENCHMARKS=OFF -DSNAPPY_FUZZING_BUILD=OFF
  mkdir -p "$prefix/lib/pkgconfig"
  cat >"$prefix/lib/pkgconfig/snappy.pc" <<PC
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: snappy
Description: A fast compression library
Version: 1.1.9
Libs: -L\${libdir} -lsnappy
Cflags: -I\${includedir}
PC
}
