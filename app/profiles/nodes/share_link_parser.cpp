/*
 * Turns a line of text into a server node, and longer texts into lists of nodes. parseShareLink
 * picks the reader by what stands before "://"; parseShareLinks and findImportableLink both build
 * on it. A line that cannot be read gives an empty optional, which the callers skip.
 */
#include "app/profiles/nodes/share_link_parser.h"

#include <QRegularExpression>
#include <algorithm>

#include "app/profiles/nodes/link_forms.h"
#include "app/profiles/nodes/proxy_line.h"
#include "app/state/qt_text.h"
#include "base/text.h"
#include "base/yaml.h"

namespace kestrune::app {
namespace {

bool isScheme(std::string_view text) {
  const auto allowed = [](char c) { return IsLetterOrDigit(c) || Contains("+.-", c); };
  return !text.empty() && IsLetter(text.front()) && std::ranges::all_of(text, allowed);
}

}  // namespace

QString ShareLinkNode::name() const { return toQString(map["name"].ToString()); }

QString ShareLinkNode::yaml() const { return nodeMapToYaml(map); }

QString nodeMapToYaml(const ValueMap& node) {
  return toQString(ToYaml(ValueMap{{"proxies", ValueList{node}}}));
}

std::optional<ShareLinkNode> parseShareLink(const QString& text) {
  QStringView line = QStringView(text).trimmed();
  // Each file that an editor saved with a byte-order mark brings one along into a list made of it.
  if (line.startsWith(QChar::ByteOrderMark)) line = line.sliced(1).trimmed();
  const std::string link = line.toString().toStdString();
  const CutText scheme = Cut(link, "://");
  std::optional<ValueMap> node = scheme.found && isScheme(scheme.before)
                                     ? parseLinkOfScheme(ToLower(scheme.before), link)
                                     : parseProxyLine(link);
  if (!node) return std::nullopt;
  return ShareLinkNode{std::move(*node)};
}

std::vector<ShareLinkNode> parseShareLinks(const QString& text) {
  std::vector<ShareLinkNode> nodes;
  // A '\r' left by Windows line ends falls to the trim in parseShareLink.
  for (const QStringView line : QStringView(text).tokenize(u'\n', Qt::SkipEmptyParts)) {
    if (auto node = parseShareLink(line.toString())) nodes.push_back(std::move(*node));
  }
  return nodes;
}

bool isSubscriptionUrl(const QString& text) {
  const std::string url = text.toStdString();
  if (!StartsWithIgnoreCase(url, "http://") && !StartsWithIgnoreCase(url, "https://")) return false;
  const std::optional<LinkParts> parts = LinkParts::parse(url);
  return parts && !parts->host.empty() && parts->path.size() > 1;
}

std::optional<QString> findImportableLink(const QString& text) {
  const auto importable = [](const QString& candidate) {
    return parseShareLink(candidate) || isSubscriptionUrl(candidate);
  };
  // A name may hold blanks, but what follows a line break or starts another link is no part of it.
  static const QRegularExpression somethingElse(R"([\r\n]|\s[\w+.-]{1,32}://)");
  const QString whole = text.trimmed();
  if (!whole.contains(somethingElse) && importable(whole)) return whole;
  // simplified() turns line breaks into single blanks, so the words of all lines are tried in
  // order and the first importable one wins. Here a name ends at its first blank.
  for (const QString& word : whole.simplified().split(u' ')) {
    if (importable(word)) return word;
  }
  return std::nullopt;
}

}  // namespace kestrune::app
