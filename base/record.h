// A record is a struct with one table of its fields, from which it is decoded, encoded and shown
// (Decode, DecodeAs, Encode and TextForm of base/codec.h). Defaults are the members' initialisers.
//
//   struct HttpOption : BasicOption {
//     std::string server;
//     uint16_t port = 80;
//     std::string password;
//     static void Describe(FieldTable<HttpOption>& field);
//   };
//
//   void HttpOption::Describe(FieldTable<HttpOption>& field) {  // in the .cpp
//     field.Base<BasicOption>();
//     field("server", &HttpOption::server, kRequired);
//     field("port", &HttpOption::port);
//     field("password", &HttpOption::password, kSecret | kOmitEmpty);
//   }
//
//   auto option = TRY(DecodeAs<HttpOption>(mapping, kProxyDecoder));
//
// A struct that can't have the member may have a function `Describe(FieldTable<T>&)` beside it
// instead.
#pragma once

#include "base/codec.h"

namespace kestrune {

enum FieldFlag : unsigned {
  kRequired = 1 << 0,     // the key must be there and, in strict JSON, not null
  kOmitEmpty = 1 << 1,    // not written when null, false, zero or empty
  kOmitNull = 1 << 2,     // not written when null
  kSecret = 1 << 3,       // masked in the text form
  kNoDecode = 1 << 4,     // only written
  kNoEncode = 1 << 5,     // only read
  kIgnoreError = 1 << 6,  // a value that does not decode is passed over
  kDecodeNull = 1 << 7,   // a null goes to the codec, so that it clears an optional with a default
};

// The table without its record's type, so that the code that walks it exists once.
class RecordTable {
 public:
  struct Operations {
    Status (*decode)(const Value& in, void* member, const Place& at);
    Value (*encode)(const void* member);
    std::string (*text)(const void* member);
  };
  struct Row {
    std::string_view key;
    size_t offset;
    const Operations* operations;
    unsigned flags;
    int depth;  // of embedding
  };

  std::span<const Row> rows() const { return rows_; }
  Status Decode(const Value& in, void* record, const Place& at) const;
  Value Encode(const void* record) const;
  std::string Text(std::string_view name, const void* record) const;

 private:
  template <typename R>
  friend class FieldTable;

  void Add(std::string_view key, size_t offset, const Operations* operations, unsigned flags);
  void Embed(const RecordTable& inner, size_t offset);

  std::vector<Row> rows_;
  int max_depth_ = 0;
  std::optional<size_t> remain_offset_;
};

template <typename R>
class FieldTable;

template <typename R>
concept DescribesItself = requires(FieldTable<R>& fields) {
  R::Describe(fields);
};
template <typename R>
concept Record = DescribesItself<R> || requires(FieldTable<R>& fields) {
  Describe(fields);
};

template <Record R>
const RecordTable& TableOf();

namespace internal {
template <typename T, typename C>
inline constexpr RecordTable::Operations kOperations{
    [](const Value& in, void* member, const Place& at) -> Status {
      return C::Decode(in, *static_cast<T*>(member), at);
    },
    [](const void* member) -> Value { return C::Encode(*static_cast<const T*>(member)); },
    [](const void* member) { return TextForm<T, C>(*static_cast<const T*>(member)); }};
}  // namespace internal

// What Describe fills in. Keys must be literals: the table keeps views of them.
template <typename R>
class FieldTable {
 public:
  FieldTable(RecordTable& table, const void* sample) : table_(table), sample_(sample) {}

  template <typename T, typename Owner>
  void operator()(std::string_view key, T Owner::*member, unsigned flags = 0) {
    With<Codec<T>>(key, member, flags);
  }

  // A field with a codec of its own in place of its type's.
  template <typename C, typename T, typename Owner>
  void With(std::string_view key, T Owner::*member, unsigned flags = 0) {
    table_.Add(key, OffsetOf(&(sample().*member)), &internal::kOperations<T, C>, flags);
  }

  // The fields of a base class, or of a member, count as this record's own.
  template <typename B>
  void Base() {
    table_.Embed(TableOf<B>(), OffsetOf(static_cast<const B*>(&sample())));
  }
  template <typename T, typename Owner>
  void Embed(T Owner::*member) {
    table_.Embed(TableOf<T>(), OffsetOf(&(sample().*member)));
  }

  // Receives the keys that no field takes, and gives them back on encoding.
  template <typename Owner>
  void Remain(ValueMap Owner::*member) {
    table_.remain_offset_ = OffsetOf(&(sample().*member));
  }

 private:
  const R& sample() const { return *static_cast<const R*>(sample_); }
  size_t OffsetOf(const void* part) const {
    return static_cast<size_t>(static_cast<const char*>(part) - static_cast<const char*>(sample_));
  }

  RecordTable& table_;
  const void* sample_;
};

template <Record R>
const RecordTable& TableOf() {
  // Never destroyed: other threads may still decode while the process exits.
  static const RecordTable* const table = [] {
    auto* made = new RecordTable();
    const R sample = R();
    FieldTable<R> fields(*made, &sample);
    if constexpr (DescribesItself<R>) {
      R::Describe(fields);
    } else {
      Describe(fields);
    }
    return made;
  }();
  return *table;
}

// For a specialisation of Codec that does something before or after the table's work.
template <typename R>
struct RecordCodec {
  static Status Decode(const Value& in, R& out, const Place& at) {
    return TableOf<R>().Decode(in, &out, at);
  }
  static Value Encode(const R& record) { return TableOf<R>().Encode(&record); }
  static std::string Text(const R& record) {
    return TableOf<R>().Text(internal::TypeName<R>(), &record);
  }
};

template <Record R>
struct Codec<R> : RecordCodec<R> {};

}  // namespace kestrune
