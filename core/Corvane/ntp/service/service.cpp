#include "core/Corvane/ntp/service/service.h"

#include "base/scope_exit.h"
#include "base/time_text.h"
#include "core/Corvane/log/log.h"
#include "core/Corvane/ntp/ntp.h"
#include "core/runtime/sync.h"
#include "core/runtime/task_group.h"
#include "platform/random.h"
#include "platform/this_process.h"

namespace kestrune::ntp {
namespace {

using std::chrono::system_clock;

constexpr int kAttempts = 3;
constexpr Duration kExchangeTimeout = 5s;

// RFC 5905.
constexpr uint8_t kVersion4Client = 0x23;
constexpr uint8_t kServerMode = 4;
constexpr uint8_t kUnsynchronized = 3;
constexpr uint8_t kMaxStratum = 15;
constexpr size_t kPacketSize = 48;
constexpr int64_t kSecondsFrom1900To1970 = 2'208'988'800;

struct Measurement {
  Duration offset;
  system_clock::time_point server_time;
};

// Seconds wrap in 2036: a stamp with its top bit clear lies after that.
system_clock::time_point FromTimestamp(uint64_t stamp) {
  const auto seconds = static_cast<int64_t>((stamp >> 32) + (stamp >> 63 ? 0 : uint64_t{1} << 32));
  const Duration fraction((stamp & 0xffffffff) * 1'000'000'000 >> 32);
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::seconds(seconds - kSecondsFrom1900To1970) + fraction));
}

Result<Measurement> Exchange(Stream& conn) {
  // The server echoes our transmit stamp. A random one tells its answer from a forged one.
  const auto nonce = platform::RandomArray<8>();
  const system_clock::time_point sent = system_clock::now();
  TRY(conn.Write(ByteWriter().U8(kVersion4Client).Zeros(kPacketSize - 9).Put(nonce).view()));
  std::array<uint8_t, 512> packet;
  const size_t size = TRY(conn.Read(packet));
  const system_clock::time_point received = system_clock::now();

  ByteReader reader(ByteView(packet).first(size));
  const uint8_t flags = TRY(reader.U8());
  const uint8_t stratum = TRY(reader.U8());
  TRY(reader.Skip(22));
  const auto origin = TRY(reader.Array<8>());
  const uint64_t arrival = TRY(reader.U64());
  const uint64_t departure = TRY(reader.U64());
  if ((flags & 7) != kServerMode || origin != nonce) return Fail("not an answer to our request");
  if (flags >> 6 == kUnsynchronized || stratum == 0 || stratum > kMaxStratum || departure == 0) {
    return Fail("the server has no valid time");
  }
  const system_clock::time_point server_time = FromTimestamp(departure);
  return Measurement{(FromTimestamp(arrival) - sent) / 2 + (server_time - received) / 2,
                     server_time};
}

Result<Measurement> Measure(const Context& ctx, const ServiceOptions& options) {
  const Context limited = ctx.WithTimeout(kExchangeTimeout);
  const StreamPtr conn = TRY(options.dialer->DialContext(limited, "udp", options.server));
  const ScopeExit close([&] { conn->Close(); });
  return SetupContextForConn(limited, *conn, [&] { return Exchange(*conn); });
}

Status Update(const Context& ctx, ServiceOptions& options) {
  Result<Measurement> measured = Measure(ctx, options);
  for (int attempt = 1; !measured && attempt < kAttempts; ++attempt) {
    measured = Measure(ctx, options);
  }
  if (ctx.IsDone()) return {};
  const auto [offset, server_time] = TRY(measured);
  if (offset > 0s) log::Infoln("System clock is behind NTP time by {}", FormatDuration(offset));
  if (offset < 0s) log::Infoln("System clock is ahead of NTP time by {}", FormatDuration(-offset));
  SetOffset(offset);
  if (!options.write_to_system) return {};

  if (const Status written = platform::SetSystemTime(server_time); !written) {
    log::Errorln("Write time to system: {}", written.error());
    options.write_to_system = false;
    return {};
  }
  // The system's clock is right now: to go on correcting it would make the error again, reversed.
  SetOffset({});
  log::Infoln("Sync system time success: {}", FormatLocalTime(server_time, "%Y-%m-%d %H:%M:%S %z"));
  return {};
}

}  // namespace

void ReCreateNTPService(const ServiceOptions& options) {
  struct Current {
    Mutex mutex;
    std::unique_ptr<TaskGroup> service;
  };
  static auto& current = *new Current();
  const std::lock_guard lock(current.mutex);
  if (current.service) {
    log::Infoln("NTP service stop");
    std::exchange(current.service, nullptr)->Close();
    SetOffset({});
  }
  if (!options.server.IsValid() || options.interval <= 0s) return;

  log::Infoln("NTP service start, sync system time is {}", options.write_to_system);
  current.service = std::make_unique<TaskGroup>();
  current.service->Spawn([ctx = current.service->context(), own = options]() mutable {
    do {
      const Status updated = Update(ctx, own);
      if (!updated) log::Warnln("Sync time failed: {}", updated.error());
    } while (Sleep(ctx, own.interval));
  });
}

}  // namespace kestrune::ntp
