#include "app/core_link/packed_body.h"

#include <zlib.h>

#include <array>

#include "app/core_link/app_http.h"

namespace kestrune::app {

struct PackedBody::Stream {
  z_stream z{};
};

PackedBody::PackedBody() : m_stream(std::make_unique<Stream>()) {}

PackedBody::~PackedBody() { inflateEnd(&m_stream->z); }

std::unique_ptr<PackedBody> PackedBody::forCoding(const QByteArray& contentEncoding) {
  const QByteArray coding = contentEncoding.trimmed().toLower();
  if (coding != "gzip" && coding != "x-gzip" && coding != "deflate") return nullptr;
  std::unique_ptr<PackedBody> body(new PackedBody());
  // Either framing, gzip's or zlib's, told apart by its header.
  if (inflateInit2(&body->m_stream->z, MAX_WBITS + 32) != Z_OK) return nullptr;
  return body;
}

Status PackedBody::unpack(QByteArrayView packed, QByteArray& body, qint64 limit) {
  z_stream& z = m_stream->z;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  z.avail_in = static_cast<uInt>(packed.size());
  m_given = m_given || !packed.isEmpty();
  std::array<char, 16 << 10> chunk;
  for (;;) {
    if (m_ended) {
      if (z.avail_in == 0) break;
      // A gzip body may hold several streams, one after the other.
      if (inflateReset(&z) != Z_OK) return Fail("the body can't be unpacked");
      m_ended = false;
    }
    z.next_out = reinterpret_cast<Bytef*>(chunk.data());
    z.avail_out = static_cast<uInt>(chunk.size());
    const int status = inflate(&z, Z_NO_FLUSH);
    if (status == Z_BUF_ERROR) break;  // nothing more to do with what there is
    if (status != Z_OK && status != Z_STREAM_END) return Fail("the body can't be unpacked");
    const qsizetype produced = static_cast<qsizetype>(chunk.size() - z.avail_out);
    if (body.size() + produced > limit) return Fail(kErrHttpTooLarge);
    body.append(chunk.data(), produced);
    m_ended = status == Z_STREAM_END;
    // With room left over, everything that the input gave is out.
    if (z.avail_in == 0 && z.avail_out > 0 && !m_ended) break;
  }
  return {};
}

bool PackedBody::whole() const { return !m_given || m_ended; }

}  // namespace kestrune::app
