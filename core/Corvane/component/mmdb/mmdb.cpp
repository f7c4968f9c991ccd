#include "core/Corvane/component/mmdb/mmdb.h"

#include "base/text.h"
#include "core/Corvane/common/singleflight.h"
#include "core/Corvane/constant/path.h"
#include "core/Corvane/log/log.h"
#include "core/runtime/blocking.h"
#include "platform/files.h"

// Last: on some systems it brings in the system's own headers, whose macros would rename ours.
#include <maxminddb.h>

namespace kestrune::mmdb {
namespace {

// A record that lists more codes than this is not a real one.
constexpr uint32_t kMaxCodes = 256;

std::optional<MMDB_entry_s> FindRecord(const MMDB_s& database, const IpAddr& ip) {
  if (!ip.IsValid()) return std::nullopt;
  // The library takes a socket address or a text, and only the text is the same on every system.
  int syntax_problem = 0;
  int problem = 0;
  const MMDB_lookup_result_s result = MMDB_lookup_string(
      &database, ip.Unmap().WithZone({}).ToString().c_str(), &syntax_problem, &problem);
  if (syntax_problem != 0 || problem != MMDB_SUCCESS || !result.found_entry) return std::nullopt;
  return result.entry;
}

// Without data when the path leads nowhere.
MMDB_entry_data_s ValueAt(MMDB_entry_s record, const char* key = nullptr,
                          const char* inner_key = nullptr) {
  const char* const path[] = {key, inner_key, nullptr};
  MMDB_entry_data_s value{};
  return MMDB_aget_value(&record, &value, path) == MMDB_SUCCESS ? value : MMDB_entry_data_s{};
}

std::string_view FirstText(std::initializer_list<MMDB_entry_data_s> values) {
  for (const MMDB_entry_data_s& value : values) {
    if (value.has_data && value.type == MMDB_DATA_TYPE_UTF8_STRING) {
      return {value.utf8_string, value.data_size};
    }
  }
  return {};
}

Group<ReaderPtr>& OpenReaders() {
  static auto* const readers = new Group<ReaderPtr>(StoreResult::kYes);
  return *readers;
}

Result<ReaderPtr> Instance(const std::string& kind, std::string (EnginePaths::*find)() const) {
  return OpenReaders().Do(kind, [&] {
    return RunBlocking([&]() -> Result<ReaderPtr> {
      const std::string path = (Paths().*find)();
      log::Infoln("Load {} file: {}", kind, path);
      return TRY(Reader::Open(path), "Can't load " + kind);
    });
  });
}

}  // namespace

Reader::Reader(std::unique_ptr<MMDB_s> database) : database_(std::move(database)) {}

Reader::~Reader() { MMDB_close(database_.get()); }

Result<ReaderPtr> Reader::Open(const std::string& path) {
  auto database = std::make_unique<MMDB_s>();
  // Held while the library opens it by its path, so that no link is put in its place meanwhile.
  const std::unique_ptr<platform::PathHold> held =
      TRY(platform::HoldPath(platform::PathOfText(path)));
  const int status = MMDB_open(path.c_str(), MMDB_MODE_MMAP, database.get());
  if (status != MMDB_SUCCESS) return Fail("{}", MMDB_strerror(status));
  return ReaderPtr(new Reader(std::move(database)));
}

std::vector<std::string> Reader::LookupCode(const IpAddr& ip) const {
  std::vector<std::string> codes;
  const auto add = [&](std::string_view code) {
    if (!code.empty()) codes.push_back(ToLower(code));
  };
  const auto record = FindRecord(*database_, ip);
  if (!record) return codes;

  const MMDB_entry_data_s whole = ValueAt(*record);
  if (whole.type == MMDB_DATA_TYPE_ARRAY) {
    for (uint32_t i = 0; i < std::min(whole.data_size, kMaxCodes); ++i) {
      add(FirstText({ValueAt(*record, std::to_string(i).c_str())}));
    }
  } else {
    const std::string_view code = FirstText({whole, ValueAt(*record, "country", "iso_code")});
    add(!code.empty() ? code
                      : FirstText({ValueAt(*record, "country_code"), ValueAt(*record, "country")}));
  }
  return codes;
}

ASN Reader::LookupASN(const IpAddr& ip) const {
  const auto record = FindRecord(*database_, ip);
  if (!record) return {};
  const MMDB_entry_data_s number = ValueAt(*record, "autonomous_system_number");
  if (number.type == MMDB_DATA_TYPE_UINT32) {
    return {std::to_string(number.uint32),
            std::string(FirstText({ValueAt(*record, "autonomous_system_organization")}))};
  }
  return {std::string(TrimPrefix(FirstText({ValueAt(*record, "asn")}), "AS")),
          std::string(FirstText({ValueAt(*record, "name"), ValueAt(*record, "as_name")}))};
}

Result<ReaderPtr> IPInstance() { return Instance("MMDB", &EnginePaths::MMDB); }
Result<ReaderPtr> ASNInstance() { return Instance("ASN", &EnginePaths::ASN); }

void ReloadIP() { OpenReaders().Forget("MMDB"); }
void ReloadASN() { OpenReaders().Forget("ASN"); }

}  // namespace kestrune::mmdb
