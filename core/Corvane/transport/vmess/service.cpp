#include "core/Corvane/transport/vmess/service.h"

#include "core/Corvane/ntp/ntp.h"
#include "core/Corvane/transport/vmess/body.h"
#include "core/runtime/task.h"
#include "core/wire/framing/preamble.h"

namespace kestrune::vmess {
namespace {

using crypto::Direction;

constexpr int64_t kMaxClockSkew = 120;
// As long as a request that was first seen at the earliest moment could still pass.
constexpr Duration kReplayMemory = std::chrono::seconds(2 * kMaxClockSkew + 1);

bool IsTimely(int64_t time, int64_t now) {
  return time >= now - kMaxClockSkew && time <= now + kMaxClockSkew;
}

}  // namespace

Service::Service(const std::vector<User>& users) : seen_(kReplayMemory) {
  for (const User& user : users) {
    const UUID id = UUIDMap(user.uuid);
    const Key command_key = CommandKey(id);
    std::vector<Key> ids;
    if (user.alter_id > 0) ids.push_back(id.bytes);
    for (int i = 0; i < user.alter_id; ++i) ids.push_back(NextAlterId(ids.back()));
    accounts_.push_back({user.name, command_key, AuthIdCipher(command_key), std::move(ids)});
  }
}

// The table is brought up to date when it is needed, so an idle server does no work for it.
void Service::RefreshLegacyLogins(int64_t now) {
  if (legacy_time_ == now) return;
  std::erase_if(legacy_logins_, [&](const auto& row) { return !IsTimely(row.second.time, now); });
  for (int64_t time = now - kMaxClockSkew; time <= now + kMaxClockSkew; ++time) {
    if (legacy_time_ && IsTimely(time, *legacy_time_)) continue;
    for (const Account& account : accounts_) {
      for (const Key& id : account.legacy_ids) {
        legacy_logins_[LegacyAuth(id, time)] = {&account, time, true};
        YieldOccasionally();
      }
    }
  }
  legacy_time_ = now;
}

Result<Service::Login> Service::Identify(const Key& auth) {
  const std::lock_guard lock(mutex_);
  const int64_t now = ntp::UnixSeconds();
  for (Account& account : accounts_) {
    const std::optional<int64_t> time = account.auth_ids.Open(auth);
    if (!time) continue;
    if (!IsTimely(*time, now)) return Fail("vmess: bad timestamp");
    if (!seen_.Admit(auth)) return Fail("vmess: replayed request");
    return Login{&account, *time, false};
  }
  RefreshLegacyLogins(now);
  const auto found = legacy_logins_.find(auth);
  if (found == legacy_logins_.end()) return Fail("vmess: unknown user");
  return found->second;
}

Result<Request> Service::Accept(StreamPtr conn) {
  conn = NewBufferedConn(std::move(conn));
  const Key auth = TRY(ReadArray<16>(*conn));
  const Login login = TRY(Identify(auth));
  const Key& command_key = login.account->command_key;
  const Instruction instruction =
      TRY(login.legacy ? ReadLegacyRequest(*conn, command_key, login.time)
                       : ReadAeadRequest(*conn, command_key, auth));
  if (!seen_.Admit(ByteWriter().Put(command_key).Put(instruction.key).Put(instruction.iv).view())) {
    return Fail("vmess: replayed request");
  }

  auto cfb = std::make_shared<KeyStreams>();
  if (instruction.security == Security::kAesCfb) {
    cfb->in = Cfb(Direction::kDecrypt, instruction.key, instruction.iv);
    cfb->out = Cfb(Direction::kEncrypt, instruction.ResponseKey(), instruction.ResponseIv());
  }
  conn = WithPreamble(std::move(conn), {FixedPreamble(SealResponse(instruction, cfb->out))});
  Request request{login.account->name, instruction.command, instruction.destination,
                  NewBody(std::move(conn), instruction, Side::kServer, std::move(cfb))};
  if (request.command == Command::kUdp) {
    request.packets = BodyAsPackets(request.stream, request.destination);
  }
  return request;
}

}  // namespace kestrune::vmess
