/*
 * Turns a downloaded subscription body into a profile text and reads its traffic numbers. Decoding
 * tries server lines first, then peels Base64 and starts over on what was inside; servers found
 * are merged into one YAML document with unique names, and other text comes back trimmed. The
 * numbers come from the header or, when that reports nothing, from a STATUS line under the same
 * Base64 layers.
 */
#include "app/profiles/nodes/subscription_content.h"

#include <QRegularExpression>
#include <algorithm>
#include <cmath>

#include "app/models/profile.h"
#include "app/profiles/nodes/link_text.h"
#include "app/profiles/nodes/share_link_parser.h"
#include "app/state/qt_text.h"
#include "base/text.h"
#include "base/yaml.h"

namespace kestrune::app {
namespace {

// Ends the recursion of decodeSubscriptionText and findStatusLine: depth 0 and 1 may unwrap, and
// at depth 2 the text is taken as it stands.
constexpr int kMaxBase64Layers = 2;

// What is under one layer of Base64. A short text is never taken for Base64.
std::optional<QString> unwrapBase64(const QString& text) {
  const std::string encoded = text.toStdString();
  // Blanks are not counted, since line-wrapped Base64 holds them. A word such as "maintenance"
  // uses only Base64 letters, but its 11 characters fall short of 16.
  if (std::ssize(encoded) - std::ranges::count_if(encoded, IsSpace) < 16) return std::nullopt;
  const std::optional<std::string> decoded = decodeBase64Text(encoded);
  return decoded ? std::optional(fileText(*decoded)) : std::nullopt;
}

bool isEngineConfig(const QString& text) {
  if (!text.contains(u"proxies") && !text.contains(u"proxy-providers")) return false;
  const Result<Value> yaml = ParseYaml(text.toStdString());
  return yaml && (yaml->Contains("proxies") || yaml->Contains("proxy-providers"));
}

QString mergeNodeYaml(std::vector<ShareLinkNode> nodes) {
  // The core refuses a whole profile for one server with a taken name or an unknown type.
  QSet<QString> taken{"DIRECT", "REJECT", "REJECT-DROP", "PASS", "COMPATIBLE", "GLOBAL"};
  // Each taken name that was passed over leads on to the copy given then, so that no run of copies
  // is walked twice, as it was for every numbered name of a list that repeats them.
  QHash<QString, QString> passedTo;
  QStringList passed;
  ValueList proxies;
  for (ShareLinkNode& node : nodes) {
    const std::string& type = node.map["type"].AsString();
    if (type == "relay" || type == "openconnect" || type == "lua") continue;
    QString name = node.name();
    // With three servers named A, the first keeps the name, and the second finds A taken and gets
    // a copy label, noted in passedTo. The third jumps from A to that label, finds it taken too,
    // and asks only for the one after; both passed names then lead to the newest label.
    for (passed.clear(); taken.contains(name);) {
      passed << name;
      const auto further = passedTo.constFind(name);
      name = further != passedTo.cend() ? *further : nextCopyLabel(name);
    }
    for (const QString& over : passed) passedTo.insert(over, name);
    taken.insert(name);
    node.map.Set("name", name.toStdString());
    proxies.emplace_back(std::move(node.map));
  }
  ValueMap document;
  document.Set("proxies", std::move(proxies));
  return toQString(ToYaml(std::move(document)));
}

QString decodeSubscriptionText(const QString& text, int depth) {
  const QString trimmed = text.trimmed();
  if (trimmed.isEmpty()) return text;
  if (std::vector<ShareLinkNode> nodes = parseShareLinks(trimmed); !nodes.empty()) {
    // A profile can hold lines that read as servers, so one with its own proxies or providers is
    // kept whole instead of being cut down to those lines.
    return isEngineConfig(trimmed) ? trimmed : mergeNodeYaml(std::move(nodes));
  }
  const std::optional<QString> inner =
      depth < kMaxBase64Layers ? unwrapBase64(trimmed) : std::nullopt;
  return inner ? decodeSubscriptionText(*inner, depth + 1) : trimmed;
}

SubscriptionInfo parseSubscriptionUserInfo(const QString& header) {
  QHash<QString, qint64> numbers;
  for (const QString& part : header.split(u';')) {
    const QStringList pieces = part.trimmed().split(u'=');
    // A part without '=' or without a whole number counts as 0, a repeated key keeps its last
    // number, and a key that is missing reads as 0 below.
    numbers.insert(pieces.first(), pieces.value(1).toLongLong());
  }
  return {numbers.value("upload"), numbers.value("download"), numbers.value("total"),
          numbers.value("expire")};
}

QString findStatusLine(const QString& text, int depth) {
  static const QRegularExpression line(R"((?:^|[\r\n])[ \t]*STATUS=([^\r\n]{0,1024}))",
                                       QRegularExpression::CaseInsensitiveOption);
  if (const auto match = line.match(text); match.hasMatch()) return match.captured(1);
  const std::optional<QString> inner = depth < kMaxBase64Layers ? unwrapBase64(text) : std::nullopt;
  return inner ? findStatusLine(*inner, depth + 1) : QString();
}

SubscriptionInfo parseTrafficStatus(const QString& status) {
  static const QRegularExpression amount(R"((↑|↓|TOT)\s*:\s*([0-9]*\.?[0-9]+)\s*([KMGT]?)B)",
                                         QRegularExpression::CaseInsensitiveOption);
  static const QRegularExpression expiry(R"(expires?\s*:\s*([0-9]{4}-[0-9]{2}-[0-9]{2}|[0-9]+))",
                                         QRegularExpression::CaseInsensitiveOption);
  SubscriptionInfo info;
  for (const QRegularExpressionMatch& match : amount.globalMatch(status)) {
    const QString unit = match.captured(3).toUpper();
    // indexOf finds an empty unit at 0, as it does K, so plain bytes need their own case. For
    // "1.5GB" the index 2 gives power 3, and 1.5 * 2^30 is 1610612736.
    const int power = unit.isEmpty() ? 0 : static_cast<int>(QString("KMGT").indexOf(unit)) + 1;
    // The cap of 2^62 keeps a huge amount within the range of llround.
    const double bytes = std::min(std::ldexp(match.captured(2).toDouble(), 10 * power), 0x1p62);
    const QString marker = match.captured(1);
    (marker == u"↑"   ? info.upload
     : marker == u"↓" ? info.download
                      : info.total) = std::llround(bytes);
  }
  const QString end = expiry.match(status).captured(1);
  const QDate day = end.contains(u'-') ? QDate::fromString(end, Qt::ISODate) : QDate();
  // A date means the start of that day in local time; plain digits are taken as Unix seconds. An
  // impossible date such as 2030-02-31, or no match, ends as 0.
  info.expire = day.isValid() ? day.startOfDay().toSecsSinceEpoch() : end.toLongLong();
  return info;
}

}  // namespace

QString decodeSubscriptionBytes(const QByteArray& body) {
  return decodeSubscriptionText(QString::fromUtf8(body), 0);
}

// An empty list does not count, so a merge that skipped all of its nodes gives a profile without
// servers.
bool hasServers(const QString& profileText) {
  const Result<Value> yaml = ParseYaml(profileText.toStdString());
  return yaml && ((*yaml)["proxies"].size() > 0 || (*yaml)["proxy-providers"].size() > 0);
}

SubscriptionInfo subscriptionInfoFrom(const QByteArray& body, const QString& header) {
  const SubscriptionInfo reported = parseSubscriptionUserInfo(header);
  // One non-zero number in the header is enough to ignore the body; the two sources are never
  // mixed.
  if (reported != SubscriptionInfo()) return reported;
  return parseTrafficStatus(findStatusLine(QString::fromUtf8(body), 0));
}

}  // namespace kestrune::app
