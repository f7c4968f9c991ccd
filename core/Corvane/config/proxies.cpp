/*
 * Builds every outbound of a configuration into one map by name: the built-in ones, the file's
 * proxies, then its groups. SortGroups puts the groups in order first, so that those a group names
 * exist by the time it is parsed. The proxy providers are made before the groups, which may draw
 * on them. AddGlobal and ValidateDialerProxies come last, because they need the finished map.
 */
#include "core/Corvane/config/proxies.h"

#include "base/text.h"
#include "core/Corvane/adapter/outbound/built_in.h"
#include "core/Corvane/adapter/outbound/wireguard.h"
#include "core/Corvane/adapter/outboundgroup/group.h"
#include "core/Corvane/adapter/parser.h"
#include "core/Corvane/adapter/provider/provider.h"
#include "core/Corvane/adapter/proxy/proxy.h"
#include "core/Corvane/config/name_servers.h"

namespace kestrune::config {
namespace {

constexpr char kDefaultProvider[] = "default";
// A dial recurses as deep, on a connection's small stack.
constexpr int kMaxGroupDepth = 64;

// A group as far as its place among the others goes.
struct GroupNode {
  std::string name;
  std::string type;
  Texts proxies;

  const ValueMap* mapping = nullptr;
  std::vector<GroupNode*> members;
  std::vector<GroupNode*> users;
  bool removed = false;
  int depth = 1;

