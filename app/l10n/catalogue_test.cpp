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
  struct Words {
    QString (*message)(qint64);
    QString one, few, many;
  };
  const Words words[] = {{&AppStrings::minutesAgo, "минута", "минуты", "минут"},
                         {&AppStrings::hoursAgo, "час", "часа", "часов"},
                         {&AppStrings::monthsAgo, "месяц", "месяца", "месяцев"},
                         {&AppStrings::yearsAgo, "год", "года", "лет"}};
  for (const Words& row : words) {
    for (const auto& [counts, word] : {std::pair{QList{1, 21, 101}, row.one},
                                       {QList{2, 3, 22}, row.few},
                                       {QList{0, 5, 11, 12, 14, 111}, row.many}}) {
      for (int count : counts) {
        EXPECT_EQ(row.message(count), QString("%1 %2 назад").arg(count).arg(word));
      }
    }
  }
}

// The row before the date of the next update names a time, not the go-on button of a wizard.
TEST(Catalogue, NamesTheNextUpdateAsATime) {
  const std::pair<const char*, QString> buttons[] = {
      {"ja", "次へ"}, {"ru", "Далее"}, {"vi", "Tiếp"}, {"zh_CN", "下一步"}, {"zh_TW", "下一步"}};
  for (const auto& [locale, button] : buttons) {
    loadAppLocalizations(locale);
    EXPECT_NE(AppStrings::next(), button) << locale;
  }
  loadAppLocalizations("en");
}

// Compatibility mode parts the local proxy into an HTTP port and a SOCKS5 port above it.
TEST(Catalogue, TellsWhatCompatibilityModeOpens) {
  for (const char* locale : {"en", "ja", "ko", "ru", "vi", "zh_CN", "zh_TW"}) {
    loadAppLocalizations(locale);
    const QString tip = AppStrings::compatibilityModeTip();
    EXPECT_TRUE(tip.contains("HTTP") && tip.contains("SOCKS5"))
        << locale << ": " << tip.toStdString();
  }
  loadAppLocalizations("en");
}

// Each language puts the argument of every message in once, whatever the count.
TEST(Catalogue, KeepsEveryArgumentInEveryLanguage) {
  QString (*const withText[])(const QString&) = {&AppStrings::deleteMultipTip,
                                                 &AppStrings::deleteTip,
                                                 &AppStrings::details,
                                                 &AppStrings::emptyTip,
                                                 &AppStrings::existsTip,
                                                 &AppStrings::geoSkipped,
                                                 &AppStrings::geoUpdated,
                                                 &AppStrings::geoUpdating,
                                                 &AppStrings::invalidPolicy,
                                                 &AppStrings::invalidProxy,
                                                 &AppStrings::invalidProxyProvider,
                                                 &AppStrings::invalidSubRule,
                                                 &AppStrings::invalidValueTip,
                                                 &AppStrings::locationPermissionGuide,
                                                 &AppStrings::menuBarConnected,
                                                 &AppStrings::menuBarOpen,
                                                 &AppStrings::menuBarServer,
                                                 &AppStrings::nullTip,
                                                 &AppStrings::numberTip,
                                                 &AppStrings::openSourceLicenseBody,
                                                 &AppStrings::portTip,
                                                 &AppStrings::urlTip,
                                                 &AppStrings::wifiUploadStep2};
  QString (*const withNumber[])(qint64) = {
      &AppStrings::daysAgo,           &AppStrings::delayMs,
      &AppStrings::entriesCount,      &AppStrings::hoursAgo,
      &AppStrings::hoursCount,        &AppStrings::httpRequestFailed,
      &AppStrings::minutesAgo,        &AppStrings::monthsAgo,
      &AppStrings::secondsCount,      &AppStrings::selectedCountTitle,
      &AppStrings::undecidedRulesTip, &AppStrings::yearsAgo};
  const auto isWhole = [](const QString& text) {
    return !text.contains(QChar(1)) && !text.contains(QChar(2)) && !text.trimmed().isEmpty();
  };
  for (const char* locale : {"en", "ja", "ko", "ru", "vi", "zh_CN", "zh_TW"}) {
    loadAppLocalizations(locale);
    ASSERT_EQ(currentLocaleName(), locale);
    for (size_t i = 0; i < std::size(withText); ++i) {
      const QString text = withText[i]("«Ω»");
      EXPECT_EQ(text.count("«Ω»"), 1)
          << locale << " text message " << i << ": " << text.toStdString();
      EXPECT_TRUE(isWhole(text)) << locale << " text message " << i;
    }
    for (size_t i = 0; i < std::size(withNumber); ++i) {
      for (qint64 count : {0, 1, 2, 5, 11, 21, 101, 4096}) {
        const QString text = withNumber[i](count);
        EXPECT_TRUE(text.contains(QString::number(count)) && isWhole(text))
            << locale << " number message " << i << " with " << count << ": " << text.toStdString();
      }
      EXPECT_EQ(withNumber[i](4096).count("4096"), 1) << locale << " number message " << i;
    }
  }
  loadAppLocalizations("en");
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
