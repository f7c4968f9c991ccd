#include "app/profiles/nodes/profile_servers.h"

#include <algorithm>

#include "app/state/qt_text.h"

namespace kestrune::app {
namespace {

QString nameOf(const Value& proxy) { return toQString(proxy["name"].ToString()); }

template <typename Change>
void forEachMemberList(Value& config, Change change) {
  if (!config["proxy-groups"].IsList()) return;
  for (Value& group : config.Slot("proxy-groups").MutableList()) {
    if (group["proxies"].IsList()) change(group, group.Slot("proxies").MutableList());
  }
}

}  // namespace

bool replaceServer(Value& config, const QString& name, const ValueMap& node) {
  ValueList& proxies = config.Slot("proxies").MutableList();
  const auto server = std::ranges::find(proxies, name, nameOf);
  if (server == proxies.end()) return false;
  *server = node;
  const auto rename = [&, oldName = name.toStdString()](Value& reference) {
    if (reference.ToString() == oldName) reference = node["name"];
  };
  for (Value& proxy : proxies) {
    if (Value* through = proxy.Find("dialer-proxy")) rename(*through);
  }
  forEachMemberList(config,
                    [&](Value&, ValueList& members) { std::ranges::for_each(members, rename); });
  return true;
}

void addServers(Value& config, const ValueList& servers) {
  for (const Value& server : servers) {
    if (!replaceServer(config, nameOf(server), server.AsMap()))
      config.Slot("proxies").Append(server);
  }
}

void removeServers(Value& config, const QSet<QString>& names) {
  std::erase_if(config.Slot("proxies").MutableList(),
                [&names](const Value& proxy) { return names.contains(nameOf(proxy)); });
  forEachMemberList(config, [&names](Value& group, ValueList& members) {
    const auto isRemoved = [&](const Value& name) {
      return names.contains(toQString(name.ToString()));
    };
    if (std::erase_if(members, isRemoved) > 0 && members.empty() && group["use"].IsNull() &&
        !group["include-all"].AsBool()) {
      members.emplace_back("DIRECT");
    }
  });
}

}  // namespace kestrune::app
