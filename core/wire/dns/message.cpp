/*
 * Holds an ldns packet as a value and turns DNS messages between wire form, ldns structures and
 * the plain structs that callers see. Parse screens the raw bytes before ldns reads them, Reply
 * and AddressTo shape a packet to fit a query, and Pack writes it out, shrinking a copy when a
 * limit asks for it. ldns keeps the section counts in the header apart from the record lists, so
 * code that edits a list directly must call Recount afterwards, while ldns_pkt_push_rr keeps its
 * count in step itself.
 */
#include "core/wire/dns/message.h"

#include <stdbool.h>
// ldns defines its own bool unless it finds the standard one.
#include <ldns/ldns.h>

#include "base/text.h"
#include "platform/random.h"

namespace kestrune::dns {
namespace {

constexpr size_t kPlainUdpSize = 512;
// Fits the smallest IPv6 MTU: 1280 less 40 bytes of IPv6 header and 8 of UDP header.
constexpr uint16_t kOwnUdpSize = 1232;
constexpr uint16_t kOptionClientSubnet = 8;
constexpr uint16_t kSvcParamEch = 5;
// Counted from 0, after the two names, serial, refresh, retry and expire.
constexpr size_t kSoaMinimumField = 6;
constexpr uint16_t kTypeTsig = 250;
constexpr size_t kHeaderSize = 12;
// Type, class, TTL and data length: 2 + 2 + 4 + 2 bytes.
constexpr size_t kRecordFieldsSize = 10;
constexpr Section kSections[] = {Section::kAnswer, Section::kAuthority, Section::kAdditional};

// Takes ownership of a string that ldns allocated with malloc; null becomes an empty string.
std::string TakeText(char* text) {
  const std::unique_ptr<char, decltype(&std::free)> owner(text, &std::free);
  return text != nullptr ? text : "";
}

// The view borrows the field's memory, so it must not outlive the packet or a change to that
// field.
ByteView BytesOf(const ldns_rdf* field) {
  return field != nullptr ? ByteView(ldns_rdf_data(field), ldns_rdf_size(field)) : ByteView();
}

ldns_rr_list* ListOf(const ldns_pkt* packet, Section section) {
  if (section == Section::kAnswer) return ldns_pkt_answer(packet);
  return section == Section::kAuthority ? ldns_pkt_authority(packet) : ldns_pkt_additional(packet);
}

// A snapshot of the pointers, which the packet still owns. Filter relies on it to empty the list
// and still reach the records.
std::vector<ldns_rr*> RecordsOf(const ldns_pkt* packet, Section section) {
  const ldns_rr_list* list = ListOf(packet, section);
  std::vector<ldns_rr*> records(ldns_rr_list_rr_count(list));
  for (size_t i = 0; i < records.size(); ++i) records[i] = ldns_rr_list_rr(list, i);
  return records;
}

// The header's counts are kept apart from the lists, and are what gets written.
void Recount(ldns_pkt* packet) {
  ldns_pkt_set_qdcount(packet, ldns_rr_list_rr_count(ldns_pkt_question(packet)));
  ldns_pkt_set_ancount(packet, ldns_rr_list_rr_count(ldns_pkt_answer(packet)));
  ldns_pkt_set_nscount(packet, ldns_rr_list_rr_count(ldns_pkt_authority(packet)));
  ldns_pkt_set_arcount(packet, ldns_rr_list_rr_count(ldns_pkt_additional(packet)));
}

// Empties the list and pushes back the records to keep, freeing the others. `keep` is called once
// for each record, in list order, which Pack's counting predicate depends on.
void Filter(ldns_pkt* packet, Section section, const std::function<bool(ldns_rr*)>& keep) {
  const std::vector<ldns_rr*> records = RecordsOf(packet, section);
  ldns_rr_list* list = ListOf(packet, section);
  while (ldns_rr_list_pop_rr(list) != nullptr) continue;
  for (ldns_rr* record : records) {
    if (!keep(record) || !ldns_rr_list_push_rr(list, record)) ldns_rr_free(record);
  }
  Recount(packet);
}

// Where the name that starts at `at` ends, or nothing when the message ends first.
std::optional<size_t> PastName(ByteView wire, size_t at) {
  while (at < wire.size()) {
    const uint8_t length = wire[at];
    // Two set top bits mark a compression pointer, which takes two bytes and ends the name here.
    // It isn't followed, so a loop of pointers can't trap this walk.
    if ((length & 0xc0) == 0xc0)
      return at + 2 <= wire.size() ? std::optional(at + 2) : std::nullopt;
    // Steps over the length byte and its label. A name of the one label "www" at 12 goes to 16,
    // then over the zero byte to 17, where it ends.
    at += 1 + length;
    if (length == 0) return at;
  }
  return std::nullopt;
}

// A transaction signature is the last record of a message, and there is one at most (RFC 8945,
// section 5.1). ldns keeps only the last signature that it reads, and when a record after two of
// them is cut off it frees neither: each such message from a peer would leak.
bool SignatureIsLast(ByteView wire) {
  // Only the place of a signature is judged here. A message that is cut short passes, and
  // ldns_wire2pkt is left to judge it.
  if (wire.size() < kHeaderSize) return true;
  const auto count = [&](size_t at) { return LoadBigEndian<uint16_t>(wire.subspan(at, 2)); };
  std::optional<size_t> at = kHeaderSize;
  for (uint16_t question = count(4); question > 0 && at; --question) {
    // Skips the question's type and class. This may step past the end, which the next PastName
    // reports as nothing.
    if ((at = PastName(wire, *at))) *at += 4;
  }
  // With 2 answers, 1 authority and 2 additional records, `before` is 3 and `records` is 5: a
  // signature at index 3 is refused and one at index 4 accepted.
  const size_t before = count(6) + count(8), records = before + count(10);
  for (size_t record = 0; record < records && at; ++record) {
    at = PastName(wire, *at);
    if (!at || *at + kRecordFieldsSize > wire.size()) break;
    const uint16_t type = LoadBigEndian<uint16_t>(wire.subspan(*at, 2));
    if (type == kTypeTsig && record >= before && record + 1 != records) return false;
    *at += kRecordFieldsSize + LoadBigEndian<uint16_t>(wire.subspan(*at + 8, 2));
  }
  return true;
}

const ldns_rr* QuestionOf(const ldns_pkt* packet) {
  return ldns_rr_list_rr(ldns_pkt_question(packet), 0);
}

// Takes ownership of `data`. The packet must have a question, whose name becomes the record's
// owner; the class stays IN, which ldns_rr_new sets.
void AddAnswer(ldns_pkt* packet, ldns_rr_type type, uint32_t ttl, ldns_rdf* data) {
  ldns_rr* record = ldns_rr_new();
  ldns_rr_set_owner(record, ldns_rdf_clone(ldns_rr_owner(QuestionOf(packet))));
  ldns_rr_set_type(record, type);
  ldns_rr_set_ttl(record, ttl);
  ldns_rr_push_rdf(record, data);
  ldns_pkt_push_rr(packet, LDNS_SECTION_ANSWER, record);
}

Result<ldns_rdf*> NewName(std::string_view name) {
  const std::string text(name);
  // ldns reads up to the first NUL, so a text with one inside would otherwise pass as a shorter
  // name.
  ldns_rdf* field = Contains(text, '\0') ? nullptr : ldns_dname_new_frm_str(text.c_str());
  if (field == nullptr) return Fail("invalid domain name {}", Quote(name));
  return field;
}

// EDNS options and service parameters are both lists of a key, a length and a value.
Result<ByteView> FindKeyed(ByteView list, uint16_t wanted) {
  // The loop ends by finding the key or by a failed read, so a missing key, an empty list and a
  // malformed one all come back as a failure.
  for (ByteReader reader(list);;) {
    const uint16_t key = TRY(reader.U16());
    const ByteView value = TRY(reader.Prefixed(2));
    if (key == wanted) return value;
  }
}

// Replaces all the options. The old data is freed before the new is copied, so `options` must not
// point into this packet.
void SetOptions(ldns_pkt* packet, ByteView options) {
  ldns_rdf_deep_free(ldns_pkt_edns_data(packet));
  ldns_pkt_set_edns_data(
      packet, options.empty()
                  ? nullptr
                  : ldns_rdf_new_frm_data(LDNS_RDF_TYPE_UNKNOWN, options.size(), options.data()));
}

Result<Bytes> ToWire(const ldns_pkt* packet) {
  uint8_t* wire = nullptr;
  size_t size = 0;
  const ldns_status status = ldns_pkt2wire(&wire, packet, &size);
  // Takes the buffer before the status is looked at, so that it is freed on either path.
  const std::unique_ptr<uint8_t, decltype(&std::free)> owner(wire, &std::free);
  if (status != LDNS_STATUS_OK) return Fail("dns: {}", ldns_get_errorstr_by_id(status));
  return Bytes(wire, wire + size);
}

}  // namespace

std::optional<uint16_t> TypeFromName(std::string_view mnemonic) {
  const uint16_t type = ldns_get_rr_type_by_name(std::string(mnemonic).c_str());
  // ldns also accepts other capitals and numeric forms such as TYPE65280. Comparing with the name
  // it prints rejects "aaaa", and the prefix test rejects numeric forms that print as themselves.
  if (type == 0 || TypeName(type) != mnemonic || mnemonic.starts_with("TYPE")) return std::nullopt;
  return type;
}

std::string TypeName(uint16_t type) {
  return TakeText(ldns_rr_type2str(static_cast<ldns_rr_type>(type)));
}

std::string Question::Host() const {
  // The presentation form spells each byte beyond ASCII as \DDD, where rules, hosts tables and the
  // programs that ask write the name's UTF-8 as it is.
  const std::string_view text = TrimSuffix(name, ".");
  std::string host;
  for (size_t i = 0; i < text.size(); ++i) {
    const std::string_view rest = text.substr(i + 1, 3);
    // The name \195\169.example. becomes the bytes c3 a9 followed by ".example". An escape below
    // 128, such as \032, stays escaped.
    if (text[i] != '\\' || rest.size() < 3) {
      host += text[i];
    } else if (const Result<uint8_t> byte = ParseInt<uint8_t>(rest); byte && *byte >= 0x80) {
      host += static_cast<char>(*byte);
      i += 3;
    } else {
      // Copying the backslash together with the next character keeps the second half of an escaped
      // backslash from being read as the start of another escape.
      host.append(text.substr(i, 2));  // an escape that a name keeps
      ++i;
    }
  }
  return ToLower(host);
}

std::string Question::Key() const { return fmt::format("{} {} {}", ToLower(name), qclass, type); }

void Message::Free::operator()(ldns_pkt* packet) const { ldns_pkt_free(packet); }

// Takes ownership. As null is refused here, a Message holds a packet unless it has been moved
// from.
Message::Message(ldns_pkt* packet) : packet_(packet) {
  if (packet == nullptr) throw std::bad_alloc();
}

Message::Message(const Message& other) : Message(ldns_pkt_clone(other.packet_.get())) {}

// The copy or move is made in the parameter before the swap, and the old packet is freed with it,
// so self-assignment works too.
Message& Message::operator=(Message other) noexcept {
  packet_.swap(other.packet_);
  return *this;
}

Result<Message> Message::Query(std::string_view name, uint16_t type) {
  ldns_rdf* owner = TRY(NewName(name));
  // The packet takes over `owner`, which therefore isn't freed here.
  Message query(
      ldns_pkt_query_new(owner, static_cast<ldns_rr_type>(type), LDNS_RR_CLASS_IN, LDNS_RD));
  query.set_id(LoadBigEndian<uint16_t>(platform::RandomArray<2>()));
  return query;
}

Result<Message> Message::Parse(ByteView wire) {
  if (!SignatureIsLast(wire)) return Fail("dns: transaction signature before the last record");
  ldns_pkt* packet = nullptr;
  const ldns_status status = ldns_wire2pkt(&packet, wire.data(), wire.size());
  if (status != LDNS_STATUS_OK) return Fail("dns: {}", ToLower(ldns_get_errorstr_by_id(status)));
  return Message(packet);
}

Result<Bytes> Message::Pack(size_t limit) const {
  Bytes wire = TRY(ToWire(packet_.get()));
  if (limit == 0 || wire.size() <= limit) return wire;

  // Extra records only spare the asker a question, so a reply that fits without them is whole and
  // not marked as truncated, which would send the asker to TCP for nothing (RFC 2181, section 9).
  Message cut = *this;
  ldns_pkt* packet = cut.packet_.get();
  // ldns holds the EDNS record in fields of the packet and not in this list, so it stays in the
  // reply.
  Filter(packet, Section::kAdditional, [](ldns_rr*) { return false; });
  wire = TRY(ToWire(packet));
  if (wire.size() <= limit) return wire;
  Filter(packet, Section::kAuthority, [](ldns_rr*) { return false; });
  // Ten answers are tried as 10, 5, 2, 1 and 0. The first pass drops none, as leaving out the
  // authority records may be enough. With none left the message is returned even if it exceeds the
  // limit.
  for (size_t kept = ldns_pkt_ancount(packet);; kept /= 2) {
    Filter(packet, Section::kAnswer,
           [&, seen = size_t{0}](ldns_rr*) mutable { return seen++ < kept; });
    ldns_pkt_set_tc(packet, true);
    wire = TRY(ToWire(packet));
    if (wire.size() <= limit || kept == 0) return wire;
  }
}

Message Message::Reply(Rcode rcode) const {
  Message reply(ldns_pkt_new());
  ldns_pkt* packet = reply.packet_.get();
  ldns_pkt_set_qr(packet, true);
  ldns_pkt_set_ra(packet, true);
  ldns_pkt_set_opcode(packet, ldns_pkt_get_opcode(packet_.get()));
  ldns_pkt_set_rcode(packet, static_cast<uint8_t>(rcode));
  reply.AddressTo(*this);
  return reply;
}

void Message::AddressTo(const Message& query) {
  ldns_pkt* packet = packet_.get();
  const ldns_pkt* asked = query.packet_.get();
  set_id(query.id());
  ldns_pkt_set_rd(packet, ldns_pkt_rd(asked));
  ldns_pkt_set_cd(packet, ldns_pkt_cd(asked));

  while (ldns_rr* old = ldns_rr_list_pop_rr(ldns_pkt_question(packet))) ldns_rr_free(old);
  // When the query has no question, the reply is left without one too.
  if (const ldns_rr* question = QuestionOf(asked)) {
    ldns_rr_list_push_rr(ldns_pkt_question(packet), ldns_rr_clone(question));
  }
  Recount(packet);

  // EDNS is between neighbours: the upstream's cookies and padding are not for this client.
  SetOptions(packet, {});
  // ldns also infers EDNS from a nonzero size or the DO bit, so for an asker without EDNS those
  // are cleared along with this flag.
  packet->_edns_present = ldns_pkt_edns(asked);
  ldns_pkt_set_edns_udp_size(packet, ldns_pkt_edns(asked) ? kOwnUdpSize : 0);
  ldns_pkt_set_edns_do(packet, ldns_pkt_edns_do(asked));
}

uint16_t Message::id() const { return ldns_pkt_id(packet_.get()); }

void Message::set_id(uint16_t id) { ldns_pkt_set_id(packet_.get(), id); }

// The header field has four bits, so values from 6 to 15 can come through without an enumerator.
Rcode Message::rcode() const { return static_cast<Rcode>(packet_->_header->_rcode); }

Flags Message::flags() const {
  const ldns_pkt* packet = packet_.get();
  return {ldns_pkt_qr(packet), ldns_pkt_aa(packet), ldns_pkt_tc(packet), ldns_pkt_rd(packet),
          ldns_pkt_ra(packet), ldns_pkt_ad(packet), ldns_pkt_cd(packet)};
}

bool Message::IsQuery() const {
  return !ldns_pkt_qr(packet_.get()) && ldns_pkt_get_opcode(packet_.get()) == LDNS_PACKET_QUERY;
}

std::optional<Question> Message::question() const {
  const ldns_rr* question = QuestionOf(packet_.get());
  if (question == nullptr) return std::nullopt;
  return Question{TakeText(ldns_rdf2str(ldns_rr_owner(question))),
                  static_cast<uint16_t>(ldns_rr_get_type(question)),
                  static_cast<uint16_t>(ldns_rr_get_class(question))};
}

size_t Message::MaxUdpSize() const {
  // The size is 0 without EDNS, and a smaller offer than 512 is raised to it: 0 and 100 both give
  // 512, 4096 stays.
  return std::max<size_t>(kPlainUdpSize, ldns_pkt_edns_udp_size(packet_.get()));
}

bool Message::WantsDnssec() const { return ldns_pkt_edns_do(packet_.get()); }

std::vector<Record> Message::Records(Section section) const {
  std::vector<Record> records;
  for (const ldns_rr* record : RecordsOf(packet_.get(), section)) {
    std::vector<std::string> fields(ldns_rr_rd_count(record));
    for (size_t i = 0; i < fields.size(); ++i) {
      fields[i] = TakeText(ldns_rdf2str(ldns_rr_rdf(record, i)));
    }
    records.push_back({TakeText(ldns_rdf2str(ldns_rr_owner(record))),
                       static_cast<uint16_t>(ldns_rr_get_type(record)), ldns_rr_ttl(record),
                       Join(fields, " ")});
  }
  return records;
}

std::vector<IpAddr> Message::Addresses() const {
  std::vector<IpAddr> addresses;
  for (const ldns_rr* record : RecordsOf(packet_.get(), Section::kAnswer)) {
    const uint16_t type = ldns_rr_get_type(record);
    if (type != kTypeA && type != kTypeAAAA) continue;
    // A record without data gives an empty view. Whatever doesn't make a valid address is passed
    // over.
    const IpAddr addr = IpAddr::FromBytes(BytesOf(ldns_rr_rdf(record, 0)));
    if (addr.IsValid()) addresses.push_back(addr.Unmap());
  }
  return addresses;
}

std::optional<Bytes> Message::EchConfigList() const {
  for (const ldns_rr* record : RecordsOf(packet_.get(), Section::kAnswer)) {
    if (ldns_rr_get_type(record) != kTypeHTTPS) continue;
    // Field 2 holds the parameters, after priority and target. If it is missing the view is empty,
    // the search fails and the next answer is tried.
    const Result<ByteView> list = FindKeyed(BytesOf(ldns_rr_rdf(record, 2)), kSvcParamEch);
    if (list) return ToBytes(*list);
  }
  return std::nullopt;
}

std::optional<uint32_t> Message::Lifetime() const {
  std::optional<uint32_t> least;
  for (const Section section : kSections) {
    // The EDNS record isn't among these, so its TTL field, which carries flags, can't lower the
    // result.
    for (const ldns_rr* record : RecordsOf(packet_.get(), section)) {
      // A TTL with its top bit set counts as 0 (RFC 2181).
      uint32_t ttl = ldns_rr_ttl(record) <= INT32_MAX ? ldns_rr_ttl(record) : 0;
      if (section == Section::kAuthority && ldns_rr_get_type(record) == LDNS_RR_TYPE_SOA) {
        ByteReader minimum(BytesOf(ldns_rr_rdf(record, kSoaMinimumField)));
        // An SOA with a TTL of 3600 and a minimum of 300 counts as 300. If the minimum can't be
        // read it counts as 0.
        ttl = std::min(ttl, minimum.U32().value_or(0));
      }
      least = std::min(least.value_or(ttl), ttl);
    }
  }
  return least;
}

void Message::AddAddress(const IpAddr& addr, uint32_t ttl) {
  const ldns_rdf_type kind = addr.Is4() ? LDNS_RDF_TYPE_A : LDNS_RDF_TYPE_AAAA;
  AddAnswer(packet_.get(), addr.Is4() ? LDNS_RR_TYPE_A : LDNS_RR_TYPE_AAAA, ttl,
            ldns_rdf_new_frm_data(kind, addr.bytes().size(), addr.bytes().data()));
}

Status Message::AddAlias(std::string_view target, uint32_t ttl) {
  // Converted first, so an invalid target leaves the message unchanged. AddAnswer then takes over
  // the name.
  ldns_rdf* name = TRY(NewName(target));
  AddAnswer(packet_.get(), LDNS_RR_TYPE_CNAME, ttl, name);
  return {};
}

void Message::AddAnswersOf(const Message& other) {
  for (const ldns_rr* record : RecordsOf(other.packet_.get(), Section::kAnswer)) {
    // Cloned because each packet frees its own records.
    ldns_pkt_push_rr(packet_.get(), LDNS_SECTION_ANSWER, ldns_rr_clone(record));
  }
}

void Message::RemoveRecords(const std::function<bool(uint16_t)>& unwanted) {
  for (const Section section : kSections) {
    Filter(packet_.get(), section, [&](ldns_rr* rr) { return !unwanted(ldns_rr_get_type(rr)); });
  }
}

void Message::Age(uint32_t seconds) {
  for (const Section section : kSections) {
    for (ldns_rr* record : RecordsOf(packet_.get(), section)) {
      // Comparing first keeps the unsigned subtraction from wrapping. After 60 seconds 300 becomes
      // 240, while 60 or less becomes 1.
      ldns_rr_set_ttl(record, ldns_rr_ttl(record) > seconds ? ldns_rr_ttl(record) - seconds : 1);
    }
  }
}

Bytes Message::ClientSubnet() const {
  const ByteView options = BytesOf(ldns_pkt_edns_data(packet_.get()));
  // A missing option and a malformed list both give empty bytes.
  return ToBytes(FindKeyed(options, kOptionClientSubnet).value_or(ByteView()));
}

void Message::SetClientSubnet(const IpPrefix& subnet) {
  // Clears the bits beyond the prefix, which RFC 7871 requires to be zero in the bytes sent.
  const IpAddr network = subnet.Masked().addr();
  ByteWriter option;
  option.U16(kOptionClientSubnet).Prefixed(2, [&] {
    // Address family, source prefix length, and a scope length that is 0 in queries.
    option.U16(network.Is4() ? 1 : 2).U8(subnet.bits()).U8(0);
    // Sends only the bytes that the prefix reaches into: 3 for /20 or /24, none for /0.
    option.Put(network.bytes().first((subnet.bits() + 7) / 8));
  });
  SetOptions(packet_.get(), option.view());
  // The option makes ldns write an EDNS record, which would otherwise offer a size of 0. A size
  // already set is kept.
  if (ldns_pkt_edns_udp_size(packet_.get()) == 0) {
    ldns_pkt_set_edns_udp_size(packet_.get(), kOwnUdpSize);
  }
}

}  // namespace kestrune::dns
