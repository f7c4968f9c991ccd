/*
 * Adds the app's groups to a configuration, together with the servers that they need from other
 * profiles, and adjusts some groups that are already there. One GroupBuilder runs the steps in a
 * fixed order, and each step sees the names that earlier ones added. Servers and groups share one
 * set of names, so a step passes over a name already taken. The remaining functions answer
 * questions about names or edit groups in place, without the builder.
 */
#include "app/config_compile/proxy_groups.h"

#include <algorithm>
#include <unordered_map>

#include "app/config_compile/config_map.h"
#include "app/models/groups.h"
#include "base/regex.h"
#include "base/text.h"

namespace kestrune::app {
namespace {

// The fallback group has this interval of its own; the other tested groups take theirs from the
// settings.
constexpr int kFallbackInterval = 300;

// The members of the REJECT family that the engine has no built-in policy for.
struct RejectPolicy {
  std::string_view name;
  // Zero means that no status is written.
  int status = 0;
  std::string_view contentType = {};
  // The key that the body is written under, which differs for plain text and Base64.
  std::string_view bodyKey = {};
  std::string_view body = {};
};
constexpr std::string_view kPixel = "R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7";
constexpr std::string_view kEmptyVideo = "AAAAIGZ0eXBpc29tAAACAGlzb21pc28yYXZjMW1wNDEAAAAIbWRhdA==";
constexpr RejectPolicy kRejectPolicies[] = {
    {"REJECT-DICT", 200, "application/json", "body", "{}"},
    {"REJECT-ARRAY", 200, "application/json", "body", "[]"},
    {"REJECT-200", 200},
    {"REJECT-IMG", 200, "image/gif", "body-base64", kPixel},
    {"REJECT-TINYGIF", 200, "image/gif", "body-base64", kPixel},
    {"REJECT-VIDEO", 200, "video/mp4", "body-base64", kEmptyVideo},
    {"REJECT-NO-DROP"},
};

// Gives a proxy of type "reject" to stand in for the policy. "REJECT-DICT" gets status 200, a
// content type and the body "{}", "REJECT-200" only the status, and "REJECT-NO-DROP" neither.
// Other names give none, plain "REJECT" included, as the engine has that itself.
std::optional<ValueMap> rejectPolicyProxy(std::string_view name) {
  const RejectPolicy* policy = std::ranges::find(kRejectPolicies, name, &RejectPolicy::name);
  if (policy == std::end(kRejectPolicies)) return std::nullopt;
  ValueMap proxy{{"name", name}, {"type", "reject"}};
  if (policy->status != 0) proxy.Set("status", policy->status);
  if (!policy->body.empty()) {
    proxy.Set("content-type", policy->contentType);
    proxy.Set(policy->bodyKey, policy->body);
  }
  return proxy;
}

// None for a pattern that does not compile. The callers differ in what they make of that: a custom
// group then finds no members, while a policy group filters nothing out.
std::optional<BacktrackingRegex> tryRegExp(const QString& pattern) {
  auto expression = BacktrackingRegex::Compile(pattern.toStdString(), {.ignore_case = true});
  return expression ? std::optional(std::move(*expression)) : std::nullopt;
}

// The engine has these whatever the configuration says.
bool isBuiltInPolicy(std::string_view name) {
  return name == "DIRECT" || name == "REJECT" || name == "REJECT-DROP" || name == "COMPATIBLE" ||
         name == "PASS" || name == "PASS-RULE";
}

// A group without members gets DIRECT, so its list is never empty.
ValueMap newGroup(std::string_view name, std::string_view type, const Texts& members) {
  return {{"name", name}, {"type", type}, {"proxies", members.empty() ? Texts{"DIRECT"} : members}};
}

// Keeps the names of the configuration's servers and groups beside the configuration itself. Code
// that adds either must register the name too, or later steps will judge by a stale set. The
// arguments are held by reference and must outlive the builder.
class GroupBuilder {
 public:
  GroupBuilder(ValueMap& config, const AppSettingProps& settings, const ValueMap& stored)
      : m_config(config),
        m_settings(settings),
        m_stored(stored),
        m_proxies(entryNames(config["proxies"])),
        m_groups(entryNames(config["proxy-groups"])) {}

  void addFallbackGroup() {
    // The add() comes last because it claims the name, which must not happen when no group is
    // made.
    if (m_proxies.list().empty() || m_proxies.contains(kFallbackGroup) ||
        !m_groups.add(kFallbackGroup)) {
      return;
    }
    // Lists the servers present now; those that later steps bring from other profiles do not join.
    ValueMap group = newGroup(kFallbackGroup, "fallback", m_proxies.list());
    group.Set("url", m_settings.testUrl.toStdString());
    group.Set("interval", kFallbackInterval);
    addAsFirstChoice(std::move(group));
  }

