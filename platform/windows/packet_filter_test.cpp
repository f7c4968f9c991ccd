#include "platform/windows/packet_filter.h"

#include <gmock/gmock.h>

#include "platform/windows/windows_error.h"
#include "tests/support/result_matchers.h"

namespace kestrune::platform {
namespace {

using test::Must;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::IsEmpty;

// The identifiers as the system's documentation gives them, written out apart from the code's.
constexpr const char* kConnectV4 = "c38d57d1-05a7-4c33-904f-7fbceee60e82";
constexpr const char* kConnectV6 = "4a72393b-319f-44bc-84c3-ba54dcb3b6b4";
constexpr const char* kAcceptV4 = "e1cd9fe7-f4b5-4273-96c0-592e487b8650";
constexpr const char* kAcceptV6 = "a3b42c97-9f04-4672-b87e-cee9c483257f";
constexpr const char* kAppId = "d78e1e87-8644-4ea5-9437-d809ecefc971";
constexpr const char* kLocalInterface = "4cd62a49-59c3-4969-b7f3-bda5d32890a4";
constexpr const char* kRemotePort = "c35a604d-d22b-4e1a-91b4-68f674ee674b";
constexpr const char* kFlags = "632ce23b-5167-435c-86d7-e903684aa80c";

constexpr uint64_t kAdapter = 0x6000000010000;
const HANDLE kEngine = reinterpret_cast<HANDLE>(0x5e55);

std::string Text(const GUID& guid) {
  return fmt::format("{:08x}-{:04x}-{:04x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     guid.Data1, guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1],
                     guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6],
                     guid.Data4[7]);
}

// What the platform would have been asked, written down as it is asked; closing the engine takes
// back the sublayers and filters, as it does those of a dynamic session.
struct Recorder {
  std::vector<std::string> sessions;
  std::map<std::string, std::string> sublayers;  // by key
  std::vector<std::string> filters;
  std::vector<std::string> program;
  FWP_BYTE_BLOB app_id{};
  int app_ids_out = 0;
  int closed = 0;
  int fail_filter = -1;  // the filter to refuse, counted from 0

  static Recorder* current;

  static DWORD WINAPI EngineOpen(const wchar_t*, UINT32, SEC_WINNT_AUTH_IDENTITY_W*,
                                 const FWPM_SESSION0* session, HANDLE* engine) {
    current->sessions.push_back(
        fmt::format("{} flags {}", Narrow(session->displayData.name), session->flags));
    *engine = kEngine;
    return ERROR_SUCCESS;
  }
  static DWORD WINAPI EngineClose(HANDLE engine) {
    EXPECT_EQ(engine, kEngine);
    ++current->closed;
    current->sublayers.clear();
    current->filters.clear();
    return ERROR_SUCCESS;
  }
  static DWORD WINAPI SubLayerAdd(HANDLE, const FWPM_SUBLAYER0* sublayer, PSECURITY_DESCRIPTOR) {
    current->sublayers[Text(sublayer->subLayerKey)] =
        fmt::format("{} weight {}", Narrow(sublayer->displayData.name), sublayer->weight);
    return ERROR_SUCCESS;
  }
  static DWORD WINAPI FilterAdd(HANDLE, const FWPM_FILTER0* filter, PSECURITY_DESCRIPTOR, UINT64*) {
    if (int(current->filters.size()) == current->fail_filter) return DWORD(FWP_E_INVALID_WEIGHT);
    const auto sublayer = current->sublayers.find(Text(filter->subLayerKey));
    std::string text = fmt::format("{} in {} weight {}:{} {}", Text(filter->layerKey),
                                   sublayer == current->sublayers.end() ? "none" : sublayer->second,
                                   int(filter->weight.type), filter->weight.uint8,
                                   filter->action.type == FWP_ACTION_PERMIT ? "permit" : "block");
    for (UINT32 i = 0; i < filter->numFilterConditions; ++i) {
      const FWPM_FILTER_CONDITION0& condition = filter->filterCondition[i];
      const FWP_CONDITION_VALUE0& value = condition.conditionValue;
      text += fmt::format(" {} match {} ", Text(condition.fieldKey), int(condition.matchType));
      switch (value.type) {
        case FWP_BYTE_BLOB_TYPE:
          text += value.byteBlob == &current->app_id ? "app-id" : "another blob";
          break;
        case FWP_UINT64:
          text += fmt::format("u64 {:#x}", *value.uint64);
          break;
        case FWP_UINT16:
          text += fmt::format("u16 {}", value.uint16);
          break;
        case FWP_UINT32:
          text += fmt::format("u32 {}", value.uint32);
          break;
        default:
          text += fmt::format("type {}", int(value.type));
      }
    }
    current->filters.push_back(text);
    return ERROR_SUCCESS;
  }
  static DWORD WINAPI GetAppIdFromFileName(const wchar_t* file, FWP_BYTE_BLOB** app_id) {
    current->program.push_back(Narrow(file));
    ++current->app_ids_out;
    *app_id = &current->app_id;
    return ERROR_SUCCESS;
  }
  static void WINAPI FreeMemory(void** memory) {
    EXPECT_EQ(*memory, &current->app_id);
    --current->app_ids_out;
    *memory = nullptr;
  }

