// A DNS message (RFC 1035) as a value. Names are in presentation form, with the final dot.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/address.h"

struct ldns_struct_pkt;

namespace kestrune::dns {

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeCNAME = 5;
inline constexpr uint16_t kTypeTXT = 16;
inline constexpr uint16_t kTypeAAAA = 28;
inline constexpr uint16_t kTypeSVCB = 64;
inline constexpr uint16_t kTypeHTTPS = 65;
inline constexpr uint16_t kClassINET = 1;

enum class Rcode { kSuccess, kFormatError, kServerFailure, kNameError, kNotImplemented, kRefused };
enum class Section { kAnswer, kAuthority, kAdditional };

// "AAAA" and the like, in capitals.
std::optional<uint16_t> TypeFromName(std::string_view mnemonic);
std::string TypeName(uint16_t type);

struct Question {
  std::string name;
  uint16_t type = 0;
  uint16_t qclass = 0;

  // In lower case, without the final dot and with its UTF-8 as it is, as rules and tables have
  // names.
  std::string Host() const;
  // Equal for questions that differ only in case.
  std::string Key() const;
};

struct Record {
  std::string name;
  uint16_t type = 0;
  uint32_t ttl = 0;
  std::string data;  // as in a zone file
};

struct Flags {
  bool response = false;
  bool authoritative = false;
  bool truncated = false;
  bool recursion_desired = false;
  bool recursion_available = false;
  bool authenticated_data = false;
  bool checking_disabled = false;
};

class Message {
 public:
  // With a random id and recursion desired. Fails for a text that can't be a name.
  static Result<Message> Query(std::string_view name, uint16_t type);
  static Result<Message> Parse(ByteView wire);

  Message(const Message& other);
  Message(Message&&) noexcept = default;
  Message& operator=(Message other) noexcept;

  // With a limit, records that don't fit are left out, the additional ones first; the message is
  // marked as truncated when others have to go too.
  Result<Bytes> Pack(size_t limit = 0) const;

  // An empty reply to this query.
  Message Reply(Rcode rcode = Rcode::kSuccess) const;
  // Makes this the reply to `query`, which asked the same: its id, its spelling, its use of EDNS.
  void AddressTo(const Message& query);

  uint16_t id() const;
  void set_id(uint16_t id);
  Rcode rcode() const;
  Flags flags() const;
  // Whether it is a plain query, not a reply, an update or the like.
  bool IsQuery() const;
  // The first; nothing when there is none.
  std::optional<Question> question() const;
  // The largest reply that the sender takes over UDP.
  size_t MaxUdpSize() const;
  bool WantsDnssec() const;

  std::vector<Record> Records(Section section) const;
  // Of the A and AAAA answers.
  std::vector<IpAddr> Addresses() const;
  // From the first HTTPS answer that has one.
  std::optional<Bytes> EchConfigList() const;
  // How long it may be kept: the least TTL of its records, which for a negative reply is bounded by
  // the zone's minimum. Nothing when it has no records.
  std::optional<uint32_t> Lifetime() const;

  // These answer the question's own name.
  void AddAddress(const IpAddr& addr, uint32_t ttl);
  Status AddAlias(std::string_view target, uint32_t ttl);
  // Copies another message's answers behind its own.
  void AddAnswersOf(const Message& other);
  void RemoveRecords(const std::function<bool(uint16_t type)>& unwanted);
  // Takes `seconds` off every TTL, leaving at least 1.
  void Age(uint32_t seconds);

  // The EDNS client subnet (RFC 7871), as the option's raw value; empty when there is none.
  Bytes ClientSubnet() const;
  void SetClientSubnet(const IpPrefix& subnet);

 private:
  struct Free {
    void operator()(ldns_struct_pkt* packet) const;
  };

  explicit Message(ldns_struct_pkt* packet);

  std::unique_ptr<ldns_struct_pkt, Free> packet_;
};

}  // namespace kestrune::dns
