#include "app/models/selection_props.h"

namespace kestrune::app {

void FrontProxyProps::Describe(FieldTable<FrontProxyProps>& field) {
  field("enabled", &FrontProxyProps::enabled);
  field("type", &FrontProxyProps::type);
  field("address", &FrontProxyProps::address);
  field("port", &FrontProxyProps::port);
  field("username", &FrontProxyProps::username);
  field("password", &FrontProxyProps::password, kSecret);
}

void SceneProps::Describe(FieldTable<SceneProps>& field) {
  field("matchType", &SceneProps::matchType);
  field("ssid", &SceneProps::ssid);
  field("mode", &SceneProps::mode);
  field("nodeType", &SceneProps::nodeType);
  field("node", &SceneProps::node);
  field("profileId", &SceneProps::profileId);
  field("configId", &SceneProps::configId);
  field("remark", &SceneProps::remark);
}

void OnDemandRuleProps::Describe(FieldTable<OnDemandRuleProps>& field) {
  field("action", &OnDemandRuleProps::action);
  field("network", &OnDemandRuleProps::network);
  field("ssids", &OnDemandRuleProps::ssids);
  field("domains", &OnDemandRuleProps::domains);
  field("dns", &OnDemandRuleProps::dns);
  field("urlProbe", &OnDemandRuleProps::urlProbe);
}

void PolicyGroupProps::Describe(FieldTable<PolicyGroupProps>& field) {
  field("name", &PolicyGroupProps::name);
  field("type", &PolicyGroupProps::type);
  field("subscription", &PolicyGroupProps::subscription);
  field("regex", &PolicyGroupProps::regex);
  field("subscriptions", &PolicyGroupProps::subscriptions);
  field("strategies", &PolicyGroupProps::strategies);
  field("selected", &PolicyGroupProps::selected);
}

void CustomGroupProps::Describe(FieldTable<CustomGroupProps>& field) {
  field("name", &CustomGroupProps::name);
  field("speedTest", &CustomGroupProps::speedTest);
  field("regex", &CustomGroupProps::regex);
  field("nodes", &CustomGroupProps::nodes);
  field("profiles", &CustomGroupProps::profiles);
}

void HomeFoldMember::Describe(FieldTable<HomeFoldMember>& field) {
  field("profileId", &HomeFoldMember::profileId, kRequired);
  field("nodeName", &HomeFoldMember::nodeName);
}

void HomeFold::Describe(FieldTable<HomeFold>& field) {
  field("id", &HomeFold::id, kRequired);
  field("name", &HomeFold::name);
  field("members", &HomeFold::members);
}

}  // namespace kestrune::app
