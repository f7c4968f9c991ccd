// How one C++ type is read from a Value and written to one. Records are in base/record.h.
//
// Served here: bool, integers, floats, std::string, Bytes (Base64), Value, ValueMap, optional,
// vector, map and set, and three families that need no more than a declaration:
//
//   - a class with `static Result<T> Parse(std::string_view)` and `ToString()`;
//   - an enum with `Status UnmarshalText(std::string_view, E&)` and `ToString(E)` beside it;
//   - an enum with `EnumNames<E> NamesOf(E)` beside it, which gives a static table.
//
// Any other type gets a specialisation of Codec with `Decode` and `Encode`, and with `Text` if its
// text form is not simply that of its Value. ListCodec and MapCodec serve other containers.
#pragma once

#include <limits>
#include <map>
#include <optional>
#include <set>
#include <span>

#include "base/bytes.h"
#include "base/result.h"
#include "base/value.h"

namespace kestrune {

struct DecoderSettings {
  enum class Types {
    kStrict,   // only numbers convert, among themselves
    kYaml,     // also: any scalar is a text, as it was spelled; "yes" and "off" are booleans
    kLenient,  // also: numbers from texts, texts from numbers, booleans from integers
  };
  Types types = Types::kStrict;
  bool ignore_key_case = false;
  bool hyphen_key_rewrite = false;  // "_" in a key stands for "-"
};

inline constexpr DecoderSettings kJsonDecoder{};
inline constexpr DecoderSettings kYamlDecoder{DecoderSettings::Types::kYaml};
inline constexpr DecoderSettings kProxyDecoder{DecoderSettings::Types::kLenient, true, true};
inline constexpr DecoderSettings kInboundDecoder = kProxyDecoder;
inline constexpr DecoderSettings kGroupDecoder{DecoderSettings::Types::kLenient, true};
inline constexpr DecoderSettings kProviderDecoder = kGroupDecoder;
inline constexpr DecoderSettings kObfsDecoder = kGroupDecoder;

// Where in a document a value is being decoded, and by which rules. It refers to its parent and
// its key, so it lives on the stack; the name is only put together for a message.
class Place {
 public:
  explicit Place(DecoderSettings settings) : settings_(settings) {}
  Place Field(std::string_view key) const { return {*this, Step::kField, key, 0}; }
  Place Entry(std::string_view key) const { return {*this, Step::kEntry, key, 0}; }
  Place Item(size_t index) const { return {*this, Step::kItem, {}, index}; }

  const DecoderSettings& settings() const { return settings_; }
  bool strict() const { return settings_.types == DecoderSettings::Types::kStrict; }
  bool lenient() const { return settings_.types == DecoderSettings::Types::kLenient; }

  // Such as "ws-opts.headers[Host]".
  std::string ToString() const;
  Failure Mismatch(std::string_view expected_type, const Value& got) const;
  Failure CannotParse(std::string_view type, std::string_view reason) const;

 private:
  enum class Step { kField, kEntry, kItem };
  Place(const Place& parent, Step step, std::string_view key, size_t index)
      : settings_(parent.settings_), parent_(&parent), step_(step), key_(key), index_(index) {}

  DecoderSettings settings_;
  const Place* parent_ = nullptr;
  Step step_ = Step::kField;
  std::string_view key_;
  size_t index_ = 0;
};

// static Status Decode(const Value& in, T& out, const Place& at);
// static Value Encode(const T& value);
template <typename T>
struct Codec;

// A null leaves `out` as it is, and so does a key that is missing: put the defaults there first.
// Every failure of a record is reported, in one error, and the other fields are filled all the
// same.
template <typename T>
Status Decode(const Value& in, T& out, DecoderSettings settings = kJsonDecoder) {
  return in.IsNull() ? Status() : Codec<T>::Decode(in, out, Place(settings));
}

template <typename T>
Result<T> DecodeAs(const Value& in, DecoderSettings settings = kJsonDecoder) {
  T out{};
  TRY(Codec<T>::Decode(in, out, Place(settings)));
  return out;
}

template <typename T>
Value Encode(const T& value) {
  return Codec<T>::Encode(value);
}

// The form for logs and diagnostics, in which secret fields are masked: "Login(user: a, key: ***)".
template <typename T, typename C = Codec<T>>
std::string TextForm(const T& value) {
  if constexpr (requires { C::Text(value); }) {
    return C::Text(value);
  } else {
    const Value encoded = C::Encode(value);
    return encoded.IsNull() ? "null" : encoded.ToString();
  }
}

namespace internal {

// Failures that are reported together.
class Problems {
 public:
  bool Note(const Status& status);  // whether it was a success
  Status Finish() const;

