#include "core/Corvane/component/trie/domain_set.h"

#include <algorithm>
#include <bit>

#include "base/text.h"
#include "base/unicode_case.h"
#include "core/Corvane/component/trie/domain_trie.h"

namespace kestrune::trie {
namespace {

constexpr uint8_t kBinaryVersion = 1;
constexpr size_t kSelectStep = 32;

using Bits = std::vector<uint64_t>;

bool GetBit(const Bits& bits, size_t at) {
  return at / 64 < bits.size() && (bits[at / 64] >> (at % 64) & 1);
}

void SetBit(Bits& bits, size_t at) {
  if (at / 64 >= bits.size()) bits.resize(at / 64 + 1);
  bits[at / 64] |= uint64_t{1} << (at % 64);
}

// By characters, so that the bytes of each stay in their order.
std::string Reverse(std::string_view text) {
  if (IsAscii(text)) return {text.rbegin(), text.rend()};
  std::u32string characters;
  while (!text.empty()) characters += TakeCodePoint(text).value_or(kReplacementCharacter);
  std::string reversed;
  for (auto c = characters.rbegin(); c != characters.rend(); ++c) AppendUtf8(reversed, *c);
  return reversed;
}

std::string KeyOf(std::string_view name) {
  std::string key = Reverse(name);
  if (!IsAscii(key)) return ToUnicodeLower(key);
  for (char& c : key) c = ToLower(c);
  return key;
}

Result<ByteView> ReadArray(ByteReader& reader, size_t element_size) {
  const auto count = static_cast<int64_t>(TRY(reader.U64()));
  if (count < 1) return Fail("length is invalid");
  if (static_cast<uint64_t>(count) > reader.remaining() / element_size) {
    return Fail(kErrUnexpectedEof);
  }
  return reader.Take(count * element_size);
}

Result<Bits> ReadBits(ByteReader& reader) {
  const ByteView bytes = TRY(ReadArray(reader, 8));
  Bits bits(bytes.size() / 8);
  for (size_t i = 0; i < bits.size(); ++i) bits[i] = LoadBigEndian<uint64_t>(bytes.subspan(8 * i));
  return bits;
}

}  // namespace

Status DomainSet::Builder::Insert(std::string_view pattern) {
  if (!IsValidDomain(pattern)) return Fail(kErrInvalidDomain);
  const size_t offset = keys_.size();
  keys_ += KeyOf(pattern);
  if (pattern.starts_with('.')) keys_ += '+';
  const size_t size = keys_.size() - offset;
  spans_.emplace_back(offset, size);
  // The key of the name itself is the front of the key of its subdomains.
  if (pattern.starts_with("+.")) spans_.emplace_back(offset, size - 2);
  return {};
}

DomainSet DomainSet::Builder::Build() const {
  std::vector<std::string_view> keys;
  keys.reserve(spans_.size());
  for (const auto& [offset, size] : spans_) keys.emplace_back(keys_.data() + offset, size);
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());

  DomainSet set;
  if (keys.empty()) return set;
  // A node is the run of keys that share their first `column` bytes.
  using Run = std::pair<uint32_t, uint32_t>;
  std::vector<Run> level = {Run(0, keys.size())};
  std::vector<Run> next_level;
  size_t node = 0;
  for (size_t column = 0; !level.empty(); ++column) {
    for (auto [first, end] : level) {
      if (keys[first].size() == column) {
        SetBit(set.leaves_, node);
        ++first;
      }
      while (first < end) {
        const uint32_t start = first;
        const char label = keys[start][column];
        while (first < end && keys[first][column] == label) ++first;
        next_level.emplace_back(start, first);
        set.labels_ += label;
      }
      SetBit(set.label_bitmap_, set.labels_.size() + node++);
    }
    level.swap(next_level);
    next_level.clear();
  }
  set.labels_.shrink_to_fit();
  set.BuildDirectories();
  return set;
}

void DomainSet::BuildDirectories() {
  ranks_.reserve(label_bitmap_.size() + 1);
  uint32_t ones = 0;
  for (size_t word = 0; word < label_bitmap_.size(); ++word) {
    ranks_.push_back(ones);
    ones += std::popcount(label_bitmap_[word]);
    while (selects_.size() * kSelectStep < ones) selects_.push_back(word);
  }
  ranks_.push_back(ones);
}

