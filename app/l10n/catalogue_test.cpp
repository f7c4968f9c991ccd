#include <gmock/gmock.h>

#include <QProcess>

#include "app/l10n/app_strings.h"
#include "app/l10n/languages.h"
#include "tests/support/mains/sandbox.h"

namespace kestrune::app {
namespace {

TEST(Catalogue, PutsArgumentsInVerbatim) {
  loadAppLocalizations("en");
  EXPECT_EQ(AppStrings::menuBarServer("%1 {server} \\1"), "Server: %1 {server} \\1");
  EXPECT_EQ(AppStrings::urlTip(""), " must be a url");
  EXPECT_EQ(AppStrings::delayMs(1), "1ms");
  EXPECT_EQ(AppStrings::daysAgo(1), "1 day ago");
  EXPECT_EQ(AppStrings::daysAgo(21), "21 days ago");
  EXPECT_EQ(AppStrings::tlsOpenSslDesc().size(), 32);
}

TEST(Catalogue, LooksUpKeysExactly) {
  loadAppLocalizations("en");
  EXPECT_EQ(AppStrings::lookup("zh_TW"), "中文繁體");
  EXPECT_EQ(AppStrings::lookup("about"), "About");
  for (const char* other : {"About", "", "zz", "daysAgo"})
    EXPECT_EQ(AppStrings::lookup(other), other);
}

TEST(Catalogue, ResolvesWantedLocales) {
  const std::pair<QStringList, QString> cases[] = {
      {{"en_US"}, "en"},    {{"fr"}, "en"},       {{"fr-FR", "ru-RU"}, "ru"},
      {{"zh-tw"}, "zh_TW"}, {{"zh_HK"}, "zh_TW"}, {{"zh-Hans-HK"}, "zh_CN"},
      {{"zh"}, "zh_CN"},    {{"ja_a_b_c"}, "en"}};
  for (const auto& [wanted, table] : cases) {
    EXPECT_EQ(resolveLocale(wanted), table) << wanted.join(' ').toStdString();
  }
}

TEST(Catalogue, TellsLivingListenersOfARealChange) {
  loadAppLocalizations("en");
  int calls = 0;
  {
    QObject context;
    onLanguageChanged(&context, [&] { ++calls; });
    loadAppLocalizations("en_GB");
    loadAppLocalizations("ko");
    EXPECT_EQ(currentLocaleName(), "ko");
    EXPECT_EQ(AppStrings::appTitle(), "Kestrune");
  }
  loadAppLocalizations("en");
  EXPECT_EQ(calls, 1);
}

TEST(Catalogue, ChoosesRussianPlurals) {
  loadAppLocalizations("ru");
  const std::pair<QList<int>, QString> cases[] = {
      {{1, 21, 101}, "день"}, {{2, 4, 23}, "дня"}, {{0, 5, 11, 14, 112}, "дней"}};
  for (const auto& [counts, word] : cases) {
    for (int count : counts) {
      EXPECT_EQ(AppStrings::daysAgo(count), QString("%1 %2 назад").arg(count).arg(word));
    }
  }
}

TEST(Catalogue, BuildRefusesFaultyTables) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"nothing": "x"})", "unknown key"},
      {R"({"save": "a", "save": "b"})", "repeated"},
      {R"({"save": ""})", "empty"},
      {R"({"delayMs": "ms"})", "takes delay"},
      {R"({"daysAgo": {"one": "x"}})", "needs the form"}};
  for (const auto& [table, complaint] : cases) {
    const test::TempDir folder;
    QProcess compiler;
    compiler.start(
        "python3",
        {QString::fromStdString(test::SourcePath("app/l10n/compile_messages.py").string()),
         QString::fromStdString(folder.path().string()),
         QString::fromStdString(test::SourcePath("app/l10n/messages/en.json").string()),
         QString::fromStdString(folder.Write("xx.json", table).string())});
    ASSERT_TRUE(compiler.waitForFinished(60'000));
    EXPECT_EQ(compiler.exitCode(), 1);
    EXPECT_THAT(compiler.readAllStandardError().toStdString(), testing::HasSubstr(complaint));
  }
}

}  // namespace
}  // namespace kestrune::app