  void addSimpleModeGroup() {
    if (m_proxies.list().empty() || exists(kSimpleModeGroup)) return;
    // Must come before customGroupMembers(): it registers the profile groups' names, and a member
    // whose name is unknown is dropped. The groups themselves are appended at the end, after the
    // new group has been put into the existing ones, so they do not list it.
    const ValueList profileGroups = profileSelectGroups();
    const auto& customGroups = m_settings.customGroups;
    const auto chosen =
        std::ranges::find(customGroups, m_settings.simpleModeGroup, &CustomGroupProps::name);
    Texts members;
    // The test for a name keeps an empty setting from choosing a custom group that has no name.
    if (chosen != customGroups.end() && !chosen->name.isEmpty()) {
      members = customGroupMembers(*chosen);
    }
    // Can still fail after the check above, when a stored profile of this same name has just
    // claimed it for its group.
    if (m_groups.add(kSimpleModeGroup)) {
      // Without a chosen group, or when it has no members here, all servers are tested.
      addAsFirstChoice(tested(
          newGroup(kSimpleModeGroup, "url-test", members.empty() ? m_proxies.list() : members)));
    }
    append(profileGroups);
  }

  void addCustomGroups() {
    for (const CustomGroupProps& group : m_settings.customGroups) {
      for (const std::string& label : toTexts(group.profiles)) {
        // Servers come in before any members are worked out, since only names that exist can
        // become members. This includes the profiles of a group with an expression, which then
        // searches their servers too.
        for (const Value& proxy : m_stored[label].AsList()) appendMissingProxy(proxy);
      }
    }
    append(profileSelectGroups());
    ValueList added;
    for (const CustomGroupProps& props : m_settings.customGroups) {
      const std::string name = props.name.toStdString();
      // Worked out before the group's own name is registered, so a group cannot contain itself.
      // Likewise it can contain a custom group listed before it, but not one listed after it,
      // which rules out circles among them.
      const Texts members = customGroupMembers(props);
      // The engine would refuse the whole configuration for a second thing of that name.
      if (m_proxies.contains(name) || isBuiltInPolicy(name) || !m_groups.add(name)) continue;
      added.emplace_back(props.speedTest ? tested(newGroup(name, "url-test", members))
                                         : newGroup(name, "select", members));
    }
    // Added in one go to keep the order of the settings; prepending one by one would reverse it.
    prepend(added);
  }

  void addPolicyGroups() {
    if (m_settings.policyGroups.isEmpty()) return;
    // Needed before policyGroupMembers(), which accepts a stored server's name only if it is in
    // the index.
    indexStoredProxies();
    ValueList added;
    UniqueTexts allMembers;
    for (const PolicyGroupProps& props : m_settings.policyGroups) {
      const std::string name = props.name.toStdString();
      const Texts members = policyGroupMembers(props);
      if (m_proxies.contains(name) || isBuiltInPolicy(name) || !m_groups.add(name)) continue;
      // Only groups that are really made count here, so a skipped one brings in no servers.
      allMembers.addAll(members);
      ValueMap group = newGroup(name, enumText(props.type).toStdString(), members);
      // These two types do not choose by testing, so they get no test address, interval or
      // tolerance.
      const bool manual = props.type == GroupType::Selector || props.type == GroupType::Relay;
      added.emplace_back(manual ? std::move(group) : tested(std::move(group)));
    }
    // Copied before the loop below adds servers, so that a "PROXY" group made here offers only
    // those that were present before this step.
    const Texts ownProxies = m_proxies.list();
    for (const std::string& member : allMembers.list()) {
      if (const std::optional<ValueMap> proxy = rejectPolicyProxy(member)) {
        appendMissingProxy(*proxy);
      } else {
        // Names such as DIRECT or that of an existing group may come through here too; unless a
        // stored server bears the name, nothing is added.
        appendStoredProxy(member);
      }
    }
    // A policy group may name "PROXY" without the profile having it, so one is made for the
    // reference to hold.
    if (allMembers.contains("PROXY") && !exists("PROXY")) {
      added.emplace_back(newGroup("PROXY", "select", ownProxies));
    }
    prepend(added);
  }

  // Runs last so that it also covers servers that the earlier steps brought in. The names are
  // collected first, because appending to the list while walking it would invalidate the loop.
  void addDialledProxies() {
    Texts missing;
    for (const Value& proxy : m_config["proxies"].AsList()) {
      const std::string through = proxy["dialer-proxy"].ToString();
      if (!through.empty() && !exists(through)) missing.push_back(through);
    }
    if (missing.empty()) return;
    indexStoredProxies();
    for (const std::string& name : missing) appendStoredProxy(name);
  }

