/*
 * Checks how a text is cut into paragraphs and which URL an address leads to.
 */
#include "app/ui_kit/linkified_text.h"

#include <gtest/gtest.h>

namespace kestrune::app {
namespace {

TEST(LinkifiedText, SplitsAtBlankLines) {
  EXPECT_TRUE(splitParagraphs(" \n\t\n").isEmpty());
  EXPECT_EQ(splitParagraphs("  a \r\n  b\r\n \r\n\rc").join('|').toStdString(), "  a b|c");
}

TEST(LinkifiedText, LeadsOnlyToTheWebOrToMail) {
  // The last two begin with "http" but have no scheme: one must be read as a host, the other as a
  // mail address.
  const std::pair<const char*, const char*> cases[] = {
      {"http://me@example.com/a", "http://me@example.com/a"},
      {"httpd.example.org", "https://httpd.example.org"},
      {"http@example.com", "mailto:http@example.com"},
  };
  for (const auto& [link, target] : cases)
    EXPECT_EQ(linkTarget(link).toString().toStdString(), target);
}

}  // namespace
}  // namespace kestrune::app
