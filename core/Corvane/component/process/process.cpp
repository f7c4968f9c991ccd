#include "core/Corvane/component/process/process.h"

#include <filesystem>

#include "core/runtime/blocking.h"
#include "platform/socket_owner.h"

namespace kestrune::process {
namespace {

constexpr std::string_view kModeNames[] = {"strict", "always", "off"};

}  // namespace

std::string_view ToString(FindProcessMode mode) { return EnumText(mode, kModeNames, "strict"); }

Status UnmarshalText(std::string_view text, FindProcessMode& mode) {
  const auto named = EnumFromText<FindProcessMode>(text, kModeNames);
  if (!named) return Fail("invalid find process mode");
  mode = *named;
  return {};
}

std::string ProgramName(std::string_view path) {
  // Not through std::filesystem, which takes a narrow text on Windows for the code page of the
  // day and so mangles every name outside it.
  constexpr std::string_view kSeparators =
      std::filesystem::path::preferred_separator == '/' ? "/" : "/\\";
  return std::string(path.substr(path.find_last_of(kSeparators) + 1));
}

Status FindProcess(Metadata& metadata) {
  if (metadata.network != NetWork::kTcp && metadata.network != NetWork::kUdp) {
    return Fail("invalid network");
  }
  if (!metadata.SourceValid()) return Fail(platform::kErrProcessNotFound);
  const AddrPort peer = metadata.raw_dst_addr.IsEndpoint()
                            ? metadata.raw_dst_addr.endpoint()
                            : AddrPort{metadata.in_ip, metadata.in_port};
  const platform::SocketQuery query{metadata.network == NetWork::kUdp, metadata.SourceAddrPort(),
                                    peer.Unmap()};

  auto owner = TRY(platform::FindSocketOwner(query, platform::SearchEffort::kQuick));
  if (owner.path.empty()) {
    owner = TRY(RunBlocking(
        [&] { return platform::FindSocketOwner(query, platform::SearchEffort::kThorough); }));
  }
  // Another user's program stays hidden from us, but its user does not.
  metadata.uid = owner.uid;
  if (owner.path.empty()) return Fail(platform::kErrProcessNotFound);
  metadata.process = ProgramName(owner.path);
  metadata.process_path = std::move(owner.path);
  return {};
}

void NoteEnded(const Metadata& metadata) {
  if (!metadata.process_path.empty()) platform::NoteSocketEnded(metadata.src_port);
}

}  // namespace kestrune::process