 private:
  // The first profile's server of each name.
  void indexStoredProxies() {
    if (!m_storedByName.empty()) return;
    for (const auto& [label, proxies] : m_stored) {
      for (const Value& proxy : proxies.AsList()) {
        // emplace() keeps the entry already there, which makes the first profile win. The pointers
        // lead into `m_stored`, which must stay unchanged while the builder lives.
        m_storedByName.emplace(proxy["name"].ToString(), &proxy);
      }
    }
  }

  bool exists(const std::string& name) const {
    return m_proxies.contains(name) || m_groups.contains(name);
  }

  ValueMap tested(ValueMap group) const {
    group.Set("url", m_settings.testUrl.toStdString());
    group.Set("interval", m_settings.urlTestInterval);
    // The core reads a tolerance of sixteen bits and refuses the whole configuration beyond it.
    group.Set("tolerance", std::clamp(m_settings.urlTestTolerance, 0, 65535));
    return group;
  }

  void prepend(const ValueList& groups) {
    if (groups.empty()) return;
    ValueList& all = m_config.Slot("proxy-groups").MutableList();
    all.insert(all.begin(), groups.begin(), groups.end());
  }

  void append(const ValueList& groups) {
    for (const Value& group : groups) m_config.Slot("proxy-groups").Append(group);
  }

  // Puts a group first among the groups, and first in every group that the user picks from.
  void addAsFirstChoice(ValueMap group) {
    for (Value& other : itemsOf(m_config, "proxy-groups")) {
      // Groups that choose by themselves are left alone, as are those without a list of members.
      // The new group is not yet in the configuration, so it cannot be put into itself.
      if (other["type"].AsString() != "select" || !other["proxies"].IsList()) continue;
      ValueList& members = other.Slot("proxies").MutableList();
      members.insert(members.begin(), group["name"]);
    }
    prepend({Value(std::move(group))});
  }

  void appendMissingProxy(const Value& proxy) {
    const std::string name = proxy["name"].ToString();
    // The groups are asked first, so that add() does not register a server under a group's name.
    if (!m_groups.contains(name) && m_proxies.add(name)) m_config.Slot("proxies").Append(proxy);
  }

  // A stored server, with the servers that it is dialled through.
  void appendStoredProxy(const std::string& name) {
    // Follows the chain: if A is dialled through B and B through C, all three are added. It stops
    // at a name that the configuration has, which also ends a circle, since A exists by the time
    // that B leads back to it.
    for (std::string next = name; !next.empty() && !exists(next);) {
      const auto stored = m_storedByName.find(next);
      if (stored == m_storedByName.end()) return;
      appendMissingProxy(*stored->second);
      next = (*stored->second)["dialer-proxy"].ToString();
    }
  }

  // A group for each stored profile that a custom group names as a member.
  ValueList profileSelectGroups() {
    ValueList groups;
    for (const CustomGroupProps& props : m_settings.customGroups) {
      // With an expression set, the members come from the search and not from the profiles, so no
      // profile group is needed.
      if (!props.regex.isEmpty()) continue;
      for (const std::string& label : toTexts(props.profiles)) {
        UniqueTexts members;
        for (const std::string& name : entryNames(m_stored[label])) {
          if (m_proxies.contains(name)) members.add(name);
        }
        // When two custom groups name the same profile, the second finds the name taken and both
        // refer to one group. The name is claimed only after the other tests have passed.
        if (members.list().empty() || m_proxies.contains(label) || !m_groups.add(label)) continue;
        groups.emplace_back(newGroup(label, "select", members.list()));
      }
    }
    return groups;
  }

  Texts customGroupMembers(const CustomGroupProps& props) const {
    UniqueTexts members;
    if (props.regex.isEmpty()) {
      for (const std::string& name : toTexts(props.profiles + props.nodes)) {
        if (exists(name)) members.add(name);
      }
    } else if (const auto expression = tryRegExp(props.regex)) {
      // An expression picks among servers only, never among groups.
      for (const std::string& name : m_proxies.list()) {
        if (expression->Search(name)) members.add(name);
      }
    }
    return members.list();
  }

  // Accepts names that the configuration may not have yet: addPolicyGroups() afterwards brings in
  // the stored servers, the reject proxies and "PROXY". Anything else unknown is dropped, so that
  // no group refers to nothing.
  bool isKnownMember(const std::string& name) const {
    return name == "PROXY" || name == "DIRECT" || name == "REJECT" || name == "REJECT-DROP" ||
           rejectPolicyProxy(name) || exists(name) || m_storedByName.contains(name);
  }

