/*
 * Drops servers from a configuration by keyword and by number, and forces options onto those that
 * it has. Filtering first settles the full set of names to remove, then erases them from the
 * server list and from the groups alike, so that no group list goes on naming a removed server.
 * The overrides are a separate pass that needs nothing from the filter.
 */
#include "app/config_compile/proxy_filter.h"

#include <QRandomGenerator>
#include <QRegularExpression>
#include <algorithm>

#include "app/config_compile/config_map.h"
#include "app/state/qt_text.h"
#include "base/regex.h"

namespace kestrune::app {
namespace {

// Splits a text into plain words and expressions, and matches a name that satisfies at least one
// of them, whatever the case. The text "hk /^us/" matches "HK 01" and "US 2", but not "Plus". With
// no keywords nothing matches.
class Keywords {
 public:
  explicit Keywords(const QString& text) {
    // The split comes before the slashes are looked at, so an expression cannot hold a blank,
    // comma or semicolon: "/a{1,2}/" becomes the plain words "/a{1" and "2}/".
    static const QRegularExpression separators("[\\s,，、;；]+",
                                               QRegularExpression::UseUnicodePropertiesOption);
    for (const QString& word : text.split(separators, Qt::SkipEmptyParts)) {
      // At least three characters, so "//" stays a plain word and not an empty expression that
      // would match every name.
      if (word.size() >= 3 && word.startsWith(u'/') && word.endsWith(u'/')) {
        const std::string pattern = word.sliced(1, word.size() - 2).toStdString();
        if (auto expression = BacktrackingRegex::Compile(pattern, {.ignore_case = true})) {
          m_expressions.push_back(std::move(*expression));
          continue;
        }
      }
      // An expression that does not compile also lands here, and is looked for literally, slashes
      // included.
      m_words.append(word);
    }
  }

  bool isEmpty() const { return m_words.isEmpty() && m_expressions.empty(); }

  bool match(const std::string& name) const {
    const QString text = toQString(name);
    const auto holds = [&](const QString& word) {
      return text.contains(word, Qt::CaseInsensitive);
    };
    const auto finds = [&](const BacktrackingRegex& expression) { return expression.Search(name); };
    return std::ranges::any_of(m_words, holds) || std::ranges::any_of(m_expressions, finds);
  }

 private:
  QStringList m_words;
  std::vector<BacktrackingRegex> m_expressions;
};

TextSet namesToRemove(const Texts& names, const Profile& profile) {
  const Keywords include(profile.includeKeyword), exclude(profile.excludeKeyword);
  TextSet removed;
  Texts kept;
  for (const std::string& name : names) {
    // Skipped before counting, so these two do not use up places within `maximum`.
    if (name == kFrontProxyName || name == kTailnetProxyName) continue;
    // Exclusion wins over inclusion. An empty include list must be tested for, since it matches
    // nothing and would remove every server.
    if (exclude.match(name) || (!include.isEmpty() && !include.match(name))) {
      removed.insert(name);
    } else {
      kept.push_back(name);
    }
  }
  // With a maximum of 2 and five names kept, the last three after the shuffle are removed. Zero or
  // less means no limit. Only this list of names is shuffled; the servers left keep their order in
  // the configuration.
  if (profile.maximum > 0 && std::ssize(kept) > profile.maximum) {
    std::shuffle(kept.begin(), kept.end(), *QRandomGenerator::global());
    removed.insert(kept.begin() + profile.maximum, kept.end());
  }
  return removed;
}

}  // namespace

void filterProxies(ValueMap& config, const Profile& profile) {
  const TextSet removed = namesToRemove(entryNames(config["proxies"]), profile);
  if (removed.empty()) return;
  const auto isRemoved = [&removed](const Value& name) {
    return !name.IsNull() && removed.contains(name.ToString());
  };
  std::erase_if(config.Slot("proxies").MutableList(),
                [&](const Value& proxy) { return isRemoved(proxy["name"]); });
  for (Value& group : itemsOf(config, "proxy-groups")) {
    if (!group["proxies"].IsList()) continue;
    const bool hasOtherSource = !group["use"].IsNull() || group["include-all"].AsBool();
    ValueList& members = group.Slot("proxies").MutableList();
    std::erase_if(members, isRemoved);
    // A group that has lost its last server and draws on no other source gets DIRECT, so that it
    // is not left empty.
    if (members.empty() && !hasOtherSource) members.emplace_back("DIRECT");
  }
}

void applyProxyOverrides(ValueMap& config, const Profile& profile) {
  for (const auto& [key, choice] :
       {std::pair("udp", profile.udpRelay), std::pair("skip-cert-verify", profile.allowInsecure),
        std::pair("tfo", profile.tcpFastOpen)}) {
    // The default leaves each server's own value, or its absence, as it is.
    if (choice == TriState::defaultValue) continue;
    for (Value& proxy : itemsOf(config, "proxies")) {
      if (proxy.IsMap()) proxy.Set(key, choice == TriState::enabled);
    }
  }
}

}  // namespace kestrune::app