 private:
  std::optional<Error> error_;
};

Status DecodeInteger(const Value& in, int bits, bool is_signed, uint64_t& out, const Place& at);
Status DecodeFloat(const Value& in, double limit, double& out, const Place& at);
Status ExpectList(const Value& in, const Place& at);
Status ExpectMap(const Value& in, const Place& at);
void AppendItem(std::string& list, std::string_view item);
// The unqualified name in the signature of TypeName<T>.
std::string_view TypeNameIn(std::string_view signature);

template <typename T>
std::string_view TypeName() {
  return TypeNameIn(__PRETTY_FUNCTION__);
}

template <typename T>
concept Nullable = std::same_as<T, Value> || requires(T value) {
  value.has_value();
};

}  // namespace internal

#define KESTRUNE_DECLARE_CODEC(Type)                                   \
  template <>                                                          \
  struct Codec<Type> {                                                 \
    static Status Decode(const Value& in, Type& out, const Place& at); \
    static Value Encode(const Type& value);                            \
  }

KESTRUNE_DECLARE_CODEC(bool);
KESTRUNE_DECLARE_CODEC(std::string);
KESTRUNE_DECLARE_CODEC(Bytes);
KESTRUNE_DECLARE_CODEC(Value);
KESTRUNE_DECLARE_CODEC(ValueMap);

template <std::integral T>
struct Codec<T> {
  static Status Decode(const Value& in, T& out, const Place& at) {
    uint64_t bits = 0;
    Status status = internal::DecodeInteger(in, sizeof(T) * 8, std::is_signed_v<T>, bits, at);
    if (status) out = static_cast<T>(bits);
    return status;
  }
  static Value Encode(T value) { return value; }
};

template <std::floating_point T>
struct Codec<T> {
  static Status Decode(const Value& in, T& out, const Place& at) {
    double number = 0;
    TRY(internal::DecodeFloat(in, std::numeric_limits<T>::max(), number, at));
    out = static_cast<T>(number);
    return {};
  }
  static Value Encode(T value) { return double{value}; }
};

template <typename T>
struct Codec<std::optional<T>> {
  static Status Decode(const Value& in, std::optional<T>& out, const Place& at) {
    if (in.IsNull()) {
      out.reset();
      return {};
    }
    T value = out.value_or(T{});
    TRY(Codec<T>::Decode(in, value, at));
    out = std::move(value);
    return {};
  }
  static Value Encode(const std::optional<T>& value) {
    return value ? Codec<T>::Encode(*value) : Value();
  }
  static std::string Text(const std::optional<T>& value) {
    return value ? TextForm(*value) : "null";
  }
};

// The list replaces `out` only if all of it decodes.
template <typename List, typename Item = typename List::value_type>
struct ListCodec {
  static Status Decode(const Value& in, List& out, const Place& at) {
    TRY(internal::ExpectList(in, at));
    List list;
    size_t index = 0;
    for (const Value& source : in.AsList()) {
      const Place item_at = at.Item(index++);
      Item item{};
      if (!source.IsNull()) {
        TRY(Codec<Item>::Decode(source, item, item_at));
      } else if (at.strict() && !internal::Nullable<Item>) {
        return Fail("'{}' can not be null", item_at);
      }
      list.insert(list.end(), std::move(item));
    }
    out = std::move(list);
    return {};
  }
  static Value Encode(const List& list) {
    Value out = ValueList();
    for (const Item& item : list) out.Append(Codec<Item>::Encode(item));
    return out;
  }
  static std::string Text(const List& list) {
    std::string text;
    for (const Item& item : list) internal::AppendItem(text, TextForm(item));
    return "[" + text + "]";
  }
};

// Entries are added to `out`, except from strict JSON, whose map replaces it. A list of pairs
// serves as a map that keeps the document's order.
template <typename Map, typename Key = typename Map::key_type,
          typename Item = typename Map::mapped_type>
struct MapCodec {
  static Status Decode(const Value& in, Map& out, const Place& at) {
    TRY(internal::ExpectMap(in, at));
    constexpr bool kIsList = !requires { typename Map::key_type; };
    if (kIsList || at.strict()) out.clear();
    internal::Problems problems;
    for (const auto& [name, source] : in.AsMap()) {
      const Place entry_at = at.Entry(name);
      Key key{};
      Item item{};
      if (!problems.Note(Codec<Key>::Decode(name, key, Place(kGroupDecoder).Field(name)))) continue;
      if (!source.IsNull()) {
        if (!problems.Note(Codec<Item>::Decode(source, item, entry_at))) continue;
      } else if (at.lenient() || (at.strict() && !internal::Nullable<Item>)) {
        problems.Note(Fail("filed {} invalid", entry_at));
        continue;
      }
      if constexpr (kIsList) {
        out.emplace_back(std::move(key), std::move(item));
      } else {
        out[std::move(key)] = std::move(item);
      }
    }
    return problems.Finish();
  }
  static Value Encode(const Map& map) {
    Value out = ValueMap();
    ForEach(map, [&](const Key& key, const Item& item) {
      out.Set(Codec<Key>::Encode(key).ToString(), Codec<Item>::Encode(item));
    });
    return out;
  }
  static std::string Text(const Map& map) {
    std::string text;
    ForEach(map, [&](const Key& key, const Item& item) {
      internal::AppendItem(text, TextForm(key) + ": " + TextForm(item));
    });
    return "{" + text + "}";
  }

