// The body of an HTTP answer in the content coding that the app asks for, gzip or deflate,
// unpacked as it arrives. Unlike Qt's own unpacking it knows a stream that ended early from a whole
// one, so that a cut answer is not taken for the whole. One per answer, on one thread.
#pragma once

#include <QByteArray>
#include <memory>

#include "base/result.h"

namespace kestrune::app {

// What the requests offer in their Accept-Encoding header.
inline constexpr char kPackedBodyCodings[] = "gzip, deflate";

class PackedBody {
 public:
  // For the answer's Content-Encoding; none for a coding that isn't offered, or for none at all.
  static std::unique_ptr<PackedBody> forCoding(const QByteArray& contentEncoding);
  ~PackedBody();
  PackedBody(const PackedBody&) = delete;
  PackedBody& operator=(const PackedBody&) = delete;

  // Appends to `body` what `packed` unpacks to. Fails with kErrHttpTooLarge once `body` would hold
  // more than `limit` bytes, and on bytes that aren't of the coding.
  Status unpack(QByteArrayView packed, QByteArray& body, qint64 limit);
  // Whether everything that was given is whole streams; true when nothing was.
  bool whole() const;

 private:
  PackedBody();

  struct Stream;
  std::unique_ptr<Stream> m_stream;
  bool m_given = false;
  bool m_ended = false;
};

}  // namespace kestrune::app
