/*
 * Overlays a parsed configuration file and its modules on a profile's engine configuration.
 * Overlay copies the profile's rules into a working list, while hosts, DNS, tun and sniffer
 * settings are written straight into the configuration it refers to. The file goes first and may
 * replace the whole rule list; modules then put their rules ahead of it. General settings and
 * rewrites add further rules at the front, so the order of the calls decides which rule is met
 * first. The working list reaches the configuration in the last step, which also checks the
 * policies against the groups and proxies known by then.
 */
#include "app/config_compile/routing_config.h"

#include <QSet>

#include "app/config_compile/config_lines.h"
#include "app/config_compile/config_map.h"
#include "app/config_compile/domain_rule.h"
#include "app/config_compile/rule_lines.h"
#include "app/models/app_log.h"
#include "app/state/qt_text.h"

namespace kestrune::app {
namespace {

QStringList toQStrings(const Texts& texts) {
  QStringList converted;
  for (const std::string& text : texts) converted.append(toQString(text));
  return converted;
}

// Catch-all rules are kept apart because any rule placed after one would never be reached.
// Converted rules already spell FINAL as MATCH, so one prefix is enough; case is ignored because
// the profile's own rules come here unconverted.
struct SplitRules {
  explicit SplitRules(const QStringList& rules) {
    for (const QString& rule : rules) {
      (rule.startsWith(u"MATCH,", Qt::CaseInsensitive) ? finals : ordinary).append(rule);
    }
  }

  QStringList ordinary;
  QStringList finals;
};

// The last catch-all of `preferred`, or else of `other`.
QStringList finalRule(const SplitRules& preferred, const SplitRules& other) {
  // The preferred list goes last so that last(1) picks from it when it has a catch-all: with
  // MATCH,x preferred and MATCH,y in the other, MATCH,x is kept and the other dropped.
  const QStringList finals = other.finals + preferred.finals;
  return finals.isEmpty() ? finals : finals.last(1);
}

QStringList parseDnsServerList(const QString& text) {
  QStringList servers = splitCommaList(text);
  // A server written as "system" is dropped in any case. A list of nothing else becomes empty, and
  // the caller then leaves the profile's servers alone.
  servers.removeIf([](const QString& server) { return server.toLower() == u"system"; });
  return servers;
}

// Turns a rewrite action into a rule policy. An action that is no policy, such as 302, gives an
// empty text, which tells the caller to add no rule.
QString policyOfRewrite(const QString& action) {
  const QString upper = action.trimmed().toUpper();
  if (isRejectPolicy(upper)) return "REJECT";
  if (upper == u"TAILSCALE") return kTailnetProxyName;
  return upper == u"DIRECT" || upper == u"PROXY" ? upper : QString();
}

// Empty unless the pattern names exactly one host.
QString exactDomain(const QString& pattern, bool target = false) {
  const std::optional<DomainRule> rule = patternToDomainRule(pattern, target);
  return rule && rule->type == u"DOMAIN" ? rule->value : QString();
}

class Overlay {
 public:
  explicit Overlay(ValueMap& config) : m_config(config) {
    for (const std::string& rule : itemTexts(config["rules"])) {
      if (const QString text = toQString(rule).trimmed(); !text.isEmpty()) m_rules.append(text);
    }
  }

  // Unlike modules, a file that has rules replaces the profile's list outright; one without any
  // leaves it as it is.
  void applyFile(const ConfigSections& text, const ConfigSections& includedText) {
    QStringList rules = convertRuleLines(readRuleLines(text));
    if (const QStringList more = convertRuleLines(readRuleLines(includedText)); !more.isEmpty()) {
      const SplitRules own(rules), included(more);
      // Own rules stand before included ones, and one catch-all ends the list. Own A and MATCH,x
      // with included B and MATCH,y give A, B, MATCH,x.
      rules = own.ordinary + included.ordinary + finalRule(own, included);
    }
    if (!rules.isEmpty()) setRules(rules);
    mergeHosts(text);
    // Has to follow setRules: the general section and the rewrites insert rules at the front of
    // the stored list, and a later replacement would lose them.
    applyGeneralSection(parseGeneralSection(text));
    applyRewriteSections(text);
  }

  void applyModules(const QList<ConfigSections>& modules) {
    QStringList rules;
    // General settings of the modules are gathered and applied once, after their rules are in, so
    // the bypass rules end up ahead of the rules of every module.
    GeneralSection general;
    for (const ConfigSections& module : modules) {
      rules += convertRuleLines(readRuleLines(module));
      general.insert(parseGeneralSection(module));
      mergeHosts(module);
    }
    if (!rules.isEmpty()) {
      const SplitRules existing(m_rules), added(rules);
      // Module rules go ahead of the existing ones, but an existing catch-all wins over a
      // module's. Existing A and MATCH,x with added B and MATCH,y give B, A, MATCH,x.
      setRules(added.ordinary + existing.ordinary + finalRule(existing, added));
    }
    applyGeneralSection(general);
    // Each call inserts at the front, so the rewrite rules of a later module stand before those of
    // an earlier one.
    for (const ConfigSections& module : modules) applyRewriteSections(module);
  }

