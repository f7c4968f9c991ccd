/*
 * Keeps one enhancer for the whole process and forwards questions to it. Each helper first takes a
 * shared pointer of its own, so an enhancer that is replaced meanwhile lives until the call
 * returns; two calls in a row may reach different ones.
 */
#include "core/Corvane/component/resolver/enhancer.h"

#include "core/Corvane/common/typed_value.h"

namespace kestrune::resolver {
namespace {

// Built at the first call, so it is ready however early a caller comes.
TypedValue<EnhancerPtr>& Installed() {
  static TypedValue<EnhancerPtr> enhancer;
  return enhancer;
}

}  // namespace

EnhancerPtr DefaultHostMapper() { return Installed().Load(); }

void SetDefaultHostMapper(EnhancerPtr enhancer) { Installed().Store(std::move(enhancer)); }

bool FakeIPEnabled() {
  const EnhancerPtr enhancer = DefaultHostMapper();
  return enhancer != nullptr && enhancer->FakeIPEnabled();
}

bool MappingEnabled() {
  const EnhancerPtr enhancer = DefaultHostMapper();
  return enhancer != nullptr && enhancer->MappingEnabled();
}

bool IsFakeIP(const IpAddr& ip) {
  const EnhancerPtr enhancer = DefaultHostMapper();
  return enhancer != nullptr && enhancer->IsFakeIP(ip);
}

std::optional<std::string> FindHostByIP(const IpAddr& ip) {
  const EnhancerPtr enhancer = DefaultHostMapper();
  return enhancer != nullptr ? enhancer->FindHostByIP(ip) : std::nullopt;
}

Status FlushFakeIP() {
  const EnhancerPtr enhancer = DefaultHostMapper();
  // An empty Status is success: with no enhancer there is nothing to flush.
  return enhancer != nullptr ? enhancer->FlushFakeIP() : Status();
}

void StoreFakePoolState() {
  if (const EnhancerPtr enhancer = DefaultHostMapper()) enhancer->StoreFakePoolState();
}

}  // namespace kestrune::resolver
