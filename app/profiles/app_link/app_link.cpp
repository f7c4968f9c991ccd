#include "app/profiles/app_link/app_link.h"

#include <QUrl>
#include <algorithm>

#include "app/profiles/nodes/link_text.h"
#include "app/state/qt_text.h"
#include "base/text.h"

namespace kestrune::app {
namespace {

std::optional<AppLink> withUrl(AppLinkKind kind, const std::string& url) {
  if (url.empty()) return std::nullopt;
  return AppLink{kind, toQString(url)};
}

// The address that stands in a link's path, either as it is or escaped as a whole. The link's
// query is then the address's own, and often holds its token.
std::string urlInPath(std::string_view path, std::string_view query) {
  std::string url = Contains(path, "://") ? std::string(path) : percentDecodeLeniently(path);
  if (!url.empty() && !query.empty())
    url += fmt::format("{}{}", Contains(url, '?') ? '&' : '?', query);
  return url;
}

AppLink routeLink(std::string_view path) {
  const std::string_view target = Cut(TrimLeft(path, "/"), "/").before;
  if (target == "scene") return {.kind = AppLinkKind::route, .scene = true};
  const Mode mode = target == "proxy"    ? Mode::global
                    : target == "direct" ? Mode::direct
                                         : Mode::rule;
  return {.kind = AppLinkKind::route, .mode = mode};
}

AppLink colorLink(const LinkOptions& query) {
  ColorMap colors;
  for (const QString& key : colorKeys()) colors.insert(key, toQString(query[key.toStdString()]));
  return {.kind = AppLinkKind::color, .colors = colorOverridesFrom(colors, false)};
}

}  // namespace

std::optional<AppLink> parseAppLink(const QString& link) {
  const std::string text = link.trimmed().toStdString();
  const CutText afterScheme = Cut(Cut(text, "#").before, ":");
  const CutText afterPath = Cut(afterScheme.after, "?");
  const CutText afterHost = afterPath.before.starts_with("//")
                                ? Cut(afterPath.before.substr(2), "/")
                                : CutText{{}, TrimPrefix(afterPath.before, "/")};
  const std::string scheme = ToLower(afterScheme.before);
  const std::string host = ToLower(afterHost.before);
  const std::string path = ToLower(afterHost.after);
  const LinkOptions query = LinkOptions::fromQuery(afterPath.after);
  const std::string namedUrl = query.firstPresent({"url", "module"});

  if (scheme == "drovak" || scheme == "corvane") {
    return withUrl(AppLinkKind::installConfig, host == "install-config" ? namedUrl : "");
  }
  if (scheme != "kestrune") return std::nullopt;
  if (host == "color" || path == "color") return colorLink(query);

  const bool isConfig = host == "install-config" || (host == "config" && Contains(path, "add"));
  if (isConfig || host == "add") {
    const std::string_view rest =
        host == "config" ? Cut(afterHost.after, "/").after : afterHost.after;
    const std::string pathUrl = urlInPath(rest, afterPath.after);
    const bool inPath = Contains(Cut(pathUrl, "?").before, "://") || namedUrl.empty();
    return withUrl(isConfig ? AppLinkKind::installConfig : AppLinkKind::add,
                   inPath ? pathUrl : namedUrl);
  }
  if (host == "install" || Contains(path, "install")) return withUrl(AppLinkKind::module, namedUrl);
  if (host == "connect" || host == "open") return AppLink{AppLinkKind::connect};
  if (host == "disconnect" || host == "close") return AppLink{AppLinkKind::disconnect};
  if (host == "toggle") return AppLink{AppLinkKind::toggle};
  if (host == "update-subs") return AppLink{AppLinkKind::updateSubs};
  if (host == "connectivity-test") return AppLink{AppLinkKind::connectivityTest};
  if (host == "route") return routeLink(afterHost.after);
  return std::nullopt;
}

QString shownUrl(const QString& url) {
  QString shown;
  for (const char32_t code : url.toUcs4()) {
    const QString character = QString::fromUcs4(&code, 1);
    switch (QChar::category(code)) {
      case QChar::Other_Control:
      case QChar::Other_Format:
      case QChar::Separator_Line:
      case QChar::Separator_Paragraph:
        shown += QString::fromLatin1(QUrl::toPercentEncoding(character));
        break;
      default:
        shown += character;
    }
  }
  return shown;
}

bool isStartedForLink(const QStringList& arguments) {
  return std::ranges::any_of(arguments, [](const QString& argument) {
    return std::ranges::any_of(kAppLinkSchemes, [&](const QString& scheme) {
      return argument.startsWith(scheme + ':', Qt::CaseInsensitive);
    });
  });
}

std::optional<ColorMap> colorSchemeFromLink(const QString& link) {
  const std::optional<AppLink> parsed = parseAppLink(link);
  if (!parsed || parsed->kind != AppLinkKind::color) return std::nullopt;
  return parsed->colors;
}

}  // namespace kestrune::app
