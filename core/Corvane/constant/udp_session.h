// The parts of a UDP session inside the dispatcher, which sniffers may wrap.
#pragma once

#include <functional>

#include "core/Corvane/constant/conn.h"
#include "core/Corvane/constant/tunnel.h"

namespace kestrune {

class Condition;

// An inbound's packet with its record and the key of its session.
class PacketAdapter final : public UDPPacket {
 public:
  PacketAdapter(UDPPacketPtr packet, MetadataPtr metadata)
      : packet_(std::move(packet)),
        metadata_(std::move(metadata)),
        key_(packet_->LocalAddr().ToString()) {}

  const std::string& Key() const { return key_; }
  const MetadataPtr& metadata() const { return metadata_; }

  ByteView Data() const override { return packet_->Data(); }
  void Drop() override { packet_->Drop(); }
  NetAddr LocalAddr() const override { return packet_->LocalAddr(); }
  NetAddr InAddr() const override { return packet_->InAddr(); }
  Context Lifetime() const override { return packet_->Lifetime(); }
  Duration IdleTimeout() const override { return packet_->IdleTimeout(); }
  Status WriteBack(ByteView payload, const NetAddr& from) override {
    return packet_->WriteBack(payload, from);
  }
  Status WriteBackBatch(std::span<const Reply> replies) override {
    return packet_->WriteBackBatch(replies);
  }
  bool SendsDatagrams() const override { return packet_->SendsDatagrams(); }

 private:
  const UDPPacketPtr packet_;
  const MetadataPtr metadata_;
  const std::string key_;
};
using PacketAdapterPtr = std::shared_ptr<PacketAdapter>;

// Sends replies by the way that the client's latest packet came.
class WriteBackProxy : public WriteBacker {
 public:
  virtual void UpdateWriteBack(WriteBackerPtr write_back) = 0;
};

// One session's outgoing queue.
class PacketSender {
 public:
  virtual ~PacketSender() = default;

  // Never waits: it queues the packet or drops it.
  virtual void Send(PacketAdapterPtr packet) = 0;
  // Waits for what the first packets tell of the destination, and records it.
  virtual Status DoSniff(Metadata& metadata) = 0;
  // Writes the queued packets to the connection until Close, and puts its read deadline `timeout`
  // after what it sent.
  virtual void Process(PacketConn& conn, WriteBackProxy& write_back, Duration timeout) = 0;
  virtual void Close() = 0;

  // Replies from a dialled address are shown to the client as from the address that it wrote to.
  virtual void AddMapping(const Metadata& received, const Metadata& dialled) = 0;
  virtual IpAddr RestoreReadFrom(const IpAddr& from) const = 0;
};
using PacketSenderPtr = std::shared_ptr<PacketSender>;

// The sessions by key. In a pair, the flag tells whether the thing was there already.
class NatTable {
 public:
  virtual ~NatTable() = default;

  virtual std::pair<PacketSenderPtr, bool> GetOrCreate(
      const std::string& key, const std::function<PacketSenderPtr()>& make) = 0;
  virtual void Delete(const std::string& key) = 0;

  // Sockets that an inbound keeps with a session, to answer from other addresses.
  virtual PacketStreamPtr GetForLocalConn(const std::string& key, const std::string& local) = 0;
  virtual bool AddForLocalConn(const std::string& key, const std::string& local,
                               PacketStreamPtr socket) = 0;
  virtual void RangeForLocalConn(
      const std::string& key,
      const std::function<bool(const std::string& local, const PacketStreamPtr&)>& visit) = 0;
  virtual void DeleteForLocalConn(const std::string& key, const std::string& local) = 0;
  virtual std::pair<std::shared_ptr<Condition>, bool> GetOrCreateLockForLocalConn(
      const std::string& key, const std::string& local) = 0;
  virtual void DeleteLockForLocalConn(const std::string& key, const std::string& local) = 0;
};

}  // namespace kestrune
