/*
 * Finds one named list in protocol-buffer bytes and turns its messages into prefixes or site
 * entries. ParseList walks the outer lists and hands the matching one to a callback from the
 * public loaders. ReadForList supplies the bytes, either the whole file or one list cut out with
 * its tag and length still on it, so the loaders parse both in the same way.
 */
#include "core/Corvane/component/geodata/dat_file.h"

#include <fstream>
#include <protozero/pbf_reader.hpp>

#include "base/text.h"
#include "platform/files.h"

namespace kestrune::geodata {
namespace {

using protozero::pbf_reader;

// Field number and wire type in one value, so a field with a known number but an unexpected type
// goes to skip() rather than being decoded wrongly. Sized(2) is 2 * 8 + 2 = 18, while Number(2) is
// 2 * 8 + 0 = 16.
constexpr uint32_t Sized(uint32_t field) {
  return protozero::tag_and_type(field, protozero::pbf_wire_type::length_delimited);
}
constexpr uint32_t Number(uint32_t field) {
  return protozero::tag_and_type(field, protozero::pbf_wire_type::varint);
}

// The view points into the message's own buffer, so it must not outlive the bytes being parsed.
std::string_view Text(pbf_reader& message) {
  const protozero::data_view view = message.get_view();
  return {view.data(), view.size()};
}

// The first field of a list or an attribute.
std::string_view NameOf(pbf_reader message) {
  // Works on a copy of the reader. The caller's stays at the start of the list, and ParseList can
  // still pass it on for a full parse.
  return message.next(1, protozero::pbf_wire_type::length_delimited) ? Text(message) : "";
}

// The library reports malformed input by throwing.
template <typename Parse>
auto ParseList(std::string_view bytes, std::string_view name, Parse parse)
    -> decltype(parse(pbf_reader())) {
  try {
    pbf_reader file(bytes.data(), bytes.size());
    while (file.next(1, protozero::pbf_wire_type::length_delimited)) {
      const pbf_reader list = file.get_message();
      // The first list of that name wins. The callback runs inside the try, because its own reads
      // can throw too.
      if (EqualsIgnoreCase(NameOf(list), name)) return parse(list);
    }
  } catch (const protozero::exception& problem) {
    return Fail("malformed geo data: {}", problem.what());
  }
  return Fail("list {} not found", name);
}

Result<IpPrefix> ParseNetwork(pbf_reader network) {
  IpAddr addr;
  uint64_t bits = 0;
  while (network.next()) {
    if (network.tag_and_type() == Sized(1)) {
      addr = IpAddr::FromBytes(AsBytes(Text(network)));
    } else if (network.tag_and_type() == Number(2)) {
      bits = network.get_uint64();
    } else {
      network.skip();
    }
  }
  // A network without a length keeps 0 bits and so covers every address of its family. The range
  // check comes before the cast, which keeps the narrowing to int exact; an IPv4 address with 33
  // bits is refused.
  if (!addr.IsValid() || std::cmp_greater(bits, addr.BitLen())) return Fail("invalid network");
  return IpPrefix(addr, static_cast<int>(bits));
}

Result<SiteEntry> ParseDomain(pbf_reader domain) {
  using strmatcher::Type;
  // Indexed by the number in the file, so the order matters: 2 means kDomain. A message without
  // the field keeps the default of SiteEntry, kKeyword, the same as an explicit 0.
  constexpr Type kTypes[] = {Type::kKeyword, Type::kRegexp, Type::kDomain, Type::kFull};
  SiteEntry entry;
  while (domain.next()) {
    if (domain.tag_and_type() == Number(1)) {
      const uint64_t type = domain.get_uint64();
      if (type >= std::size(kTypes)) return Fail("unsupported domain type {}", type);
      entry.type = kTypes[type];
    } else if (domain.tag_and_type() == Sized(2)) {
      entry.value = Text(domain);
    } else if (domain.tag_and_type() == Sized(3)) {
      entry.attributes.push_back(ToLower(NameOf(domain.get_message())));
    } else {
      domain.skip();
    }
  }
  // An address list read as a site list would be all empty keywords, which match everything.
  if (entry.value.empty()) return Fail("invalid domain entry");
  return entry;
}

// Goes by the heads of the lists alone. Gives nothing for a file that is laid out unusually, or
// that does not have the list.
std::optional<std::string> SeekList(const std::string& path, std::string_view name) {
  // Field 1, length-delimited: 1 * 8 + 2 = 10.
  constexpr char kFirstField = 0x0a;
  // Where a link that the folder's user put there is refused, the whole read below tells so.
  const Result<std::unique_ptr<platform::PathHold>> held =
      platform::HoldPath(platform::PathOfText(path));
  if (!held) return std::nullopt;
  std::ifstream file(platform::PathOfText(path), std::ios::binary);
  std::string bytes;
  // A read that hits the end of the file leaves the stream in a failed state, so it is cleared
  // before each seek. The buffer is cut to what was really read; past the end it is empty, the
  // test for the tag fails, and the loop stops.
  const auto read_at = [&](std::streamoff offset, size_t size) {
    bytes.resize(size);
    file.clear();
    file.seekg(offset).read(bytes.data(), static_cast<std::streamsize>(size));
    bytes.resize(static_cast<size_t>(file.gcount()));
    return bytes.starts_with(kFirstField);
  };
  try {
    // Each round reads just enough for the tag, the size and usually the name. A name that runs
    // past the window makes the reader throw, which leads to the whole read.
    for (std::streamoff offset = 0; read_at(offset, 256);) {
      const char* const end = bytes.data() + bytes.size();
      const char* list = bytes.data() + 1;
      const uint64_t list_size = protozero::decode_varint(&list, end);
      if (list_size > platform::kDefaultFileLimit) break;
      // Tag byte, length bytes and content together. A content of 300 bytes has a 2-byte length,
      // so the next list starts 1 + 2 + 300 = 303 bytes on. The limit checked above also keeps
      // this sum from overflowing.
      const size_t size = (list - bytes.data()) + list_size;
      // Held to the list's own size, so that a short list is not given a name from the one behind
      // it.
      if (EqualsIgnoreCase(NameOf(pbf_reader(list, std::min<size_t>(end - list, list_size))),
                           name)) {
        // If the file ends early, the length no longer fits the bytes and ParseList reports them
        // as malformed.
        read_at(offset, size);
        return bytes;
      }
      offset += static_cast<std::streamoff>(size);
    }
  } catch (const protozero::exception&) {
    // Reading the whole file will tell what is wrong with it.
  }
  return std::nullopt;
}

}  // namespace

Result<IpList> LoadIPByBytes(std::string_view bytes, std::string_view country) {
  return ParseList(bytes, country, [](pbf_reader fields) -> Result<IpList> {
    IpList list;
    while (fields.next()) {
      if (fields.tag_and_type() == Sized(2)) {
        // One bad network fails the whole list instead of leaving a gap in it.
        const IpPrefix prefix = TRY(ParseNetwork(fields.get_message()));
        list.prefixes.push_back(prefix);
      } else if (fields.tag_and_type() == Number(3)) {
        list.reverse_match = fields.get_uint64() != 0;
      } else {
        fields.skip();
      }
    }
    return list;
  });
}

Result<std::vector<SiteEntry>> LoadSiteByBytes(std::string_view bytes, std::string_view list) {
  return ParseList(bytes, list, [](pbf_reader fields) -> Result<std::vector<SiteEntry>> {
    std::vector<SiteEntry> entries;
    while (fields.next(2, protozero::pbf_wire_type::length_delimited)) {
      SiteEntry entry = TRY(ParseDomain(fields.get_message()));
      entries.push_back(std::move(entry));
    }
    return entries;
  });
}

Result<std::string> ReadForList(std::string_view loader, const std::string& path,
                                std::string_view list) {
  if (loader == "memconservative") {
    // No result here is not an error yet: the whole file is read below, and parsing that gives the
    // real reason.
    if (auto alone = SeekList(path, list)) return std::move(*alone);
  } else if (loader != "standard") {
    return Fail("unable to locate GeoData loader {}", loader);
  }
  return platform::ReadFile(platform::PathOfText(path));
}

}  // namespace kestrune::geodata
