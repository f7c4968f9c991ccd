# msgpack-c, the C library for MessagePack.
package=msgpack-c
version=4.0.0-3
needs=()

build() {
  cmake_cross -DMSGPACK_BUILD_TESTS=OFF -DMSGPACK_BUILD_EXAMPLES=OFF -DMSGPACK_ENABLE_SHARED=OFF
}