  static void Describe(FieldTable<GroupNode>& field) {
    field("name", &GroupNode::name, kRequired);
    field("type", &GroupNode::type, kRequired);
    field("proxies", &GroupNode::proxies);
  }
};
using Edges = std::vector<GroupNode*> GroupNode::*;

// Removes, and gives in that order, the nodes whose `needs` have all been removed before them.
std::vector<GroupNode*> Peel(std::vector<GroupNode>& nodes, Edges needs, Edges needed_by) {
  std::map<GroupNode*, ptrdiff_t> missing;
  std::vector<GroupNode*> order;
  for (GroupNode& node : nodes) {
    if (node.removed) continue;
    missing[&node] = std::count_if((node.*needs).begin(), (node.*needs).end(),
                                   [](const GroupNode* other) { return !other->removed; });
    if (missing[&node] == 0) order.push_back(&node);
  }
  // The list grows while it is walked, so an index is used and not an iterator. A group named
  // twice by the same user is counted twice and taken off twice, which keeps the count right.
  for (size_t next = 0; next < order.size(); ++next) {
    order[next]->removed = true;
    for (GroupNode* other : order[next]->*needed_by) {
      if (!other->removed && --missing[other] == 0) order.push_back(other);
    }
  }
  return order;
}

// Every group after all the groups that it names.
Result<std::vector<const ValueMap*>> SortGroups(const std::vector<ValueMap>& groups) {
  // Made at full size at once: the pointers between nodes and the name views in `by_name` would
  // dangle if the vector grew.
  std::vector<GroupNode> nodes(groups.size());
  std::map<std::string_view, GroupNode*> by_name;
  for (size_t i = 0; i < groups.size(); ++i) {
    GroupNode& node = nodes[i];
    node.mapping = &groups[i];
    TRY(Decode(groups[i], node, kGroupDecoder), "ProxyGroup " + node.name);
    if (!by_name.emplace(node.name, &node).second) {
      return Fail("ProxyGroup {}: duplicate group name", node.name);
    }
  }
  for (GroupNode& node : nodes) {
    for (const std::string& name : node.proxies) {
      const auto member = by_name.find(name);
      // A name that is no group's, such as a proxy's, puts no limit on the order and is passed
      // over.
      if (member == by_name.end()) continue;
      node.members.push_back(member->second);
      member->second->users.push_back(&node);
    }
  }

  std::vector<const ValueMap*> sorted;
  for (GroupNode* node : Peel(nodes, &GroupNode::members, &GroupNode::users)) {
    if (node->depth > kMaxGroupDepth) return Fail("ProxyGroup {}: nests too deeply", node->name);
    // A group comes after all its members, so its depth is final when it is reached. In a chain of
    // 65 groups the innermost has depth 1 and the outermost 65, which is over the limit.
    for (GroupNode* user : node->users) user->depth = std::max(user->depth, node->depth + 1);
    sorted.push_back(node->mapping);
  }
  if (sorted.size() == groups.size()) return sorted;

  // Groups that only lead into a loop are not to blame.
  Peel(nodes, &GroupNode::users, &GroupNode::members);
  Texts looping;
  for (const GroupNode& node : nodes) {
    if (!node.removed) looping.push_back(node.name);
  }
  return Fail("loop is detected in ProxyGroup, please check following ProxyGroups: [{}]",
              Join(looping, " "));
}

// Checks that each dialer is a known outbound and that no chain of dialers comes back to itself.
// It takes the finished map, since a dialer may be a group as well as a proxy.
Status ValidateDialerProxies(const ProxyMap& proxies) {
  std::map<std::string, std::string> dialer_of;
  for (const auto& [name, proxy] : proxies) {
    std::string dialer = proxy->ProxyInfo().dialer_proxy;
    if (dialer.empty()) continue;
    if (!proxies.contains(dialer)) {
      return Fail("proxy [{}] dialer-proxy [{}] not found", name, dialer);
    }
    dialer_of.emplace(name, std::move(dialer));
  }
  // A chain that has been followed to its end is taken out, so that none is followed twice.
  while (!dialer_of.empty()) {
    const std::string start = dialer_of.begin()->first;
    std::set<std::string> path;
    // Each step takes the edge of `name` out and moves on to its dialer. For a to b to c, the path
    // becomes {a, b} and the walk ends at c, which has no edge. If b led back to a, that name
    // would already be in the path.
    for (std::string name = start; const auto edge = dialer_of.extract(name);) {
      path.insert(std::exchange(name, edge.mapped()));
      if (path.contains(name)) {
        return Fail("proxy [{}] has circular dialer-proxy dependency", start);
      }
    }
  }
  return {};
}

// Gathers the named outbounds into the default provider and, unless the file has its own GLOBAL
// group, puts a selector over that provider. Each entry of `out.names` must be in the map by now,
// or `at` throws.
Status AddGlobal(Outbounds& out, bool file_has_global) {
  std::vector<ProxyPtr> members;
  for (const std::string& name : out.names) {
    const ProxyPtr& proxy = out.proxies.at(name);
    // The two pass types are no real choice for a selector, so they are left out of its members.
    if (proxy->Type() == AdapterType::kPass || proxy->Type() == AdapterType::kPassRule) continue;
    members.push_back(proxy);
  }
  const ProxyProviderPtr all =
      TRY(provider::NewCompatibleProvider(kDefaultProvider, std::move(members)));
  // A group of that name has its own there, which must stay to be loaded; GLOBAL holds this one.
  out.providers.try_emplace(kDefaultProvider, all);
  if (!file_has_global) {
    out.proxies[kGlobalGroup] = adapter::NewProxy(
        outboundgroup::NewSelector(kGlobalGroup, out.proxies.at("COMPATIBLE"), {all}));
  }
  return {};
}

Result<std::vector<dns::NameServer>> ParseTunnelDns(const std::vector<std::string>& texts) {
  return ParseNameServer(texts);
}

}  // namespace

Result<Outbounds> ParseProxies(const RawConfig& raw, Tunnel& tunnel) {
  // The tunnels' own DNS upstreams are written as the configuration's are.
  outbound::SetNameServerParser(&ParseTunnelDns);
  // `names` keeps the order of the file, with these two in front. The other built-ins can be
  // referred to by name but are not listed.
  Outbounds out{.names = {"DIRECT", "REJECT"}};
  for (const outbound::BasePtr& built_in :
       {outbound::NewDirect(), outbound::NewReject(), outbound::NewRejectDrop(),
        outbound::NewCompatible(), outbound::NewPass(), outbound::NewPassRule()}) {
    out.proxies[built_in->Name()] = adapter::NewProxy(built_in);
  }

  Texts proxy_names;
  for (size_t i = 0; i < raw.proxies.size(); ++i) {
    const ProxyPtr proxy =
        TRY(adapter::ParseProxy(raw.proxies[i], {.tunnel = &tunnel}), fmt::format("proxy {}", i));
    // GLOBAL is a group's name: the file's own group, or the one made below over every proxy.
    if (proxy->Name() == kGlobalGroup || !out.proxies.emplace(proxy->Name(), proxy).second) {
      return Fail("proxy {} is the duplicate name", proxy->Name());
    }
    out.names.push_back(proxy->Name());
    proxy_names.push_back(proxy->Name());
  }

  // Group names are listed here in file order, before sorting changes the order in which they are
  // built.
  bool file_has_global = false;
  for (size_t i = 0; i < raw.proxy_groups.size(); ++i) {
    const Value& name = raw.proxy_groups[i]["name"];
    if (!name.IsString()) return Fail("proxy group {}: missing name", i);
    out.names.push_back(name.AsString());
    file_has_global |= name == kGlobalGroup;
  }
  const std::vector<const ValueMap*> groups = TRY(SortGroups(raw.proxy_groups));

  Texts provider_names;
  for (const auto& [name, mapping] : raw.proxy_providers) {
    // AddGlobal needs this name for the provider of all outbounds.
    if (name == kDefaultProvider) return Fail("can not defined a provider called `{}`", name);
    out.providers[name] = TRY(provider::ParseProxyProvider(name, mapping, tunnel),
                              fmt::format("parse proxy provider {} error", name));
    provider_names.push_back(name);
  }

  // These are separate lists, so sorting them leaves the order of `out.names` alone.
  std::sort(proxy_names.begin(), proxy_names.end());
  std::sort(provider_names.begin(), provider_names.end());
  const outboundgroup::GroupScope scope{out.proxies, out.providers, proxy_names, provider_names};
  // The index in the error is the place in the sorted order, not in the file.
  for (size_t i = 0; i < groups.size(); ++i) {
    const outboundgroup::ProxyGroupPtr group =
        TRY(outboundgroup::ParseProxyGroup(*groups[i], scope), fmt::format("proxy group[{}]", i));
    // SortGroups has ruled out two groups of one name; this catches a group named like a proxy or
    // a built-in outbound.
    if (!out.proxies.emplace(group->Name(), adapter::NewProxy(group)).second) {
      return Fail("proxy group {}: the duplicate name", group->Name());
    }
  }

  TRY(AddGlobal(out, file_has_global));
  TRY(ValidateDialerProxies(out.proxies));
  return out;
}

}  // namespace kestrune::config
