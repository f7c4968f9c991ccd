// Carries a handshake in records over a stream, and then turns into the connection.
#pragma once

#include "core/runtime/buffered_conn.h"
#include "core/wire/tls/conn.h"
#include "core/wire/tls/handshake.h"
#include "core/wire/tls/record.h"

namespace kestrune::tls {

// How long a last alert may hold up whoever is giving a connection up.
inline constexpr Duration kFarewellTimeout = 100ms;
// How many records in a row may bring nothing that moves a connection on.
inline constexpr int kMaxIdleRecords = 32;

// The next whole record, which stays in the stream.
Result<MutableBytes> PeekRecord(BufferedConn& stream);

class RecordChannel : public HandshakeChannel {
 public:
  explicit RecordChannel(BufferedConnPtr stream) : stream_(std::move(stream)) {}

  Result<Bytes> ReadMessage() override;
  void WriteMessage(ByteView message) override;
  Status SetReadKeys(Epoch epoch, const TrafficSecret& secret) override;
  void SetWriteKeys(Epoch epoch, const TrafficSecret& secret) override;
  void SetVersion(uint16_t version) override { version_ = version; }
  void LimitRecordSize(size_t content_size) override { record_limit_ = content_size; }
  void WriteChangeCipherSpec() override;
  Status ReadChangeCipherSpec() override;

  // Queues one record under the current keys. Its content and padding fit into kMaxPlaintext.
  void WriteRecord(ContentType type, ByteView content, size_t padding = 0);

  // Ends the channel with the outcome of its handshake: sends what is queued, or the alert that a
  // failure calls for.
  Result<ConnPtr> Finish(Result<Session> outcome);

 private:
  Status Flush();
  void WritePlainRecord(ContentType type, ByteView content);
  // Gives the type of the record that it took in.
  Result<ContentType> ReadRecord();

  BufferedConnPtr stream_;
  uint16_t version_ = 0;
  size_t record_limit_ = kMaxPlaintext;
  std::optional<RecordCipher> reader_;
  std::optional<RecordCipher> writer_;
  MessageAssembler incoming_;
  Buffer outgoing_;
  int idle_records_ = 0;
};

}  // namespace kestrune::tls
