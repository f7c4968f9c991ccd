// A JSON or YAML document in memory. It keeps the order of keys, all 64 bits of an integer and the
// difference between 443 and "443". Copies are deep; a const Value may be read from any thread.
//
//   Value reply = ValueMap{{"name", name}, {"ports", ValueList{80, 443}}};
//   int64_t first = reply["ports"][0].AsInt();  // anything missing reads as null
//   reply.Set("alive", true);
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kestrune {

class Value;
using ValueList = std::vector<Value>;

// Text keys in the order in which they were first set, with lookup in constant time.
class ValueMap {
 public:
  using Entry = std::pair<std::string, Value>;

  ValueMap();
  ValueMap(std::initializer_list<Entry> entries);
  explicit ValueMap(std::vector<Entry> entries);
  ValueMap(const ValueMap&);
  ValueMap(ValueMap&&) noexcept;
  ValueMap& operator=(const ValueMap&);
  ValueMap& operator=(ValueMap&&) noexcept;
  ~ValueMap();

  size_t size() const;
  bool empty() const { return size() == 0; }
  const Entry* begin() const;
  const Entry* end() const;
  // Values may be changed through these, keys may not.
  Entry* begin();
  Entry* end();

  bool Contains(std::string_view key) const { return Find(key) != nullptr; }
  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);
  // Null for a key that is not there.
  const Value& operator[](std::string_view key) const;

  // The key's value, added as null if it is new. Adding a key moves the other values.
  Value& Slot(std::string_view key);
  Value& Set(std::string_view key, Value value);
  bool Erase(std::string_view key);

  // Order does not count.
  bool operator==(const ValueMap& other) const;

 private:
  void Index(size_t position);
  void Reindex();
  // Indexes the entries as they stand, or gives false if a key is there twice.
  bool IndexUnique();

  std::vector<Entry> entries_;
  std::vector<uint32_t> index_;  // open addressing, position + 1; empty while a scan is faster
};

class Value {
 public:
  // kUint is only for integers above the signed range.
  enum class Kind { kNull, kBool, kInt, kUint, kFloat, kString, kList, kMap };

  Value();
  Value(std::nullptr_t) : Value() {}
  template <std::integral T>
  Value(T number) : Value() {
    if constexpr (std::same_as<T, bool>) {
      data_ = number;
    } else if constexpr (std::is_signed_v<T>) {
      data_ = int64_t{number};
    } else {
      SetUnsigned(number);
    }
  }
  Value(double number);
  Value(const char* text);
  Value(std::string_view text);
  Value(std::string text);
  Value(ValueList list);
  Value(ValueMap map);
  Value(const std::vector<std::string>& texts);
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(Value other) noexcept;  // by value, so that a part may replace its whole
  ~Value();

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  // "null", "bool", "int", "uint64", "float64", "string", "slice" or "map".
  std::string_view KindName() const;
  bool IsNull() const { return kind() == Kind::kNull; }
  bool IsBool() const { return kind() == Kind::kBool; }
  bool IsInt() const { return kind() == Kind::kInt || kind() == Kind::kUint; }
  bool IsFloat() const { return kind() == Kind::kFloat; }
  bool IsNumber() const { return IsInt() || IsFloat(); }
  bool IsString() const { return kind() == Kind::kString; }
  bool IsList() const { return kind() == Kind::kList; }
  bool IsMap() const { return kind() == Kind::kMap; }

  // A value of another kind gives the fallback or something empty. Numbers convert among
  // themselves where they fit, dropping a fraction.
  bool AsBool(bool fallback = false) const;
  int64_t AsInt(int64_t fallback = 0) const;
  uint64_t AsUint(uint64_t fallback = 0) const;
  double AsDouble(double fallback = 0) const;
  const std::string& AsString() const;
  const ValueList& AsList() const;
  const ValueMap& AsMap() const;

  // For changing in place. A value of another kind becomes an empty list or map first.
  ValueList& MutableList();
  ValueMap& MutableMap();
  Value& Append(Value item) { return MutableList().emplace_back(std::move(item)); }
  Value& Set(std::string_view key, Value value) { return MutableMap().Set(key, std::move(value)); }
  Value& Slot(std::string_view key) { return MutableMap().Slot(key); }
  bool Erase(std::string_view key) { return IsMap() && MutableMap().Erase(key); }

  bool Contains(std::string_view key) const { return AsMap().Contains(key); }
  const Value* Find(std::string_view key) const { return AsMap().Find(key); }
  Value* Find(std::string_view key) { return IsMap() ? MutableMap().Find(key) : nullptr; }
  const Value& operator[](std::string_view key) const { return AsMap()[key]; }
  const Value& operator[](size_t index) const;
  // Of a list or a map.
  size_t size() const { return IsList() ? AsList().size() : AsMap().size(); }

  // A text as it is, a number or boolean as its document spelled it, a list or map as JSON, and
  // null as the empty text.
  std::string ToString() const;

  // How YAML wrote a number or boolean, where that is unusual ("0123", "1.10"); else empty. A
  // password that happens to look like a number survives reading and writing this way.
  std::string_view spelling() const { return spelling_ ? *spelling_ : std::string_view(); }
  void KeepSpelling(std::string_view spelling);

  bool operator==(const Value& other) const;

 private:
  void SetUnsigned(uint64_t number);

  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, ValueList, ValueMap>
      data_;
  std::shared_ptr<const std::string> spelling_;
};

// Gathers a map field by field as JsonObjectWriter (base/json.h) writes one, so that a record that
// also goes straight into JSON text on a hot path is described once for both.
class ValueMapWriter {
 public:
  template <typename T>
  void Field(std::string_view key, T&& value) {
    entries_.emplace_back(std::string(key), Value(std::forward<T>(value)));
  }
  template <typename Describe>
  void Object(std::string_view key, const Describe& describe) {
    ValueMapWriter inner;
    describe(inner);
    Field(key, inner.Take());
  }
  ValueMap Take() { return ValueMap(std::exchange(entries_, {})); }

 private:
  std::vector<ValueMap::Entry> entries_;
};

// Lets a failed test show the document.
void PrintTo(const Value& value, std::ostream* out);

}  // namespace kestrune
