#include "core/Corvane/adapter/provider/list_parser.h"

#include <unordered_set>

#include "base/text.h"
#include "base/yaml.h"
#include "core/Corvane/adapter/parser.h"
#include "core/Corvane/common/convert/converter.h"
#include "core/Corvane/component/age/age.h"
#include "core/Corvane/log/log.h"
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
  field("override", &ListOption::override_schema);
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

Result<std::vector<ProxyPtr>> ListParser::Parse(std::string_view content,
                                                std::vector<Value>* built) const {
  const std::string plain =
      TRY(age::DecryptBytes(content, {option_.age_secret_key}), "decrypt config error");
  const Result<Value> list = ReadYamlList(plain);
  if (list && !list->IsNull()) return Build(list->AsList(), BadEntries::kFail, built);
  // Links whose names hold ": " are a YAML mapping too.
  const Result<ValueList> links = convert::ConvertsV2Ray(plain);
  if (links) return Build(*links, BadEntries::kSkip, built);
  if (list) return Fail("file must have a `proxies` field");
  return Fail("{}, {}", list.error(), links.error());
}

Result<std::vector<ProxyPtr>> ListParser::Build(const ValueList& mappings) const {
  return Build(mappings, BadEntries::kFail, nullptr);
}

Result<std::vector<ProxyPtr>> ListParser::Build(const ValueList& mappings, BadEntries bad_entries,
                                                std::vector<Value>* built) const {
  std::vector<ProxyPtr> proxies;
  std::optional<Error> skipped;
  std::unordered_set<std::string_view> seen;
  // Each pattern has a pass of its own, so their order is the list's.
  for (size_t pass = 0; pass < std::max<size_t>(filters_.size(), 1); ++pass) {
    for (size_t i = 0; i < mappings.size(); ++i) {
      const std::string& name = mappings[i]["name"].AsString();
      if (IsExcluded(mappings[i]) || (!filters_.empty() && !filters_[pass].Search(name))) continue;
      if (!seen.insert(name).second) continue;
      const Value mapping = TRY(Overridden(mappings[i]), fmt::format("proxy {} override error", i));
      Result<ProxyPtr> proxy = adapter::ParseProxy(mapping, {tunnel_, provider_name_});
      if (proxy) {
        proxies.push_back(std::move(*proxy));
        if (built != nullptr) built->push_back(mapping);
        continue;
      }
      skipped = proxy.error().Wrap(fmt::format("proxy {} error", i));
      if (bad_entries == BadEntries::kFail) return Fail(*skipped);
      log::Warnln("[Provider] {} leaves out {}: {}", provider_name_, Quote(name), *skipped);
    }
  }
  if (!proxies.empty()) return proxies;
  if (skipped) return Fail(*skipped);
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

Result<Value> ListParser::Overridden(Value mapping) const {
  if (!option_.dialer_proxy.empty()) mapping.Set("dialer-proxy", option_.dialer_proxy);
  TRY(option_.override_schema.Apply(mapping));
  return mapping;
}

}  // namespace kestrune::provider
