# Zstandard, the library alone.
package=libzstd
version=1.5.4+dfsg2-5
needs=()

build() {
  cd build/cmake
  cmake_cross -DZSTD_BUILD_SHARED=OFF -DZSTD_BUILD_STATIC=ON -DZSTD_BUILD_PROGRAMS=OFF \
    -DZSTD_BUILD_TESTS=OFF -DZSTD_MULTITHREAD_SUPPORT=ON
}
