#include "platform/desktop/windows_text/notification_text.h"

#include <gtest/gtest.h>

namespace kestrune::platform {
namespace {

// A server's name in a notice often holds an emoji, a pair of UTF-16 units: the field of 255 units
// that Windows gives a notification's text may end within it.
TEST(NotificationText, CutsBetweenTwoCharactersWithAnEllipsis) {
  const QString rocket = QString::fromUtf8("\U0001F680");
  const std::pair<QString, QString> cases[] = {
      {"", ""},
      {QString(255, 'a'), QString(255, 'a')},
      {QString(256, 'a'), QString(254, 'a') + u'\u2026'},
      {QString(253, 'a') + rocket + "b", QString(253, 'a') + u'\u2026'},
      {QString(252, 'a') + rocket + "bc", QString(252, 'a') + rocket + u'\u2026'},
      {QString(254, 'a') + rocket, QString(254, 'a') + u'\u2026'},
  };
  for (const auto& [text, field] : cases) {
    const QString shown = NotificationFieldText(text, 255);
    EXPECT_EQ(shown.toStdString(), field.toStdString()) << text.size();
    EXPECT_LE(shown.size(), 255);
  }
}

}  // namespace
}  // namespace kestrune::platform
