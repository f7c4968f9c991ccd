#include "app/ui_kit/ui_kit.h"

#include <gtest/gtest.h>

#include <QAbstractTextDocumentLayout>
#include <QBuffer>
#include <QClipboard>
#include <QElapsedTimer>
#include <QScrollBar>
#include <QTest>
#include "app/ui_kit/motion.h"

#include "app/state/qt_text.h"
#include "app/ui_kit/empty_state.h"
#include "app/ui_kit/list_view.h"
#include "app/ui_kit/qr_code.h"
#include "app/ui_kit/sharing.h"
#include "tests/support/mains/sandbox.h"
#include "tests/support/window/window_driver.h"

namespace kestrune::app {
namespace {

using test::await;
using test::eventually;

class Kit : public testing::Test {
 protected:
  Kit() { stage.setContent(new Navigator(page)); }
  ~Kit() override { setTheme(Theme()); }

  Observable<bool> flag;
  Observable<int> number{7890};
  Observable<QString> text;
  Observable<QStringList> names{{"a", "b", "c"}};
  TablePage* page = new TablePage("Root");
  Stage stage;
  test::WindowDriver window{stage};
};

TEST_F(Kit, RowsFollowTheStateInPlace) {
  TableSection& rows = page->section("Advanced",
                                     "A footer that is long enough to wrap onto a second line when "
                                     "the window is as narrow as this.");
  rows.toggle("flag", "Enable Sharing", flag).icon(Icon::wifi);
  rows.row("choice", "Fingerprint").icon(Icon::globe).detail(text).opens([&] {
    return textChoicePage("Fingerprint", {"Chrome", "Firefox"}, text);
  });
  rows.row("extra", "Only when on")
      .icon(Icon::flask)
      .subtitle("A subtitle")
      .checked(true)
      .info("info", [] {})
      .visibleWhen(flag);
  TableSection& fields = page->section();
  fields.field("port", "Port", numberText(number, 1, 65535), {.digitsOnly = true}).titleWidth(90);
  fields.field("secret", "Password", text, {.placeholder = "Required", .secret = true})
      .titleWidth(90);
  fields.addItemsRow("items", "Separated by commas",
                     [&](const QStringList& items) { names.set(items); });
  page->section().row("delete", "Delete").destructive();
  page->addSaveAction([] {}, flag);

  EXPECT_FALSE(window.has("extra"));
  window.click("flag");
  EXPECT_TRUE(flag.get() && window.isOn("flag") && window.has("extra"));
  window.click("choice");
  window.click("choice_Firefox");
  EXPECT_EQ(window.detail("choice"), "Firefox");
  EXPECT_EQ(window.text("secret"), "Firefox");

  // What is being typed is left alone; what was never stored goes when the field is left.
  window.type("port", " 80x80");
  EXPECT_EQ(number.get(), 8080);
  window.type("port", "99999");
  EXPECT_EQ(window.text("port"), "99999");
  window.click("delete");
  EXPECT_EQ(window.text("port"), "8080");

  window.type("items", " a, ,b ,a");
  window.press(Qt::Key_Return);
  EXPECT_EQ(names.get(), (QStringList{"a", "b", "a"}));
  EXPECT_EQ(window.text("items"), "");
  window.screenshot("kit_rows");
  setTheme(Theme({}, true));
  window.screenshot("kit_rows_dark");
}

TEST_F(Kit, RowsOfAListCanBeSwipedAndReordered) {
  TableSection& rows = page->section();
  rows.each([&] { return names.get(); },
            [&](const QString& name, int index) {
              const auto remove = [&, index] {
                names.update([&](QStringList& all) { all.removeAt(index); });
              };
              // Reads by index: this must not run again for a row that is gone.
              rows.swipeRow(
                      name, [&, index] { return names.get().at(index); }, swipeToDelete(remove))
                  .onTap([&] { flag.set(true); })
                  .reorderable(index);
            });
  rows.row("last", "Stays last");
  rows.onReorder(
      [&](int from, int to) { names.update([&](QStringList& all) { all.move(from, to); }); });

  window.drag("a_handle", {0, 100});
  EXPECT_EQ(names.get(), (QStringList{"b", "c", "a"}));
  EXPECT_GT(window.find("last")->y(), window.find("a")->parentWidget()->y());
  window.drag("c", {-20, 0});
  EXPECT_FALSE(window.has("swipe_delete"));
  window.drag("a", {-60, 0});
  window.screenshot("kit_swipe");
  window.click("swipe_delete");
  window.rightClick("b");
  window.screenshot("kit_sheet");
  window.click("swipe_delete");
  EXPECT_EQ(names.get(), QStringList{"c"});
  EXPECT_FALSE(flag.get()) << "a drag is no tap";
}

// The buttons behind a row stay in view while it closes after a press, and take more clicks.
TEST_F(Kit, ADoubleClickOnASwipeActionRunsItOnce) {
  int taps = 0;
  page->section().swipeRow("row", "Row", swipeToDelete([&] { ++taps; }));
  window.drag("row", {-80, 0});
  QWidget* button = window.find("swipe_delete");
  const QPoint middle = button->mapTo(&stage, button->rect().center());
  setAnimationsEnabled(true);
  QTest::mouseDClick(stage.windowHandle(), Qt::LeftButton, {}, middle);
  setAnimationsEnabled(false);
  EXPECT_EQ(taps, 1);
}

TEST_F(Kit, EscapeEndsASearchThenAsksTheGuardThenLeaves) {
  auto* second = new Page("Second");
  second->setBody(new EmptyStateView("No Connections yet", EmptyPicture::connection));
  second->enableSearch();
  second->guardLeaving([] { return showAlert("Discard your changes?"); });
  const Future<void> closed = page->push(second);
  second->addTag("tcp");
  second->addTag("tcp");
  window.click("search");
  window.type("search_field", "example");
  EXPECT_EQ(second->searchText().get(), "example");
  window.screenshot("kit_search");
  window.click("tag_tcp");
  EXPECT_TRUE(second->tags().get().isEmpty());

  window.press(Qt::Key_Escape);
  EXPECT_EQ(second->searchText().get(), "");
  window.press(Qt::Key_Escape);
  window.screenshot("kit_alert");
  window.click("alert_cancel");
  EXPECT_EQ(window.title(), "Second");
  window.press(Qt::Key_Escape);
  window.press(Qt::Key_Return);
  EXPECT_TRUE(await(closed));
  window.press(Qt::Key_Escape);
  EXPECT_EQ(window.title(), "Root");
}

TEST_F(Kit, APresentedPageKeepsItsOwnPagesInside) {
  window.resize(1000, 700);
  auto* sheet = new TablePage("Sheet");
  sheet->section().row("deeper", "Deeper").opens([] { return new TablePage("Deep"); });
  const Future<void> closed = presentPage(sheet);
  window.screenshot("kit_presented");
  window.click("deeper");
  window.click("back");
  EXPECT_EQ(window.title(), "Sheet");
  window.click("back");
  EXPECT_TRUE(await(closed));
  EXPECT_EQ(window.title(), "Root");
}

TEST_F(Kit, APagePollsOnlyWhileItIsCurrent) {
  int polls = 0;
  page->pollWhileCurrent(std::chrono::milliseconds(1), [&] { return ++polls, Future<void>(); });
  ASSERT_TRUE(eventually([&] { return polls > 2; }));
  page->push(new TablePage("Cover"));
  const int before = polls;
  ASSERT_TRUE(await(delay(std::chrono::milliseconds(50))));
  EXPECT_EQ(polls, before);
  window.click("back");
  EXPECT_GT(polls, before);
}

TEST_F(Kit, PromptsRefuseWhatIsNotValid) {
  const auto name = showTextInputAlert("Rename", {.text = "old"});
  window.screenshot("kit_input");
  window.type("alert_field", "   ");
  window.click("alert_confirm");
  window.type("alert_field", " new ");
  window.press(Qt::Key_Return);
  EXPECT_EQ(await(name).value(), "new");

  const auto form = showTextFormDialog(
      "Add", [](const QString& value) { return value.isEmpty() ? "empty!" : ""; });
  window.click("alert_confirm");
  EXPECT_TRUE(window.sees("empty!"));
  window.screenshot("kit_form");
  window.press(Qt::Key_Escape);
  EXPECT_EQ(await(form).value(), std::nullopt);
}

// An alert may quote a stranger's text, such as a server's error page or a core's error that
// quotes a configuration, which no window lays out whole in good time.
TEST_F(Kit, AnAlertShowsTheStartOfAMegabyteOfText) {
  const QString message = QString("word ").repeated(200'000) + "end";
  QElapsedTimer shown;
  shown.start();
  const auto answer = showAlert(message, {.showCancel = false});
  EXPECT_TRUE(window.sees("word word"));
  window.screenshot("kit_long_alert");
  EXPECT_LT(shown.elapsed(), 2000);
  window.click("alert_confirm");
  EXPECT_TRUE(await(answer));
}

// A copied value often ends in a line break, which a one-line field would hold unseen.
TEST_F(Kit, AOneLineFieldTakesAPastedTextWithoutItsLineBreaks) {
  page->section().field("host", "Server", text);
  for (const auto& [copied, kept] : std::initializer_list<std::pair<QString, QString>>{
           {"example.com\n", "example.com"},
           {"\r\nexample.com\r\n", "example.com"},
           {"a\nb", "ab"},
       }) {
    text.set("");
    QGuiApplication::clipboard()->setText(copied);
    window.click("host");
    window.press(Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(text.get(), kept) << copied.toStdString();
  }
}

// What the filter drops takes no room: the limit is on what is left.
TEST_F(Kit, AFieldsLengthLimitCountsOnlyTheCharactersItKeeps) {
  page->section().field("port", "Port", numberText(number, 1, 65535),
                        {.digitsOnly = true, .maxLength = 5});
  page->section().field("hex", "Hex", text, {.allowed = "[0-9a-fA-F]", .maxLength = 6});
  for (const auto& [key, copied, kept] :
       std::initializer_list<std::tuple<QString, QString, QString>>{
           {"port", " 65535", "65535"},
           {"port", "\n65535", "65535"},
           {"port", "1234567", "12345"},  // too long is cut, as it always was
           {"hex", "#FF3B30", "FF3B30"},
       }) {
    window.find(key)->setProperty("text", "");
    QGuiApplication::clipboard()->setText(copied);
    window.click(key);
    window.press(Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(window.text(key), kept) << copied.toStdString();
  }
  EXPECT_EQ(number.get(), 12345);
  EXPECT_EQ(text.get(), "FF3B30");
  // A field given a full value takes no more, wherever the caret is; one given a longer value
  // can still be shortened.
  text.set("ABCDEF");
  page->section().field("given", "Given", text, {.allowed = "[0-9a-fA-F]", .maxLength = 6});
  window.click("given");
  window.press(Qt::Key_Home);
  window.press(Qt::Key_1);
  EXPECT_EQ(text.get(), "ABCDEF");
  text.set("ABCDEF12");
  window.press(Qt::Key_End);
  window.press(Qt::Key_Backspace);
  EXPECT_EQ(text.get(), "ABCDEF1");
}

TEST_F(Kit, ATextAreaGrowsWhenItsLinesWrapAnew) {
  const QString fingerprint =
      "C7:A4:67:CF:E9:89:A9:82:C6:CE:45:1B:59:6D:37:BD:9E:BC:20:79:90:FA:A1:3C:F6:08:F8:F9:91:28";
  AppTextArea& area =
      page->section().textArea("area", fixedText(fingerprint),
                               {.minLines = 2, .size = 14, .monospace = true, .readOnly = true});
  for (const int width : {1000, 390, 300, 1000}) {
    SCOPED_TRACE(width);
    window.resize(width, 754);
    // Every line that the text wraps into is shown whole.
    const QTextDocument& text = *area.document();
    EXPECT_TRUE(eventually([&] {
      return area.viewport()->height() >= qRound(text.documentLayout()->documentSize().height() *
                                                 area.fontMetrics().lineSpacing());
    }));
  }
  window.screenshot("kit_text_area");
}

// Under a system language that few monospace faces cover, such as Vietnamese, the generic
// monospace family can resolve to a proportional face.
TEST_F(Kit, AMonospaceTextKeepsItsColumns) {
  const AppTextArea& area = page->section().textArea("area", text, {.monospace = true});
  const QFontMetricsF metrics(area.font());
  EXPECT_EQ(metrics.horizontalAdvance('i'), metrics.horizontalAdvance('M'))
      << QFontInfo(area.font()).family().toStdString();
}

// A name may hold a non-breaking space or a line separator, which a rule must name as they are.
TEST_F(Kit, ATypedCharacterChangesNothingElseOfATextArea) {
  const QString before = QString::fromUtf16(u"[Rule]\nDOMAIN,a.com,HK\u00a01\t# x\u2028y\n");
  text.set(before);
  page->section().textArea("area", text, {.monospace = true});
  window.click("area");
  window.press(Qt::Key_End, Qt::ControlModifier);
  window.press(Qt::Key_Z);
  EXPECT_EQ(text.get(), before + u'z');
}

TEST_F(Kit, FieldsOfACardLineUpUnderTheirLongestTitle) {
  TableSection& fields = page->section();
  fields.field("address", "Адрес", text).titleWidth(96);
  fields.add(new QWidget);  // a card holds other widgets than rows, which the column leaves out
  fields.field("user", "Пользователь", text).titleWidth(96);
  fields.field("free", "Свободное поле", text);
  page->section().field("alone", "Порт", text).titleWidth(96);
  window.screenshot("kit_field_titles");
  const auto inputX = [&](const QString& key) {
    return window.find(key)->mapTo(&stage, QPoint()).x();
  };
  EXPECT_EQ(inputX("address"), inputX("user"));
  EXPECT_GT(inputX("user"), inputX("alone"));  // another card keeps its own column
}

TEST_F(Kit, SegmentsMakeRoomForALongLabel) {
  const QStringList labels{"Все", "Прокси", "Напрямую", "Блокировать"};
  auto* segments = new SegmentedControl("filter", labels, number);
  page->bar().setTitleView(segments);
  number.set(0);
  window.click("filter_3");
  EXPECT_EQ(number.get(), 3);
  window.screenshot("kit_segments");
  // The labels' widths depend on the system's fonts. The control gives each its text and 16 pixels
  // when it can: it is tried with just the room for that, then with room to spare.
  const auto need = [&](int i) { return lineWidth(labels[i], appFont(14, QFont::Medium)) + 8; };
  int natural = 0;
  for (int i = 0; i < labels.size(); ++i) natural += need(i) + 8;
  // Four equal shares of the first room would cut the longest label.
  ASSERT_LT((natural + 4) / labels.size(), need(3));
  for (const int width : {natural + 8, natural * 2}) {
    segments->resize(width, segments->height());
    for (int i = 0; i < labels.size(); ++i) {
      SCOPED_TRACE(labels[i].toStdString());
      const QWidget* segment = window.find(qformat("filter_{}", i));
      EXPECT_GE(segment->width(), need(i));
      // Side by side.
      if (i > 0) {
        EXPECT_EQ(segment->x(), window.find(qformat("filter_{}", i - 1))->geometry().right() + 1);
      }
    }
  }
  // Short labels still share the room equally.
  auto* even = new SegmentedControl("even", {"a", "b"}, number);
  even->resize(300, 32);
  even->show();
  EXPECT_EQ(even->findChild<QWidget*>("even_0")->width(),
            even->findChild<QWidget*>("even_1")->width());
  delete even;
}

TEST_F(Kit, OnlyAResultToastLeavesByItself) {
  showProgressHud("Updating...");
  window.click("hud");
  EXPECT_TRUE(isHudBusy());
  showSuccessHud("Success");
  EXPECT_EQ(window.text("hud"), "Success");
  window.screenshot("kit_hud");
  EXPECT_TRUE(window.waitUntilGone("hud"));
}

// A toast shows the start of a long message, which may quote a name with emoji at the cut.
TEST_F(Kit, AToastCutsALongMessageBetweenTwoCharacters) {
  const QString emoji = "\U0001F1EF";  // two UTF-16 units
  const QString a = "a";
  const std::pair<QString, QString> cases[] = {
      {a.repeated(400), a.repeated(400)},
      {a.repeated(398) + emoji, a.repeated(398) + emoji},
      {a.repeated(399) + emoji, a.repeated(399) + "\u2026"},
      {a.repeated(398) + emoji + "b", a.repeated(398) + emoji + "\u2026"},
      {emoji.repeated(300), emoji.repeated(200) + "\u2026"},
  };
  for (const auto& [message, shown] : cases) {
    showResultHud(message);
    const Label* label = nullptr;
    for (const QWidget* part : window.find("hud")->findChildren<QWidget*>()) {
      if (const auto* text = dynamic_cast<const Label*>(part)) label = text;
    }
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), shown) << message.size();
    EXPECT_EQ(window.find("hud")->accessibleName(), message);
  }
  window.screenshot("kit_long_toast");
  removeCurrentHud();
}

TEST_F(Kit, ALongListBuildsFewRowsAndKeepsItsPlace) {
  auto* list = new ListView;
  page->setBody(list);
  number.set(0);
  list->setItems([&] {
    std::vector<ListItem> items{ListItem::header("header", "Rows")};
    for (int i = number.get(); i < 5000; ++i) {
      const QString key = QString::number(i);
      items.push_back({.key = key, .build = [key] { return new TableCell(key, key); }});
    }
    return items;
  });
  window.screenshot("kit_list");
  const QPointer<QWidget> row = window.find("4000");
  const QPoint place = row->mapTo(&stage, QPoint());
  number.set(-300);
  ASSERT_EQ(window.find("4000"), row);
  EXPECT_EQ(row->mapTo(&stage, QPoint()), place);
  EXPECT_LT(window.keys().size(), 30);
}

// Our own scanner, reading the screen itself, stands for a phone's camera.
TEST_F(Kit, TheQrPageDrawsACodeThatScans) {
  window.resize(390, 580);
  for (const int length : {30, 1700, 2900}) {
    const QString link = "ss://" + QString(length, 'k');
    showQrCodePage(link);
    QBuffer screen;
    ASSERT_TRUE(window.find("qr_code")->grab().save(&screen, "PNG"));
    EXPECT_TRUE(decodeQrCode(screen.data()).value_or("") == link) << length << " bytes unread";
    window.click("back");
  }
}

TEST_F(Kit, FilesGoOutAndComeBack) {
  const test::TempDir folder;
  const QString path = QString::fromStdString((folder / "out.txt").string());
  exportFile("out.txt", "content");
  window.chooseFile(path);
  EXPECT_TRUE(window.sees("Export Success"));
  const auto picked = pickAnyFile();
  window.chooseFile(path);
  EXPECT_EQ(await(picked).value()->content, "content");
}

}  // namespace
}  // namespace kestrune::app