  Recorder() { current = this; }
  ~Recorder() { current = nullptr; }
};
Recorder* Recorder::current = nullptr;

constexpr FilterCalls kRecorded = {Recorder::EngineOpen,           Recorder::EngineClose,
                                   Recorder::SubLayerAdd,          Recorder::FilterAdd,
                                   Recorder::GetAppIdFromFileName, Recorder::FreeMemory};

// Weights are of type FWP_UINT8 (1); matches are FWP_MATCH_EQUAL (0) and, for flags,
// FWP_MATCH_FLAGS_ALL_SET (6); the loopback flag is 1.
std::vector<std::string> Expected(bool ipv6) {
  std::vector<std::string> lines;
  for (const char* layer : {kConnectV4, kConnectV6, kAcceptV4, kAcceptV6}) {
    const std::string in = fmt::format("{} in Corvane weight 65535 weight 1:", layer);
    lines.push_back(in + fmt::format("15 permit {} match 0 app-id", kAppId));
    lines.push_back(in + fmt::format("14 permit {} match 0 u64 {:#x}", kLocalInterface, kAdapter));
    lines.push_back(in + fmt::format("10 block {} match 0 u16 53", kRemotePort));
    if (!ipv6 && (layer == kConnectV6 || layer == kAcceptV6)) {
      lines.push_back(in + fmt::format("9 permit {} match 6 u32 1", kFlags));
      lines.push_back(in + "8 block");
    }
  }
  return lines;
}

TEST(PacketFilter, AddsTheStrictRoutesFiltersInADynamicSessionThatTakesThemBack) {
  for (const bool ipv6 : {true, false}) {
    SCOPED_TRACE(ipv6 ? "with IPv6" : "without IPv6");
    Recorder recorder;
    {
      const std::unique_ptr<FilterSession> session =
          Must(FilterSession::Open(kRecorded, "Corvane", StrictRouteFilters(kAdapter, ipv6),
                                   "C:\\Kestrune\\KestruneCore.exe"));
      EXPECT_THAT(recorder.sessions, ElementsAreArray({"Corvane flags 1"}));
      EXPECT_THAT(recorder.program, ElementsAreArray({"C:\\Kestrune\\KestruneCore.exe"}));
      EXPECT_THAT(recorder.filters, ElementsAreArray(Expected(ipv6)));
      EXPECT_EQ(recorder.app_ids_out, 0);
      EXPECT_EQ(recorder.closed, 0);
    }
    EXPECT_EQ(recorder.closed, 1);
    EXPECT_THAT(recorder.filters, IsEmpty());
  }
  // Each session has a sublayer of its own.
  std::set<std::string> keys;
  for (int i = 0; i < 2; ++i) {
    Recorder recorder;
    const auto session =
        Must(FilterSession::Open(kRecorded, "Corvane", {}, "C:\\KestruneCore.exe"));
    keys.insert(recorder.sublayers.begin()->first);
  }
  EXPECT_EQ(keys.size(), 2u);
}

TEST(PacketFilter, AFilterRefusedPartWayLeavesNothing) {
  Recorder recorder;
  recorder.fail_filter = 2;
  const Result<std::unique_ptr<FilterSession>> session = FilterSession::Open(
      kRecorded, "Corvane", StrictRouteFilters(kAdapter, true), "C:\\KestruneCore.exe");
  ASSERT_FALSE(session);
  EXPECT_THAT(session.error().text(),
              HasSubstr("add the packet filter connect-v4 weight 10 block remote-port 53"));
  EXPECT_EQ(recorder.closed, 1);
  EXPECT_THAT(recorder.filters, IsEmpty());
  EXPECT_EQ(recorder.app_ids_out, 0);
}

}  // namespace
}  // namespace kestrune::platform
