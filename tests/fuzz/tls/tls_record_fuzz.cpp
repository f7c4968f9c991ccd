// The input is a run of records. They go as they are to a listener and to a connection, and then
// once more properly sealed, so that their contents are looked at too.
#include "core/wire/tls/record_channel.h"
#include "core/wire/tls/record_conn.h"
#include "tests/support/streams.h"

namespace kestrune::tls {
namespace {

BufferedConnPtr StreamOf(ByteView bytes) {
  return NewBufferedConn(std::make_shared<test::ScriptedStream>(bytes));
}

Buffer Sealed(ByteView input, const TrafficSecret& secret) {
  RecordCipher peer(secret);
  Buffer sealed;
  const BufferedConnPtr stream = StreamOf(input);
  while (const Result<MutableBytes> record = PeekRecord(*stream)) {
    peer.SealTo(sealed, ContentType{record->front()}, record->subspan(kRecordHeaderSize));
    stream->Discard(record->size());
  }
  return sealed;
}

void ReadToTheEnd(ByteView records, const TrafficSecret& secret, size_t read_size) {
  const ConnPtr conn = NewRecordConn(StreamOf(records), {}, RecordCipher(secret),
                                     RecordCipher(secret), kMaxPlaintext);
  for (Bytes buffer(read_size); conn->WaitReadable() && conn->Read(buffer);) {
  }
}

void Fuzz(ByteView input) {
  (void)FindClientHello(input);
  RecordChannel channel(StreamOf(input));
  while (channel.ReadMessage()) channel.SetVersion(kVersionTls13);

  for (const CipherSuite* suite : {&kCipherSuites[0], &kCipherSuites[3]}) {
    const TrafficSecret secret{suite, crypto::Secret(32)};
    ReadToTheEnd(input, secret, 100);
    for (const size_t read_size : {3, 20000})
      ReadToTheEnd(Sealed(input, secret), secret, read_size);
  }
}

}  // namespace
}  // namespace kestrune::tls

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kestrune::tls::Fuzz({data, size});
  return 0;
}
