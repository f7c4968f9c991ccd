#include "platform/desktop/link_schemes.h"

#include <gmock/gmock.h>

#include <QStandardPaths>

#include "platform/files.h"

namespace kestrune::platform {
namespace {

TEST(LinkSchemes, LeaveTheUsersOtherChoicesAlone) {
  const auto folder = [](QStandardPaths::StandardLocation which) {
    return QStandardPaths::writableLocation(which).toStdString();
  };
  const std::string list = folder(QStandardPaths::GenericConfigLocation) + "/mimeapps.list";
  ASSERT_TRUE(
      WriteFile(list,
                "[Default Applications]\ntext/html=web.desktop\nx-scheme-handler/b=old.desktop\n"
                "[Added Associations]\nx-scheme-handler/a=old.desktop\n"));
  for (int run = 0; run < 2; ++run)
    ASSERT_TRUE(RegisterLinkSchemes({"a", "b"}, "/opt/my $app/100%", "<svg/>"));
  EXPECT_EQ(ReadFile(list).value(),
            "[Default Applications]\nx-scheme-handler/a=kestrune.desktop\ntext/html=web.desktop\n"
            "x-scheme-handler/b=kestrune.desktop\n[Added "
            "Associations]\nx-scheme-handler/a=old.desktop\n");
  EXPECT_THAT(
      ReadFile(folder(QStandardPaths::GenericDataLocation) + "/applications/kestrune.desktop")
          .value(),
      testing::HasSubstr(R"(Exec="/opt/my \\$app/100%%" %u)"));
}

}  // namespace
}  // namespace kestrune::platform
