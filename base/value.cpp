#include "base/value.h"

#include <algorithm>
#include <bit>
#include <ostream>

#include "base/json.h"

namespace kestrune {
namespace {

constexpr size_t kLargestScannedMap = 16;

template <typename T>
const T& Empty() {
  static const T* const empty = new T();
  return *empty;
}

size_t HashOf(std::string_view key) { return std::hash<std::string_view>()(key); }

}  // namespace

ValueMap::ValueMap() = default;
ValueMap::ValueMap(const ValueMap&) = default;
ValueMap::ValueMap(ValueMap&&) noexcept = default;
ValueMap& ValueMap::operator=(const ValueMap& other) { return *this = ValueMap(other); }
ValueMap& ValueMap::operator=(ValueMap&&) noexcept = default;
ValueMap::~ValueMap() = default;

// Each key is nearly always given once, and then the entries are taken as they stand. A key given
// again keeps its first place and takes its last value, as one Set after another would.
ValueMap::ValueMap(std::initializer_list<Entry> entries) : entries_(entries) {
  if (IndexUnique()) return;
  entries_.clear();
  index_.clear();
  for (const auto& [key, value] : entries) Set(key, value);
}

ValueMap::ValueMap(std::vector<Entry> entries) : entries_(std::move(entries)) {
  if (IndexUnique()) return;
  index_.clear();
  for (auto& [key, value] : std::exchange(entries_, {})) Set(key, std::move(value));
}

size_t ValueMap::size() const { return entries_.size(); }
const ValueMap::Entry* ValueMap::begin() const { return entries_.data(); }
const ValueMap::Entry* ValueMap::end() const { return begin() + size(); }
ValueMap::Entry* ValueMap::begin() { return entries_.data(); }
ValueMap::Entry* ValueMap::end() { return begin() + size(); }

const Value* ValueMap::Find(std::string_view key) const {
  if (index_.empty()) {
    for (const Entry& entry : entries_) {
      if (entry.first == key) return &entry.second;
    }
    return nullptr;
  }
  const size_t mask = index_.size() - 1;
  for (size_t slot = HashOf(key) & mask; index_[slot] != 0; slot = (slot + 1) & mask) {
    const Entry& entry = entries_[index_[slot] - 1];
    if (entry.first == key) return &entry.second;
  }
  return nullptr;
}

Value* ValueMap::Find(std::string_view key) {
  return const_cast<Value*>(std::as_const(*this).Find(key));
}

const Value& ValueMap::operator[](std::string_view key) const {
  const Value* value = Find(key);
  return value != nullptr ? *value : Empty<Value>();
}

Value& ValueMap::Slot(std::string_view key) {
  if (Value* value = Find(key)) return *value;
  entries_.emplace_back(std::string(key), Value());
  if (size() * 2 > index_.size()) {
    Reindex();
  } else {
    Index(size() - 1);
  }
  return entries_.back().second;
}

Value& ValueMap::Set(std::string_view key, Value value) { return Slot(key) = std::move(value); }

bool ValueMap::Erase(std::string_view key) {
  const auto found = std::find_if(entries_.begin(), entries_.end(),
                                  [&](const Entry& entry) { return entry.first == key; });
  if (found == entries_.end()) return false;
  entries_.erase(found);
  Reindex();
  return true;
}

void ValueMap::Index(size_t position) {
  const size_t mask = index_.size() - 1;
  size_t slot = HashOf(entries_[position].first) & mask;
  while (index_[slot] != 0) slot = (slot + 1) & mask;
  index_[slot] = static_cast<uint32_t>(position + 1);
}

bool ValueMap::IndexUnique() {
  if (size() <= kLargestScannedMap) {
    for (auto entry = begin(); entry != end(); ++entry) {
      const auto same = [&](const Entry& before) { return before.first == entry->first; };
      if (std::any_of(begin(), entry, same)) return false;
    }
    return true;
  }
  index_.resize(std::bit_ceil(size() * 3));
  const size_t mask = index_.size() - 1;
  for (size_t position = 0; position < size(); ++position) {
    size_t slot = HashOf(entries_[position].first) & mask;
    for (; index_[slot] != 0; slot = (slot + 1) & mask) {
      if (entries_[index_[slot] - 1].first == entries_[position].first) return false;
    }
    index_[slot] = static_cast<uint32_t>(position + 1);
  }
  return true;
}

void ValueMap::Reindex() {
  index_.clear();
  if (size() <= kLargestScannedMap) return;
  index_.resize(std::bit_ceil(size() * 3));
  for (size_t position = 0; position < size(); ++position) Index(position);
}

bool ValueMap::operator==(const ValueMap& other) const {
  return size() == other.size() && std::all_of(begin(), end(), [&](const Entry& entry) {
           const Value* value = other.Find(entry.first);
           return value != nullptr && *value == entry.second;
         });
}

Value::Value() = default;
Value::Value(double number) : data_(number) {}
Value::Value(const char* text) : data_(std::string(text)) {}
Value::Value(std::string_view text) : data_(std::string(text)) {}
Value::Value(std::string text) : data_(std::move(text)) {}
Value::Value(ValueList list) : data_(std::move(list)) {}
Value::Value(ValueMap map) : data_(std::move(map)) {}
Value::Value(const std::vector<std::string>& texts)
    : data_(ValueList(texts.begin(), texts.end())) {}
Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value::~Value() = default;

Value& Value::operator=(Value other) noexcept {
  data_ = std::move(other.data_);
  spelling_ = std::move(other.spelling_);
  return *this;
}

void Value::SetUnsigned(uint64_t number) {
  if (std::in_range<int64_t>(number)) {
    data_ = static_cast<int64_t>(number);
  } else {
    data_ = number;
  }
}

std::string_view Value::KindName() const {
  static constexpr std::string_view kNames[] = {"null",    "bool",   "int",   "uint64",
                                                "float64", "string", "slice", "map"};
  return kNames[data_.index()];
}

bool Value::AsBool(bool fallback) const { return IsBool() ? std::get<bool>(data_) : fallback; }

int64_t Value::AsInt(int64_t fallback) const {
  if (const auto* number = std::get_if<int64_t>(&data_)) return *number;
  const auto* number = std::get_if<double>(&data_);
  const bool fits = number != nullptr && *number >= -0x1p63 && *number < 0x1p63;
  return fits ? static_cast<int64_t>(*number) : fallback;
}

uint64_t Value::AsUint(uint64_t fallback) const {
  if (const auto* number = std::get_if<uint64_t>(&data_)) return *number;
  if (const auto* number = std::get_if<int64_t>(&data_)) return *number >= 0 ? *number : fallback;
  const auto* number = std::get_if<double>(&data_);
  const bool fits = number != nullptr && *number > -1 && *number < 0x1p64;
  return fits ? static_cast<uint64_t>(*number) : fallback;
}

double Value::AsDouble(double fallback) const {
  if (const auto* number = std::get_if<int64_t>(&data_)) return static_cast<double>(*number);
  if (const auto* number = std::get_if<uint64_t>(&data_)) return static_cast<double>(*number);
  return IsFloat() ? std::get<double>(data_) : fallback;
}

const std::string& Value::AsString() const {
  return IsString() ? std::get<std::string>(data_) : Empty<std::string>();
}
const ValueList& Value::AsList() const {
  return IsList() ? std::get<ValueList>(data_) : Empty<ValueList>();
}
const ValueMap& Value::AsMap() const {
  return IsMap() ? std::get<ValueMap>(data_) : Empty<ValueMap>();
}

ValueList& Value::MutableList() {
  if (!IsList()) *this = ValueList();
  return std::get<ValueList>(data_);
}

ValueMap& Value::MutableMap() {
  if (!IsMap()) *this = ValueMap();
  return std::get<ValueMap>(data_);
}

const Value& Value::operator[](size_t index) const {
  return index < AsList().size() ? AsList()[index] : Empty<Value>();
}

std::string Value::ToString() const {
  if (IsNull()) return {};
  if (IsString()) return AsString();
  return spelling_ ? *spelling_ : ToJson(*this);
}

void Value::KeepSpelling(std::string_view spelling) {
  spelling_ = std::make_shared<const std::string>(spelling);
}

bool Value::operator==(const Value& other) const { return data_ == other.data_; }

void PrintTo(const Value& value, std::ostream* out) { *out << ToJson(value); }

}  // namespace kestrune
