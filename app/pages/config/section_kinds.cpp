/*
 * Describes, for each section of a configuration that is edited line by line, how a line is
 * listed, turned into a form and written back. A SectionKind carries the form's rows and
 * functions: one sums a line up for the list, one splits it into LineValues by row key, one
 * formats the values into a line, and some kinds add a check that returns an error text, or an
 * empty string when all is well. Row keys are plain strings shared by the rows and these
 * functions, so a key renamed in one place must be renamed in all.
 */
#include "app/pages/config/section_kinds.h"

#include "app/config_compile/config_lines.h"
#include "app/config_compile/rule_tester.h"
#include "app/config_compile/script_line.h"
#include "app/l10n/app_strings.h"

namespace kestrune::app {
namespace {

using S = AppStrings;
using enum FormRow::Kind;

// A switch is stored as text, and off is the empty string. isOn takes any other text as on, so
// even "false" would count as on; write switches through this function.
QString flag(bool on) { return on ? "true" : ""; }
bool isOn(const LineValues& values, const char* key) { return !values[key].isEmpty(); }

// Wraps a fixed text as a footer function, for groups whose footer doesn't depend on the values
// entered.
auto always(const QString& text) {
  return [text](const LineValues&) { return text; };
}

FormRow patternRow() { return {field, "pattern", S::url(), S::urlRewriteUrlHint(), true}; }

FormRow choiceRow(const QString& key, const QString& label, const QStringList& choices) {
  return {.kind = choice, .key = key, .label = label, .choices = choices};
}

// Blanks separate the parts of these lines.
QString blanksInPattern(const LineValues& values) {
  // "a b" would be read back as the pattern "a", with "b" taken for the next part. An empty result
  // means the pattern is accepted.
  return values["pattern"].contains(u' ') ? S::invalidValueTip(S::url()) : QString();
}

// Leaves the options empty, which is enough for checking a payload. A caller that writes the line
// has to fill them in, as the rule formatter below does.
RuleLine ruleOf(const LineValues& values) {
  return {values["type"], values["payload"], values["policy"], {}};
}

// Decides both whether the switch is shown and whether its option is written, so the two can't
// disagree. Of the types offered, the "IP-" prefix covers IP-CIDR, IP-CIDR6 and IP-ASN.
bool takesNoResolve(const LineValues& values) {
  const QString type = values["type"];
  return type.startsWith(u"IP-") || type == u"GEOIP" || type == u"RULE-SET";
}

SectionKind ruleKind() {
  // The types offered go beyond those that are compiled. Choosing one that isCompiledRuleType
  // refuses is allowed, and the group's footer then says that it isn't applied.
  const QStringList types{
      "DOMAIN-SUFFIX", "DOMAIN-KEYWORD", "DOMAIN-WILDCARD", "DOMAIN",   "USER-AGENT", "URL-REGEX",
      "IP-CIDR",       "IP-CIDR6",       "IP-ASN",          "RULE-SET", "DOMAIN-SET", "SCRIPT",
      "DST-PORT",      "GEOIP",          "FINAL",           "AND",      "NOT",        "OR"};
  // Hides the value row for a final rule, which matches whatever is left and so has nothing to
  // compare with.
  const auto hasPayload = [](const LineValues& values) { return !ruleOf(values).isFinal(); };
  return {"rule",
          section::kRule,
          S::sectionRules(),
          S::addRule(),
          S::editRule(),
          Icon::signpost,
          S::rulesReplaceTip(),
          "DOMAIN-SUFFIX,,PROXY",
          {{{choiceRow("type", S::type(), types),
             {field, "payload", S::value(), S::requiredTip(), true, {}, hasPayload},
             {policy, "policy", S::strategy(), {}, true}},
            [](const LineValues& values) {
              return isCompiledRuleType(values["type"]) ? QString() : S::notAppliedTip();
            }},
           {{{.kind = toggle,
              .key = "no_resolve",
              .label = S::ruleNoResolve(),
              .shown = takesNoResolve}}}},
          [](const QString& line) {
            const RuleLine rule = parseRuleLine(line);
            // A rule with no payload shows its type as the title instead: "FINAL,DIRECT" is listed
            // as FINAL with DIRECT as its policy and no subtitle. The last value marks a line that
            // can't be converted.
            return LineSummary{rule.payload.isEmpty() ? rule.type : rule.payload,
                               rule.payload.isEmpty() ? QString() : rule.type, rule.policy,
                               !convertRuleLine(line)};
          },
          [](const QString& line) {
            const RuleLine rule = parseRuleLine(line);
            // The option is matched in any letter case, so "NO-RESOLVE" turns the switch on too.
            // Other options have no row; they are carried over from the old line on saving.
            return LineValues{
                {"type", rule.type},
                {"payload", rule.payload},
                {"policy", rule.policy},
                {"no_resolve", flag(rule.options.contains(u"no-resolve", Qt::CaseInsensitive))}};
          },
          [](const LineValues& values, const QString& before) {
            RuleLine rule = ruleOf(values);
            // Options the form doesn't show come from the line being edited, so a save doesn't
            // lose them.
            rule.options = parseRuleLine(before).options;
            // The option is taken out in any spelling and then added back at most once. If the old
            // options are "no-resolve" and "x", switching it off leaves "x", and keeping it on
            // gives "x", "no-resolve". Changing the type to DOMAIN drops it as well, though the
            // hidden switch may still be on.
            rule.options.removeIf(
                [](const QString& option) { return option.toLower() == u"no-resolve"; });
            if (takesNoResolve(values) && isOn(values, "no_resolve")) rule.options << "no-resolve";
            return formatRuleLine(rule);
          },
          [](const LineValues& values) {
            // A comma would split the policy into two fields when the line is read again. This is
            // checked first, so its message wins over that of a bad payload.
            if (values["policy"].contains(u',')) return S::invalidPolicy(values["policy"]);
            return isValidRulePayload(ruleOf(values)) ? QString()
                                                      : S::invalidValueTip(values["type"]);
          }};
}

// One switch tells the two uses of a mapping apart: on, the value is a DNS server for the domain,
// and off, it is the local answer. The footer follows the switch as it changes.
SectionKind hostKind() {
  return {
      "host",
      section::kHost,
      S::sectionHosts(),
      S::addMapping(),
      S::editMapping(),
      Icon::globe,
      {},
      {},
      {{{{field, "name", {}, "example.com", true}}, {}, S::domain()},
       {{{field, "value", {}, S::hostRequiredHint(), true}, {toggle, "server", S::hostDnsServer()}},
        [](const LineValues& values) {
          return isOn(values, "server") ? S::hostDnsServerFooter() : S::hostLocalValueFooter();
        },
        S::hostLocalValue()}},
      [](const QString& line) {
        const HostMappingLine host = parseHostLine(line);
        return LineSummary{host.name, host.value,
                           host.type == HostMappingType::dnsServer ? S::hostDnsServer() : ""};
      },
      [](const QString& line) {
        const HostMappingLine host = parseHostLine(line);
        return LineValues{{"name", host.name},
                          {"value", host.value},
                          {"server", flag(host.type == HostMappingType::dnsServer)}};
      },
      [](const LineValues& values, const QString&) {
        // The type is made from the switch alone, so a saved line is either a dnsServer or a local
        // mapping. The old line isn't consulted, and what the form doesn't hold isn't kept.
        return formatHostLine(
            {values["name"], values["value"],
             isOn(values, "server") ? HostMappingType::dnsServer : HostMappingType::local});
      },
      [](const LineValues& values) {
        // The name may hold neither an equals sign nor a blank. Only the name is looked at here;
        // the value is passed on unchecked.
        const bool broken = values["name"].contains(u'=') || values["name"].contains(u' ');
        return broken ? S::invalidValueTip(S::domain()) : QString();
      }};
}

// These actions send the request on to another address, so they need a target. The test is used to
// show the row and again on writing, and it compares exactly, so "header" in small letters doesn't
// pass.
bool takesReplacement(const LineValues& values) {
  return QStringList{"302", "307", "HEADER"}.contains(values["action"]);
}

SectionKind urlRewriteKind() {
  const QStringList actions{"302", "307", "HEADER", "REJECT", "DIRECT", "PROXY", "TAILSCALE"};
  return {"url_rewrite",
          section::kUrlRewrite,
          S::sectionUrlRewrite(),
          S::addUrlRewrite(),
          S::sectionUrlRewrite(),
          Icon::detour,
          S::byHostOnlyTip(),
          {},
          {{{patternRow(),
             {field, "replacement", "TO", S::requiredReplaceHint(), true, {}, takesReplacement}}},
           {{choiceRow("action", S::type(), actions)}, always(S::byHostOnlyTip())}},
          [](const QString& line) {
            const UrlRewriteLine rewrite = parseUrlRewriteLine(line);
            // A lone "-" stands for no replacement and is hidden in the list. The form's values
            // below get it as it was parsed.
            return LineSummary{rewrite.pattern,
                               rewrite.replacement == u"-" ? "" : rewrite.replacement,
                               rewrite.action};
          },
          [](const QString& line) {
            const UrlRewriteLine rewrite = parseUrlRewriteLine(line);
            return LineValues{{"pattern", rewrite.pattern},
                              {"replacement", rewrite.replacement},
                              {"action", rewrite.action}};
          },
          [](const LineValues& values, const QString&) {
            // Text typed for one action stays in the values after the row is hidden. With 302 and
            // an address entered, then REJECT chosen, the address is dropped here instead of
            // ending up in the line.
            return formatUrlRewriteLine({values["pattern"],
                                         takesReplacement(values) ? values["replacement"] : "",
                                         values["action"]});
          },
          blanksInPattern};
}

SectionKind headerRewriteKind() {
  return {"header_rewrite",
          section::kHeaderRewrite,
          S::sectionHeaderRewrite(),
          S::addHeaderRewrite(),
          S::sectionHeaderRewrite(),
          Icon::layers,
          S::notAppliedTip(),
          {},
          {{{choiceRow("type", S::type(), rewriteTypes()), patternRow()}},
           {{choiceRow("action", S::headerRewriteBehavior(), headerRewriteActions()),
             {field, "name", S::headerField(), S::requiredTip(), true},
             {field, "value", S::value(), S::optionalTip()}},
            always(S::notAppliedTip())}},
          [](const QString& line) {
            const HeaderRewriteLine rewrite = parseHeaderRewriteLine(line);
            // Trimming removes the joining blank when one side is empty: the name "X-Test" with no
            // value is listed as "X-Test".
            return LineSummary{rewrite.pattern, (rewrite.name + u' ' + rewrite.value).trimmed(),
                               rewrite.action};
          },
          [](const QString& line) {
            const HeaderRewriteLine rewrite = parseHeaderRewriteLine(line);
            return LineValues{{"type", rewrite.type},
                              {"pattern", rewrite.pattern},
                              {"action", rewrite.action},
                              {"name", rewrite.name},
                              {"value", rewrite.value}};
          },
          [](const LineValues& values, const QString&) {
            // Given in the order of HeaderRewriteLine's fields, type and pattern before action,
            // name and value. The values are all texts, so a swapped pair would compile and write
            // a wrong line.
            return formatHeaderRewriteLine({values["type"], values["pattern"], values["action"],
                                            values["name"], values["value"]});
          }};
}

// Only the type and pattern are taken apart. What follows them is edited as one block of text, so
// its own blanks are no concern of the check, which looks at the pattern alone.
SectionKind bodyRewriteKind() {
  return {"body_rewrite",
          section::kBodyRewrite,
          S::sectionBodyRewrite(),
          S::addBodyRewrite(),
          S::sectionBodyRewrite(),
          Icon::braces,
          S::notAppliedTip(),
          {},
          {{{choiceRow("type", S::type(), rewriteTypes()), patternRow()}},
           {{{area, "rest", {}, S::optionalTip()}}, always(S::notAppliedTip()), S::expression()}},
          [](const QString& line) {
            const BodyRewriteLine rewrite = parseBodyRewriteLine(line);
            return LineSummary{rewrite.pattern, rewrite.rest, rewrite.type};
          },
          [](const QString& line) {
            const BodyRewriteLine rewrite = parseBodyRewriteLine(line);
            return LineValues{
                {"type", rewrite.type}, {"pattern", rewrite.pattern}, {"rest", rewrite.rest}};
          },
          [](const LineValues& values, const QString&) {
            return formatBodyRewriteLine({values["type"], values["pattern"], values["rest"]});
          },
          blanksInPattern};
}

// The form's "type" is the line's dataType, the kind of data that is returned, not a request or
// response type as in the rewrite sections. The header has a row in the form but is left out of
// the list's summary.
SectionKind mapLocalKind() {
  return {"map_local",
          section::kMapLocal,
          S::sectionLocalMapping(),
          S::addLocalMapping(),
          S::sectionLocalMapping(),
          Icon::map,
          S::mapLocalTip(),
          {},
          {{{choiceRow("type", S::type(), mapLocalDataTypes()), patternRow()}},
           {{{area, "data", {}, S::optionalTip()}}, always(S::mapLocalTip()), S::mapLocalData()},
           {{{field, "header", {}, S::optionalTip()}}, {}, S::headerField()}},
          [](const QString& line) {
            const MapLocalLine mapping = parseMapLocalLine(line);
            return LineSummary{mapping.pattern, mapping.data, mapping.dataType};
          },
          [](const QString& line) {
            const MapLocalLine mapping = parseMapLocalLine(line);
            return LineValues{{"type", mapping.dataType},
                              {"pattern", mapping.pattern},
                              {"data", mapping.data},
                              {"header", mapping.header}};
          },
          [](const LineValues& values, const QString&) {
            return formatMapLocalLine(
                {values["type"], values["pattern"], values["data"], values["header"]});
          }};
}

// Pairs a row's key with the field it fills, so that reading and writing a script line go through
// the same tables. A new text row needs an entry here: without one its value is neither loaded
// into the form nor written back.
constexpr std::pair<const char*, QString ScriptLine::*> kScriptTexts[] = {
    {"name", &ScriptLine::name},       {"type", &ScriptLine::type},
    {"engine", &ScriptLine::engine},   {"path", &ScriptLine::scriptPath},
    {"pattern", &ScriptLine::pattern}, {"argument", &ScriptLine::argument}};
// Kept apart from the texts because these go through a conversion both ways. The keys must be
// those of the number rows in scriptKind.
constexpr std::pair<const char*, int ScriptLine::*> kScriptNumbers[] = {
    {"max_size", &ScriptLine::maxSize},
    {"timeout", &ScriptLine::timeout},
    {"interval", &ScriptLine::scriptUpdateInterval}};
constexpr std::pair<const char*, bool ScriptLine::*> kScriptFlags[] = {
    {"requires_body", &ScriptLine::requiresBody},
    {"binary", &ScriptLine::binaryBodyMode},
    {"debug", &ScriptLine::debug},
    {"enable", &ScriptLine::enable}};

// The numbers given to the number rows are hints for an empty field. They aren't what is written
// when the field is left empty; that comes from ScriptLine's own defaults.
SectionKind scriptKind() {
  return {
      "script",
      section::kScript,
      S::script(),
      S::addScript(),
      S::script(),
      Icon::code,
      S::notAppliedTip(),
      {},
      {{{{field, "name", S::name(), S::optionalTip()},
         choiceRow("type", S::type(), scriptTypes()),
         choiceRow("engine", S::scriptEngine(), {"jsc", "webview"}),
         {toggle, "enable", S::scriptEnable()}},
        always(S::notAppliedTip())},
       {{{field, "path", S::scriptPath(), S::requiredTip(), true}}, always(S::scriptPathDesc())},
       {{{field, "pattern", S::scriptPattern(), S::optionalTip()},
         {field, "argument", S::scriptArgument(), S::optionalTip()}},
        always(S::scriptPatternDesc())},
       {{{toggle, "requires_body", S::scriptRequiresBody()},
         {toggle, "binary", S::scriptBinaryMode()},
         {number, "max_size", S::scriptMaxSize(), "131072"}},
        always(S::scriptMaxSizeDesc())},
       {{{number, "timeout", S::timeout(), "10"},
         {number, "interval", S::scriptUpdateInterval(), "0"},
         {toggle, "debug", S::scriptDebug()}},
        always(S::intervalUnitSeconds())}},
      [](const QString& line) {
        const ScriptLine script = parseScriptLine(line);
        // A script without a name is listed by its type. The last value marks a line that is
        // switched off, where the rules use it for one that can't be converted.
        return LineSummary{script.name.isEmpty() ? script.type : script.name, script.scriptPath,
                           script.type, !script.enable};
      },
      [](const QString& line) {
        const ScriptLine script = parseScriptLine(line);
        LineValues values;
        for (const auto& [key, text] : kScriptTexts) values[key] = script.*text;
        // Numbers that the line doesn't give appear in the form as whatever the parser left in the
        // fields, so those rows are filled in rather than blank.
        for (const auto& [key, n] : kScriptNumbers) values[key] = QString::number(script.*n);
        for (const auto& [key, on] : kScriptFlags) values[key] = flag(script.*on);
        return values;
      },
      [](const LineValues& values, const QString& before) {
        ScriptLine script;
        // Options that have no row are taken from the old line. The other fields start from a
        // fresh ScriptLine and are filled from the form, so a field missing from the tables above
        // would fall back to its default on each save.
        script.extraOptions = parseScriptLine(before).extraOptions;
        for (const auto& [key, text] : kScriptTexts) script.*text = values[key];
        // The fallback is the default of the fresh ScriptLine, not the number in the old line:
        // clearing a timeout doesn't bring back the one that was there before.
        for (const auto& [key, n] : kScriptNumbers)
          script.*n = parseIntOption(values[key], script.*n);
        for (const auto& [key, on] : kScriptFlags) script.*on = isOn(values, key);
        return formatScriptLine(script);
      },
      [](const LineValues& values) {
        // An empty name passes, since the field is optional, and the list then shows the type.
        return values["name"].contains(u'=') ? S::invalidValueTip(S::name()) : QString();
      }};
}

}  // namespace

// Built anew on each call, with the labels taken from AppStrings at that moment. A new section
// needs its function added to this list, or it won't be among the kinds returned.
std::vector<SectionKind> sectionKinds() {
  return {ruleKind(),        hostKind(),     urlRewriteKind(), headerRewriteKind(),
          bodyRewriteKind(), mapLocalKind(), scriptKind()};
}

}  // namespace kestrune::app
