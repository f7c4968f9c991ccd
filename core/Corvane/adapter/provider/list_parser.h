// From a provider's content to its proxies: decrypts it, reads it, chooses among its entries and
// builds each. Immutable; any task may use one.
#pragma once

#include "base/record.h"
#include "core/Corvane/adapter/provider/name_filter.h"
#include "core/Corvane/adapter/provider/override/override.h"
#include "core/Corvane/constant/adapter.h"
#include "core/Corvane/constant/tunnel.h"

namespace kestrune::provider {

// The keys of a provider that bear on its list.
struct ListOption {
  std::string filter;
  std::string exclude_filter;
  std::string exclude_type;
  std::string dialer_proxy;
  OverrideSchema override_schema;
  std::string age_secret_key;

  static void Describe(FieldTable<ListOption>& field);
};

class ListParser {
 public:
  static Result<ListParser> New(std::string provider_name, ListOption option, Tunnel& tunnel);

  // The content is a YAML list or share links. A YAML entry that can't be built fails the whole
  // list; such a link is only left out, since services mix in kinds that a client may lack. A list
  // without any proxy is an error. `built` gets the entry that each proxy was built from, as the
  // filters and overrides left it.
  Result<std::vector<ProxyPtr>> Parse(std::string_view content,
                                      std::vector<Value>* built = nullptr) const;
  Result<std::vector<ProxyPtr>> Build(const ValueList& mappings) const;

 private:
  enum class BadEntries { kFail, kSkip };

  Result<std::vector<ProxyPtr>> Build(const ValueList& mappings, BadEntries bad_entries,
                                      std::vector<Value>* built) const;
  bool IsExcluded(const Value& mapping) const;
  Result<Value> Overridden(Value mapping) const;

  std::string provider_name_;
  ListOption option_;
  Tunnel* tunnel_ = nullptr;
  NamePatterns filters_;
  NamePatterns exclude_filters_;
};

}  // namespace kestrune::provider