size_t DomainSet::SelectIthOne(size_t index) const {
  size_t word = selects_[index / kSelectStep];
  while (ranks_[word + 1] <= index) ++word;
  uint64_t bits = label_bitmap_[word];
  for (size_t skipped = ranks_[word]; skipped < index; ++skipped) bits &= bits - 1;
  return word * 64 + std::countr_zero(bits);
}

DomainSet::Edges DomainSet::EdgesOf(size_t node) const {
  const size_t first = node == 0 ? 0 : SelectIthOne(node - 1) + 1;
  size_t end = first;
  while (label_bitmap_[end / 64] >> (end % 64) == 0) end = (end / 64 + 1) * 64;
  end += std::countr_zero(label_bitmap_[end / 64] >> (end % 64));
  return {first - node, end - node};
}

bool DomainSet::Has(std::string_view host) const {
  if (IsEmpty()) return false;
  const std::string key = KeyOf(host);

  // Where to go on if a "*" is to stand for the label at which it was met.
  struct Cursor {
    size_t node;
    size_t at;
  };
  std::vector<Cursor> wildcards;

  for (Cursor cursor{0, 0};;) {
    if (cursor.at == key.size()) {
      if (GetBit(leaves_, cursor.node)) return true;
    } else {
      // The wildcards of a node are its "*" and "+" edges, wherever the byte order puts them
      // beside the edge that matches.
      const auto byte = static_cast<uint8_t>(key[cursor.at]);
      const uint8_t last = std::max<uint8_t>(byte, '+');
      size_t next = 0;
      const Edges edges = EdgesOf(cursor.node);
      for (size_t edge = edges.begin; edge < edges.end; ++edge) {
        const auto label = static_cast<uint8_t>(labels_[edge]);
        if (label == '+') return true;
        if (label == '*') {
          wildcards.push_back({edge + 1, std::min(key.find('.', cursor.at), key.size())});
        } else if (label == byte && next == 0) {
          next = edge + 1;
        }
        if (label >= last) break;
      }
      if (next != 0) {
        cursor = {next, cursor.at + 1};
        continue;
      }
    }
    if (wildcards.empty()) return false;
    cursor = wildcards.back();
    wildcards.pop_back();
  }
}

void DomainSet::Foreach(const std::function<bool(const std::string&)>& visit) const {
  if (IsEmpty() || (GetBit(leaves_, 0) && !visit(""))) return;
  std::string key;
  std::vector<Edges> path = {EdgesOf(0)};
  while (!path.empty()) {
    if (path.back().begin == path.back().end) {
      path.pop_back();
      continue;
    }
    const size_t edge = path.back().begin++;
    key.resize(path.size() - 1);
    key += labels_[edge];
    if (GetBit(leaves_, edge + 1) && !visit(Reverse(key))) return;
    path.push_back(EdgesOf(edge + 1));
  }
}

void DomainSet::WriteBin(ByteWriter& writer) const {
  writer.U8(kBinaryVersion);
  for (const Bits* bits : {&leaves_, &label_bitmap_}) {
    writer.U64(bits->size());
    for (const uint64_t word : *bits) writer.U64(word);
  }
  writer.U64(labels_.size()).Put(labels_);
}

Result<DomainSet> DomainSet::ReadBin(ByteReader& reader) {
  const uint8_t version = TRY(reader.U8());
  if (version != kBinaryVersion) return Fail("version is invalid");
  DomainSet set;
  set.leaves_ = TRY(ReadBits(reader));
  set.label_bitmap_ = TRY(ReadBits(reader));
  const ByteView labels = TRY(ReadArray(reader, 1));
  set.labels_ = AsText(labels);
  if (!set.FormsTrie()) return Fail("domain set is invalid");
  set.BuildDirectories();
  return set;
}

// Every node needs an edge from an earlier one, and every edge a node: then no walk can leave the
// arrays or come round again.
bool DomainSet::FormsTrie() const {
  size_t nodes = 0;
  size_t edges = 0;
  for (size_t word = 0; word < label_bitmap_.size(); ++word) {
    for (uint64_t bits = label_bitmap_[word]; bits != 0; bits &= bits - 1) {
      if (nodes > edges) return false;
      edges = word * 64 + std::countr_zero(bits) - nodes++;
    }
  }
  return edges == labels_.size() && nodes == edges + 1;
}

}  // namespace kestrune::trie