  Texts policyGroupMembers(const PolicyGroupProps& props) const {
    // The expression applies only with `subscription` on; otherwise the profiles named among the
    // strategies contribute all their servers.
    const auto filter = props.subscription ? tryRegExp(props.regex.trimmed()) : std::nullopt;
    UniqueTexts members;
    const auto addMatching = [&](const Texts& names) {
      for (const std::string& name : names) {
        if (!filter || filter->Search(name)) members.add(name);
      }
    };
    if (props.subscription) {
      // With no profiles named, the choice is from the servers of the configuration itself.
      if (props.subscriptions.isEmpty()) addMatching(m_proxies.list());
      for (const std::string& label : toTexts(props.subscriptions)) {
        addMatching(entryNames(m_stored[label]));
      }
    }
    for (const std::string& entry : toTexts(props.strategies)) {
      // A stored profile's name is tried first and stands for its servers, not for a group of that
      // name.
      if (m_stored.Contains(entry)) {
        addMatching(entryNames(m_stored[entry]));
      } else if (isKnownMember(entry)) {
        members.add(entry);
      }
    }
    Texts ordered = members.list();
    const auto selected = std::ranges::find(ordered, props.selected.toStdString());
    // Moves the selected member to the front and keeps the order of the others: with C selected, A
    // B C D becomes C A B D.
    if (selected != ordered.end()) std::rotate(ordered.begin(), selected, selected + 1);
    return ordered;
  }

  ValueMap& m_config;
  const AppSettingProps& m_settings;
  const ValueMap& m_stored;
  std::unordered_map<std::string, const Value*> m_storedByName;
  UniqueTexts m_proxies;
  UniqueTexts m_groups;
};

}  // namespace

// Each step that adds to the front goes before the last one's groups, so the list begins with the
// policy groups, then the custom ones, "SimpleMode" and "Fallback", and after them the profile's
// own. The order of the calls is thus visible in the result.
void addAppGroups(ValueMap& config, const AppSettingProps& settings,
                  const ValueMap& subscriptionProxies) {
  GroupBuilder builder(config, settings, subscriptionProxies);
  if (settings.enableFallback) builder.addFallbackGroup();
  if (settings.simpleMode) builder.addSimpleModeGroup();
  builder.addCustomGroups();
  builder.addPolicyGroups();
  builder.addDialledProxies();
}

bool lacksDialerProxy(const ValueMap& config) {
  const UniqueTexts names(entryNames(config["proxies"]));
  const UniqueTexts groups(entryNames(config["proxy-groups"]));
  for (const Value& proxy : config["proxies"].AsList()) {
    const std::string through = proxy["dialer-proxy"].ToString();
    // The same test as in addDialledProxies(), and the two must agree: on this answer the compile
    // decides whether to read the stored profiles, without which that step finds nothing to add.
    if (!through.empty() && !names.contains(through) && !groups.contains(through)) return true;
  }
  return false;
}

bool isReservedGroupName(const QString& name) {
  return isBuiltInPolicy(name.toStdString()) || name == kGlobalGroup || name == kFallbackGroup ||
         name == kSimpleModeGroup;
}

QStringList appGroupNames(const ValueMap& config, const AppSettingProps& settings) {
  QStringList names;
  for (const CustomGroupProps& group : settings.customGroups) names.append(group.name);
  for (const PolicyGroupProps& group : settings.policyGroups) names.append(group.name);
  // The builder makes neither of these two groups for a configuration without servers.
  if (!config["proxies"].AsList().empty()) {
    if (settings.enableFallback) names.append(kFallbackGroup);
    if (settings.simpleMode) names.append(kSimpleModeGroup);
  }
  return names;
}

void replaceRandomGroups(ValueMap& config) {
  for (Value& group : itemsOf(config, "proxy-groups")) {
    if (group["type"].AsString() != "random") continue;
    group.Set("type", "load-balance");
    group.Set("strategy", "round-robin");
  }
}

void markDefaultSelected(ValueMap& config, const QString& server) {
  const std::string name = server.trimmed().toStdString();
  if (name.empty()) return;
  for (Value& group : itemsOf(config, "proxy-groups")) {
    // The group's name is compared without regard to case, so "Proxy" counts too. A group with
    // "include-all" is taken to offer the server, as its own list need not name it.
    if (group["type"].AsString() == "select" && ToUpper(group["name"].ToString()) == "PROXY" &&
        (group["include-all"].AsBool() ||
         std::ranges::count(itemTexts(group["proxies"]), name) > 0)) {
      group.Set("default-selected", name);
    }
  }
}

}  // namespace kestrune::app
