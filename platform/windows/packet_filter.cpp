/*
 * Opens a session with the Windows packet filter and adds a sublayer with a list of filters to it,
 * all or nothing. Open translates each filter's layer, conditions and action into the platform's
 * structures and reaches the platform through the FilterCalls table alone. Those structures hold
 * plain pointers to names, the program's identifier and wide values, so what they point to must
 * live until the call that reads them returns. The session is dynamic: on a failure halfway,
 * dropping it removes what was already added.
 */
#include "platform/windows/packet_filter.h"

#include "platform/random.h"
#include "platform/windows/windows_error.h"

namespace kestrune::platform {
namespace {

// The identifiers of the built-in layers and conditions, which MinGW's headers do not carry; the
// values are the system's.
constexpr GUID kLayerConnectV4 = {
    0xc38d57d1, 0x05a7, 0x4c33, {0x90, 0x4f, 0x7f, 0xbc, 0xee, 0xe6, 0x0e, 0x82}};
constexpr GUID kLayerConnectV6 = {
    0x4a72393b, 0x319f, 0x44bc, {0x84, 0xc3, 0xba, 0x54, 0xdc, 0xb3, 0xb6, 0xb4}};
constexpr GUID kLayerRecvAcceptV4 = {
    0xe1cd9fe7, 0xf4b5, 0x4273, {0x96, 0xc0, 0x59, 0x2e, 0x48, 0x7b, 0x86, 0x50}};
constexpr GUID kLayerRecvAcceptV6 = {
    0xa3b42c97, 0x9f04, 0x4672, {0xb8, 0x7e, 0xce, 0xe9, 0xc4, 0x83, 0x25, 0x7f}};
constexpr GUID kConditionAppId = {
    0xd78e1e87, 0x8644, 0x4ea5, {0x94, 0x37, 0xd8, 0x09, 0xec, 0xef, 0xc9, 0x71}};
constexpr GUID kConditionLocalInterface = {
    0x4cd62a49, 0x59c3, 0x4969, {0xb7, 0xf3, 0xbd, 0xa5, 0xd3, 0x28, 0x90, 0xa4}};
constexpr GUID kConditionRemotePort = {
    0xc35a604d, 0xd22b, 0x4e1a, {0x91, 0xb4, 0x68, 0xf6, 0x74, 0xee, 0x67, 0x4b}};
constexpr GUID kConditionFlags = {
    0x632ce23b, 0x5167, 0x435c, {0x86, 0xd7, 0xe9, 0x03, 0x68, 0x4a, 0xa8, 0x0c}};

// What the session adds goes with it.
constexpr UINT32 kDynamicSession = 0x1;
// Ahead of the other sublayers.
constexpr UINT16 kSublayerWeight = 0xffff;

const GUID& LayerKey(FilterLayer layer) {
  switch (layer) {
    case FilterLayer::kConnectV4:
      return kLayerConnectV4;
    case FilterLayer::kConnectV6:
      return kLayerConnectV6;
    case FilterLayer::kAcceptV4:
      return kLayerRecvAcceptV4;
    case FilterLayer::kAcceptV6:
      return kLayerRecvAcceptV6;
  }
  // Reached only by a value outside the enumeration.
  return kLayerConnectV4;
}

// Fills the key with random bytes, then sets the version and variant bits: a Data3 of 0xabcd
// becomes 0x4bcd, and a first Data4 byte of 0xff becomes 0xbf. A fresh key for each session keeps
// the sublayers of two sessions from clashing.
GUID RandomKey() {
  GUID key;
  FillRandom(MutableBytes(reinterpret_cast<uint8_t*>(&key), sizeof key));
  key.Data3 = (key.Data3 & 0x0fff) | 0x4000;  // a random identifier, as RFC 9562 marks one
  key.Data4[0] = (key.Data4[0] & 0x3f) | 0x80;
  return key;
}

// The condition as the platform takes it, with what it points to.
struct Condition {
  FWPM_FILTER_CONDITION0 entry{};
  // The platform takes a 64-bit value by pointer, so entry may point here. Once translated, a
  // Condition must stay where it is: a copy's entry would still point to the first one's value.
  UINT64 wide_value = 0;
};

// Fills `out` in place. The identifier in `app_id` is only borrowed and must outlive the use of
// the entry.
void Translate(const FilterCondition& condition, FWP_BYTE_BLOB* app_id, Condition& out) {
  FWPM_FILTER_CONDITION0& entry = out.entry;
  entry.matchType = FWP_MATCH_EQUAL;
  switch (condition.field) {
    case FilterCondition::kOwnProgram:
      entry.fieldKey = kConditionAppId;
      entry.conditionValue.type = FWP_BYTE_BLOB_TYPE;
      entry.conditionValue.byteBlob = app_id;
      break;
    case FilterCondition::kLocalInterface:
      entry.fieldKey = kConditionLocalInterface;
      entry.conditionValue.type = FWP_UINT64;
      out.wide_value = condition.value;
      entry.conditionValue.uint64 = &out.wide_value;
      break;
    case FilterCondition::kRemotePort:
      entry.fieldKey = kConditionRemotePort;
      entry.conditionValue.type = FWP_UINT16;
      entry.conditionValue.uint16 = UINT16(condition.value);
      break;
    case FilterCondition::kLoopback:
      entry.fieldKey = kConditionFlags;
      // The flags field can carry other bits too, so the test is whether this one is set, not
      // whether the whole field equals it.
      entry.matchType = FWP_MATCH_FLAGS_ALL_SET;
      entry.conditionValue.type = FWP_UINT32;
      entry.conditionValue.uint32 = FWP_CONDITION_FLAG_IS_LOOPBACK;
      break;
  }
}

}  // namespace

const FilterCalls& SystemFilterCalls() {
  static const FilterCalls calls = {
      .EngineOpen = FwpmEngineOpen0,
      .EngineClose = FwpmEngineClose0,
      .SubLayerAdd = FwpmSubLayerAdd0,
      .FilterAdd = FwpmFilterAdd0,
      .GetAppIdFromFileName = FwpmGetAppIdFromFileName0,
      .FreeMemory = FwpmFreeMemory0,
  };
  return calls;
}

Result<std::unique_ptr<FilterSession>> FilterSession::Open(const FilterCalls& calls,
                                                           std::string_view sublayer,
                                                           const std::vector<PacketFilter>& filters,
                                                           const std::string& program) {
  // The platform's structures take a pointer to a mutable string, so the name is held here until
  // Open returns.
  std::wstring name = Wide(sublayer);
  FWPM_SESSION0 session{};
  session.displayData.name = name.data();
  session.flags = kDynamicSession;
  HANDLE engine = nullptr;
  if (const DWORD code = calls.EngineOpen(nullptr, RPC_C_AUTHN_DEFAULT, nullptr, &session, &engine);
      code != ERROR_SUCCESS) {
    return Fail(WindowsError(code).Wrap("open the packet filter engine"));
  }
  // From here on, closing the engine takes back whatever was added.
  auto opened = std::make_unique<FilterSession>(calls, engine);

  FWPM_SUBLAYER0 layer{};
  layer.subLayerKey = RandomKey();
  layer.displayData.name = name.data();
  layer.weight = kSublayerWeight;
  if (const DWORD code = calls.SubLayerAdd(engine, &layer, nullptr); code != ERROR_SUCCESS) {
    return Fail(WindowsError(code).Wrap("add the packet filter sublayer"));
  }

  std::wstring path = Wide(program);
  FWP_BYTE_BLOB* app_id = nullptr;
  if (const DWORD code = calls.GetAppIdFromFileName(path.c_str(), &app_id); code != ERROR_SUCCESS) {
    return Fail(WindowsError(code).Wrap("identify " + program + " to the packet filter"));
  }
  // Remembers a failure instead of returning at once, so that the identifier is freed on either
  // path.
  Status added;
  for (const PacketFilter& filter : filters) {
    // Sized up front and never grown, because the entries point into its elements.
    std::vector<Condition> conditions(filter.conditions.size());
    for (size_t i = 0; i < conditions.size(); ++i) {
      Translate(filter.conditions[i], app_id, conditions[i]);
    }
    std::vector<FWPM_FILTER_CONDITION0> entries;
    // The platform wants the entries side by side in one array. The copies still point into
    // `conditions`, which therefore has to last until FilterAdd returns.
    for (const Condition& condition : conditions) entries.push_back(condition.entry);
    std::wstring description = Wide(FilterText(filter));
    FWPM_FILTER0 entry{};
    entry.displayData.name = name.data();
    entry.displayData.description = description.data();
    entry.layerKey = LayerKey(filter.layer);
    entry.subLayerKey = layer.subLayerKey;
    // An 8-bit weight picks one of sixteen ranges, 0 to 15, and the platform settles the exact
    // weight within it.
    entry.weight.type = FWP_UINT8;
    entry.weight.uint8 = filter.weight;
    entry.numFilterConditions = UINT32(entries.size());
    // A filter without conditions passes a count of 0 and no array, and so matches everything at
    // its layer.
    entry.filterCondition = entries.empty() ? nullptr : entries.data();
    entry.action.type =
        filter.action == FilterAction::kPermit ? FWP_ACTION_PERMIT : FWP_ACTION_BLOCK;
    // The id isn't kept: filters go with the session, not one by one.
    UINT64 id = 0;
    if (const DWORD code = calls.FilterAdd(engine, &entry, nullptr, &id); code != ERROR_SUCCESS) {
      added = Fail(WindowsError(code).Wrap("add the packet filter " + FilterText(filter)));
      break;
    }
  }
  // Only now, as the conditions of every filter may point to the identifier.
  calls.FreeMemory(reinterpret_cast<void**>(&app_id));
  if (!added) return Fail(added.error());
  return opened;
}

}  // namespace kestrune::platform