  // Stores the rules, each with a policy that the engine will know.
  void finish(const QStringList& laterNames) {
    // With no change to the rules, the profile's own list stays in the configuration exactly as
    // written, policies included.
    if (!m_rulesChanged) return;
    const Texts proxies = entryNames(m_config["proxies"]);
    QStringList selectGroups;
    for (const Value& group : m_config["proxy-groups"].AsList()) {
      if (group["type"].AsString() == "select") selectGroups << toQString(group["name"].ToString());
    }
    // These names can correct a policy's spelling. Groups of other kinds join only the exact names
    // below, so a rule has to name them letter for letter.
    const QStringList targets =
        selectGroups + toQStrings(proxies) + laterNames +
        QStringList{"DIRECT", "REJECT", "REJECT-DROP", "PASS", "GLOBAL", "COMPATIBLE"};
    const QStringList names = targets + toQStrings(entryNames(m_config["proxy-groups"]));
    QSet<QString> known(names.begin(), names.end());
    QHash<QString, QString> spellings;
    // Walked backwards because a later insert replaces an earlier one, which lets the names at the
    // front win. If a select group is "Auto" and a proxy is "AUTO", a rule that says "auto" gets
    // "Auto".
    for (auto name = targets.rbegin(); name != targets.rend(); ++name) {
      spellings.insert(name->toLower(), *name);
    }

    for (QString& text : m_rules) {
      RuleLine rule = parseRuleLine(text);
      // The last part of a SUB-RULE names a set of rules and not a proxy or group, so it is not
      // looked up here.
      if (rule.policy.isEmpty() || rule.type == u"SUB-RULE" || known.contains(rule.policy))
        continue;
      if (const QString spelling = spellings.value(rule.policy.toLower()); !spelling.isEmpty()) {
        rule.policy = spelling;
        text = formatRuleLine(rule);
        continue;
      }
      // Remembered at once, so that further rules with the same policy use the one group instead
      // of adding another under the same name.
      known.insert(rule.policy);
      // As a rule written for another file, or one left naming a group that has been renamed; the
      // default file's PROXY stands for every server by design.
      if (rule.policy.toUpper() != u"PROXY")
        printLog(qformat("The rule {} names no group or server: a group of every server is made "
                         "under that name",
                         text),
                 LogLevel::warning);
      ValueMap group = groupOfAllProxies(rule.policy, proxies);
      m_config.Slot("proxy-groups").Append(std::move(group));
    }
    m_config.Set("rules", toTexts(m_rules));
  }

 private:
  ValueMap groupOfAllProxies(const QString& name, const Texts& proxies) const {
    Texts providers;
    for (const auto& provider : m_config["proxy-providers"].AsMap()) {
      providers.push_back(provider.first);
    }
    ValueMap group{{"name", name.toStdString()},
                   {"type", "select"},
                   {"proxies", proxies.empty() && providers.empty() ? Texts{"DIRECT"} : proxies}};
    if (!providers.empty()) group.Set("use", providers);
    return group;
  }

  // Each change of the rules goes through here, since finish writes the list back only when the
  // flag is set.
  void setRules(QStringList rules) {
    m_rules = std::move(rules);
    m_rulesChanged = true;
  }

  // The new rules win over all existing ones, and catch-alls are moved to the end in their old
  // order.
  void insertRulesFirst(const QStringList& rules) {
    if (rules.isEmpty()) return;
    const SplitRules existing(m_rules);
    setRules(rules + existing.ordinary + existing.finals);
  }

  // An empty name or value is ignored, so callers can pass the result of exactDomain without
  // testing it.
  void setHost(const QString& name, const QString& value) {
    if (name.isEmpty() || value.isEmpty()) return;
    m_config.Slot("hosts").Set(name.toStdString(), value.toStdString());
  }

  // Takes only the local mappings; the others choose a DNS server for a name and are handled in
  // applyRewriteSections.
  void mergeHosts(const ConfigSections& text) {
    for (const QString& line : text.sectionLines(section::kHost)) {
      const HostMappingLine host = parseHostLine(line);
      if (host.type == HostMappingType::local) setHost(host.name, host.value);
    }
  }

  // Whether there was anything to set.
  bool setList(std::string_view section, std::string_view key, const QStringList& items) {
    if (!items.isEmpty()) m_config.Slot(section).Set(key, toTexts(items));
    return !items.isEmpty();
  }

  void extendList(std::string_view section, std::string_view key, const QStringList& items) {
    if (items.isEmpty()) return;
    // Set replaces the whole list, so the present items are read first and the new ones appended.
    setList(section, key, toQStrings(itemTexts(m_config[section][key])) + items);
  }

