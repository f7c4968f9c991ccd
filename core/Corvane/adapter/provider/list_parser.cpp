#include "core/Corvane/adapter/provider/list_parser.h"

#include <unordered_set>

#include "base/yaml.h"
#include "core/Corvane/adapter/parser.h"
#include "core/Corvane/component/age/age.h"
#include "core/wire/age/identity.h"

namespace kestrune::provider {
namespace {

// The entries of a YAML list; null when the document has none.
Result<Value> ReadYamlList(std::string_view text) {
  Value document = TRY(ParseYaml(text));
  if (document.IsNull()) return document;
  if (!document.IsMap()) return Fail("yaml: the document is not a mapping");
  Value list = std::move(document.Slot("proxies"));
  if (!list.IsNull() && !list.IsList()) return Fail("yaml: `proxies` is not a list");
  return list;
}

}  // namespace

void ListOption::Describe(FieldTable<ListOption>& field) {
  field("filter", &ListOption::filter);
  field("exclude-filter", &ListOption::exclude_filter);
  field("exclude-type", &ListOption::exclude_type);
  field("dialer-proxy", &ListOption::dialer_proxy);
  field("age-secret-key", &ListOption::age_secret_key, kSecret);
}

Result<ListParser> ListParser::New(std::string provider_name, ListOption option, Tunnel& tunnel) {
  ListParser parser;
  parser.exclude_filters_ =
      TRY(NamePatterns::Compile(option.exclude_filter), "invalid excludeFilter regex");
  parser.filters_ = TRY(NamePatterns::Compile(option.filter), "invalid filter regex");
  if (!option.age_secret_key.empty()) {
    TRY(age::ParseIdentities(option.age_secret_key), "invalid age-secret-key");
  }
  parser.provider_name_ = std::move(provider_name);
  parser.option_ = std::move(option);
  parser.tunnel_ = &tunnel;
  return parser;
}

Result<std::vector<ProxyPtr>> ListParser::Parse(std::string_view content) const {
  const std::string plain =
      TRY(age::DecryptBytes(content, {option_.age_secret_key}), "decrypt config error");
  const Value list = TRY(ReadYamlList(plain));
  if (list.IsNull()) return Fail("file must have a `proxies` field");
  return Build(list.AsList());
}

Result<std::vector<ProxyPtr>> ListParser::Build(const ValueList& mappings) const {
  std::vector<ProxyPtr> proxies;
  std::unordered_set<std::string_view> seen;
  // Each pattern has a pass of its own, so their order is the list's.
  for (size_t pass = 0; pass < std::max<size_t>(filters_.size(), 1); ++pass) {
    for (size_t i = 0; i < mappings.size(); ++i) {
      const std::string& name = mappings[i]["name"].AsString();
      if (IsExcluded(mappings[i]) || (!filters_.empty() && !filters_[pass].Search(name))) continue;
      if (seen.insert(name).second) proxies.push_back(TRY(BuildOne(mappings[i], i)));
    }
  }
  if (!proxies.empty()) return proxies;
  if (!filters_.empty()) return Fail("doesn't match any proxy, please check your filter");
  return Fail("file doesn't have any proxy");
}

bool ListParser::IsExcluded(const Value& mapping) const {
  const Value& type = mapping["type"];
  if (!option_.exclude_type.empty() &&
      (!type.IsString() || ListsType(option_.exclude_type, type.AsString()))) {
    return true;
  }
  return !mapping["name"].IsString() || exclude_filters_.AnyMatches(mapping["name"].AsString());
}

Result<ProxyPtr> ListParser::BuildOne(Value mapping, size_t number) const {
  if (!option_.dialer_proxy.empty()) mapping.Set("dialer-proxy", option_.dialer_proxy);
  return TRY(adapter::ParseProxy(mapping, {tunnel_, provider_name_}),
             fmt::format("proxy {} error", number));
}

}  // namespace kestrune::provider
