/*
 * Reads the three written forms of a script line into one structure and writes it back in the
 * named form. Each form is first reduced to an ordered list of options, with type and pattern put
 * in front when they stand outside the options, and one function then turns that list into fields.
 * Keys without a field are kept aside in order, so that reading and writing a line does not lose
 * them. A line that fits no form becomes a script with that line as its name and default settings.
 */
#include "app/config_compile/script_line.h"

#include <QRegularExpression>

#include "app/config_compile/config_sections.h"

namespace kestrune::app {
namespace {

// Adds the options of a text. A part that does not look like "key=" continues the value before
// it, so that values may hold commas.
void splitScriptOptions(const QString& text, ScriptOptions& options) {
  // Finds each key's place in the list, including the entries the caller put there, so a repeated
  // key overwrites the value and keeps its first position.
  QHash<QString, qsizetype> positions;
  for (qsizetype i = 0; i < options.size(); ++i) positions.insert(options.at(i).first, i);
  // No option is open yet, so text before the first key is dropped.
  qsizetype current = -1;
  for (const QString& part : text.split(u',')) {
    const auto entry = splitKeyValue(part);
    // A key with a blank in it is taken as running text. In "argument=a,b c,debug=true" the part
    // "b c" has no key and continues the argument, giving "a,b c", while debug starts a new
    // option.
    if (entry && !entry->key.isEmpty() && !entry->key.contains(u' ')) {
      const QString key = entry->key.toLower();
      current = positions.value(key, options.size());
      if (current == options.size()) options.append({key, {}});
      positions.insert(key, current);
      options[current].second = entry->value;
    } else if (current >= 0) {
      options[current].second += u',' + part.trimmed();
    }
  }
}

ScriptLine scriptLineFromOptions(const QString& name, const ScriptOptions& options) {
  ScriptLine script;
  script.name = name;
  // Makes binary-body-mode win over binary-mode in either order: once it has been read the other
  // is ignored, and when it comes later it overwrites.
  bool hasBinaryBodyMode = false;
  for (const auto& [key, value] : options) {
    if (key == u"type") {
      if (!value.isEmpty()) script.type = value;
    } else if (key == u"engine") {
      if (!value.isEmpty()) script.engine = value;
    } else if (key == u"script-path") {
      script.scriptPath = value;
    } else if (key == u"pattern") {
      script.pattern = value;
    } else if (key == u"max-size") {
      script.maxSize = parseIntOption(value, script.maxSize);
    } else if (key == u"requires-body") {
      script.requiresBody = parseBoolOption(value, false);
    } else if (key == u"binary-body-mode") {
      script.binaryBodyMode = parseBoolOption(value, false);
      hasBinaryBodyMode = true;
    } else if (key == u"binary-mode") {
      if (!hasBinaryBodyMode) script.binaryBodyMode = parseBoolOption(value, false);
    } else if (key == u"timeout") {
      script.timeout = parseIntOption(value, script.timeout);
    } else if (key == u"script-update-interval") {
      script.scriptUpdateInterval = parseIntOption(value, 0);
    } else if (key == u"argument") {
      script.argument = value;
    } else if (key == u"debug") {
      script.debug = parseBoolOption(value, false);
    } else if (key == u"enable") {
      script.enable = parseBoolOption(value, true);
    } else if (!value.isEmpty()) {
      // Unknown options are kept for formatScriptLine to write back, except those without a value.
      script.extraOptions.append({key, value});
    }
  }
  return script;
}

ScriptLine parseTypedScript(const QString& type, const QString& text) {
  // A blank followed by a key and "=" ends the pattern. In "^/a?x=1 script-path=s.js" the first
  // "=" has no blank before its key, so the pattern is "^/a?x=1".
  static const QRegularExpression firstOption(R"(\s[A-Za-z0-9-]+=)");
  const qsizetype at = text.indexOf(firstOption);
  // The written form of a script without a name is "cron = type=cron,...": options from the start.
  const bool onlyOptions = text.startsWith(u"type=");
  // When no option is found, indexOf gives -1 and left(-1) returns the whole text, which makes all
  // of it the pattern. Options read afterwards may replace both entries.
  ScriptOptions options{{"type", type}, {"pattern", onlyOptions ? "" : text.left(at).trimmed()}};
  if (onlyOptions || at >= 0) splitScriptOptions(onlyOptions ? text : text.sliced(at + 1), options);
  return scriptLineFromOptions({}, options);
}

}  // namespace

QStringList scriptTypes() { return {"http-request", "http-response", "cron", "generic", "rules"}; }

ScriptLine parseScriptLine(const QString& line) {
  if (const auto entry = splitKeyValue(line)) {
    if (scriptTypes().contains(entry->key.toLower())) {
      return parseTypedScript(entry->key.toLower(), entry->value);
    }
    // In the space form the text before the first "=" is no name: it holds type and pattern, and
    // ends with the key of the first option, which the "=" follows with no blank, as it need not
    // follow a name that begins with the word of a type.
    const bool spaceForm = scriptTypes().contains(splitWords(entry->key).value(0).toLower()) &&
                           !line.at(line.indexOf(u'=') - 1).isSpace() &&
                           !entry->value.startsWith(u"type=");
    // A named line must show one of these options. Otherwise the "=" may belong to something else,
    // and the line goes on to the space form.
    if (!spaceForm && (entry->value.contains(u"type=") || entry->value.contains(u"script-path="))) {
      ScriptOptions options;
      splitScriptOptions(entry->value, options);
      return scriptLineFromOptions(entry->key, options);
    }
  }
  const QStringList words = splitWords(line);
  if (const QString type = words.value(0).toLower(); scriptTypes().contains(type)) {
    // Words are joined by single blanks, so longer runs of blanks within a pattern are not kept.
    return parseTypedScript(type, words.sliced(1).join(u' '));
  }
  return scriptLineFromOptions(line.trimmed(), {});
}

QString formatScriptLine(const ScriptLine& script) {
  QStringList options;
  // A value that is blank is replaced by the given default, or the option is left out when there
  // is none.
  const auto add = [&options](const QString& key, const QString& value, const QString& blank = {}) {
    const QString text = value.trimmed().isEmpty() ? blank : value.trimmed();
    if (!text.isEmpty()) options.append(key + u'=' + text);
  };
  const auto flag = [](bool on) { return on ? "true" : "false"; };
  add("type", script.type, "http-response");
  // Type is added first and has a default, so the first option exists and begins with "type=", the
  // five characters cut off here.
  const QString type = options.first().sliced(5);
  add("engine", script.engine, "jsc");
  add("script-path", script.scriptPath);
  add("pattern", script.pattern);
  add("max-size", QString::number(script.maxSize));
  add("requires-body", flag(script.requiresBody));
  add("binary-body-mode", flag(script.binaryBodyMode));
  add("timeout", QString::number(script.timeout));
  add("script-update-interval", QString::number(script.scriptUpdateInterval));
  add("argument", script.argument);
  add("debug", flag(script.debug));
  add("enable", flag(script.enable));
  for (const auto& [key, value] : script.extraOptions) add(key, value);
  const QString name = script.name.trimmed();
  // A script without a name is written under its type, as in "cron = type=cron,...", which
  // parseScriptLine recognizes and reads back with an empty name.
  return (name.isEmpty() ? type : name) + " = " + options.join(u',');
}

}  // namespace kestrune::app
