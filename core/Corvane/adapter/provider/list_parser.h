// From a provider's content to its proxies: decrypts it, reads it, chooses among its entries and
// builds each. Immutable; any task may use one.
#pragma once

#include "base/record.h"
#include "core/Corvane/adapter/provider/name_filter.h"
#include "core/Corvane/constant/adapter.h"
#include "core/Corvane/constant/tunnel.h"

namespace kestrune::provider {

// The keys of a provider that bear on its list.
struct ListOption {
  std::string filter;
  std::string exclude_filter;
  std::string exclude_type;
  std::string dialer_proxy;
  std::string age_secret_key;

  static void Describe(FieldTable<ListOption>& field);
};

class ListParser {
 public:
  static Result<ListParser> New(std::string provider_name, ListOption option, Tunnel& tunnel);

  // One entry that can't be built fails the whole list, and so does a list without any.
  Result<std::vector<ProxyPtr>> Parse(std::string_view content) const;
  Result<std::vector<ProxyPtr>> Build(const ValueList& mappings) const;

 private:
  bool IsExcluded(const Value& mapping) const;
  Result<ProxyPtr> BuildOne(Value mapping, size_t number) const;

  std::string provider_name_;
  ListOption option_;
  Tunnel* tunnel_ = nullptr;
  NamePatterns filters_;
  NamePatterns exclude_filters_;
};

}  // namespace kestrune::provider