  void applyGeneralSection(const GeneralSection& general) {
    const auto list = [&general](const char* key) { return splitCommaList(general.value(key)); };
    // A setting that gives no readable value leaves the profile's own choice untouched, here and
    // for the switches below.
    if (const auto on = parseOptionalBool(general.value("ipv6"))) m_config.Set("ipv6", *on);
    if (const auto on = parseOptionalBool(general.value("prefer-ipv6"))) {
      m_config.Slot("dns").Set("ipv6", *on);
      // IPv6 answers need IPv6 in the engine as well, so this overrides an "ipv6" switched off
      // just above. Switching the preference off changes the DNS setting alone.
      if (*on) m_config.Set("ipv6", true);
    }
    if (const auto on = parseOptionalBool(general.value("private-ip-answer"))) {
      m_config.Slot("dns").Set("use-system-hosts", *on);
    }
    for (const auto& [key, engineKey] :
         {std::pair("dns-server", "nameserver"), std::pair("fallback-dns-server", "fallback")}) {
      if (setList("dns", engineKey, parseDnsServerList(general.value(key)))) {
        m_config.Slot("dns").Set("enable", true);
      }
    }
    extendList("dns", "fake-ip-filter", list("always-real-ip"));

    QStringList bypassRules;
    for (const QString& entry : list("skip-proxy")) bypassRules.append(bypassRule(entry));
    insertRulesFirst(bypassRules);

    setList("tun", "route-exclude-address", list("tun-excluded-routes"));
    if (setList("tun", "route-address", list("tun-included-routes"))) {
      m_config.Slot("tun").Set("auto-route", false);
    }
    setList("tun", "dns-hijack", list("hijack-dns"));
  }

  void applyRewriteSections(const ConfigSections& text) {
    QStringList rules;
    for (const QString& line : text.sectionLines(section::kUrlRewrite)) {
      const UrlRewriteLine rewrite = parseUrlRewriteLine(line);
      if (rewrite.action == u"302" || rewrite.action == u"307") {
        // Hosts can express a redirect only between two single hosts. A pattern for a.example
        // redirected to b.example maps the first name to the second; if either side is wider,
        // exactDomain gives an empty text and setHost does nothing.
        const QString from = exactDomain(rewrite.pattern);
        const QString to = exactDomain(rewrite.replacement, /*target=*/true);
        // A host that maps to itself, as a redirect to https would, is refused by the engine.
        if (from.compare(to, Qt::CaseInsensitive) != 0) setHost(from, to);
      }
      const QString policy = policyOfRewrite(rewrite.action);
      const std::optional<DomainRule> rule = patternToDomainRule(rewrite.pattern);
      if (rule && !policy.isEmpty()) rules.append(rule->type + u',' + rule->value + u',' + policy);
    }
    // Inserted together, so rewrites keep their written order among themselves.
    insertRulesFirst(rules);

    for (const QString& line : text.sectionLines(section::kMapLocal)) {
      const MapLocalLine mapping = parseMapLocalLine(line);
      // Mapped data can be honoured only when it is an address: the host then resolves to it.
      // Other data is passed over.
      if (looksLikeAddress(mapping.data)) setHost(exactDomain(mapping.pattern), mapping.data);
    }
    for (const QString& line : text.sectionLines(section::kHost)) {
      const HostMappingLine host = parseHostLine(line);
      if (host.type == HostMappingType::local || host.name.isEmpty() || host.value.isEmpty()) {
        continue;
      }
      Value& dns = m_config.Slot("dns");
      // A policy for a name has effect only while the engine's DNS is on, hence the switch.
      dns.Set("enable", true);
      dns.Slot("nameserver-policy").Set(host.name.toStdString(), host.value.toStdString());
    }
    applyMitmSection(parseMitmSection(text.sectionLines(section::kMitm)));
  }

  void applyMitmSection(const MitmSection& mitm) {
    // A section that is off leaves the profile's sniffer settings alone; it does not switch the
    // sniffer off.
    if (!mitm.enable) return;
    extendList("sniffer", "force-domain", mitm.hostnames);
    Value& sniffer = m_config.Slot("sniffer");
    sniffer.Set("enable", true);
    sniffer.Set("override-destination", true);
    // Without h2 the ports that the profile sniffs are kept; with it the HTTP and TLS entries are
    // replaced.
    if (!mitm.h2) return;
    Value& sniff = sniffer.Slot("sniff");
    sniff.Set("HTTP",
              ValueMap{{"ports", ValueList{80, "8080-8880"}}, {"override-destination", true}});
    sniff.Set("TLS", ValueMap{{"ports", ValueList{443, 8443}}});
  }

  ValueMap& m_config;
  QStringList m_rules;
  bool m_rulesChanged = false;
};

}  // namespace

void applyRoutingConfig(ValueMap& config, const RoutingTexts& texts,
                        const QStringList& laterNames) {
  QList<ConfigSections> modules;
  for (const QString& module : texts.modules) modules.append(parseConfigSections(module));
  // The overlay holds a reference to the configuration, and its rules are stored there only by
  // finish, so that call must come last.
  Overlay overlay(config);
  overlay.applyFile(parseConfigSections(texts.current), parseConfigSections(texts.included));
  overlay.applyModules(modules);
  overlay.finish(laterNames);
}

}  // namespace kestrune::app