 private:
  static void ForEach(const Map& map, auto&& visit) {
    for (auto entry = map.begin(); entry != map.end(); ++entry) {
      if constexpr (requires { entry.key(); }) {
        visit(entry.key(), entry.value());
      } else {
        visit(entry->first, entry->second);
      }
    }
  }
};

template <typename T>
struct Codec<std::vector<T>> : ListCodec<std::vector<T>> {};
template <typename T, typename Less>
struct Codec<std::set<T, Less>> : ListCodec<std::set<T, Less>> {};
template <typename Key, typename T, typename Less>
struct Codec<std::map<Key, T, Less>> : MapCodec<std::map<Key, T, Less>> {};
template <typename Key, typename T>
struct Codec<std::vector<std::pair<Key, T>>> : MapCodec<std::vector<std::pair<Key, T>>, Key, T> {};

template <typename T>
concept ParsesItself = requires(const T& value) {
  { T::Parse(std::string_view()) } -> std::same_as<Result<T>>;
  value.ToString();
};

// For a type with a "none" state, such as an address, the empty text stands for that.
template <ParsesItself T>
struct Codec<T> {
  static constexpr bool kHasNone = requires(const T& value) { value.IsValid(); };

  static Status Decode(const Value& in, T& out, const Place& at) {
    std::string text;
    TRY(Codec<std::string>::Decode(in, text, at));
    Result<T> parsed = kHasNone && text.empty() ? Result<T>(T{}) : T::Parse(text);
    if (!parsed) return at.CannotParse(internal::TypeName<T>(), parsed.error().text());
    out = std::move(*parsed);
    return {};
  }
  static Value Encode(const T& value) {
    if constexpr (kHasNone) {
      if (!value.IsValid()) return "";
    }
    return value.ToString();
  }
};

template <typename E>
concept TextEnum = std::is_enum_v<E> && requires(E value) {
  UnmarshalText(std::string_view(), value);
  ToString(value);
};

template <TextEnum E>
struct Codec<E> {
  static Status Decode(const Value& in, E& out, const Place& at) {
    std::string text;
    TRY(Codec<std::string>::Decode(in, text, at));
    Status status = UnmarshalText(text, out);
    if (status || !at.lenient()) return status;
    return at.CannotParse(internal::TypeName<E>(), status.error().text());
  }
  static Value Encode(E value) { return ToString(value); }
};

template <typename E>
struct EnumName {
  E value;
  std::string_view name;
};
template <typename E>
using EnumNames = std::span<const EnumName<E>>;

template <typename E>
concept NamedEnum = std::is_enum_v<E> && requires(E value) {
  NamesOf(value);
};

template <NamedEnum E>
std::string_view NameOf(E value) {
  for (const auto& row : NamesOf(value)) {
    if (row.value == value) return row.name;
  }
  return {};
}

template <NamedEnum E>
std::optional<E> EnumNamed(std::string_view name) {
  for (const auto& row : NamesOf(E{})) {
    if (row.name == name) return row.value;
  }
  return std::nullopt;
}

template <NamedEnum E>
struct Codec<E> {
  static Status Decode(const Value& in, E& out, const Place& at) {
    const std::optional<E> value = EnumNamed<E>(in.AsString());
    if (!value) return at.CannotParse(internal::TypeName<E>(), "unknown name " + in.ToString());
    out = *value;
    return {};
  }
  static Value Encode(E value) { return NameOf(value); }
};

}  // namespace kestrune
