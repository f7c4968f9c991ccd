/*
 * Checks the colour picker by driving a real page in a stage, and the colour mapping, QR codes and
 * number texts by calling their functions directly. The picker test is one long sequence in which
 * each step builds on the colour left by the one before.
 */
#include <gtest/gtest.h>

#include <QBuffer>

#include "app/ui_kit/color_picker.h"
#include "app/ui_kit/number_text.h"
#include "app/ui_kit/qr_code.h"
#include "app/ui_kit/table_page.h"
#include "tests/support/window/window_driver.h"

namespace kestrune::app {
namespace {

TEST(ColorPicker, OnlyTheOpacityControlsChangeTheOpacity) {
  // The first two digits are the opacity: 0x80 is 128 of 255, shown as 50%.
  Observable<QString> color{"#80FF3B30"};
  Stage stage;
  auto* page = new TablePage("Colours");
  page->section().add(colorSettingRow("Key", color));
  stage.setContent(new Navigator(page));
  test::WindowDriver window(stage);
  const auto submit = [&](const QString& field, const QString& text) {
    window.type("ios_color_picker_" + field, text);
    window.press(Qt::Key_Return);
  };
  window.screenshot("picker_row");

  window.click("appearance_color_swatch_Key");
  window.screenshot("picker_grid");
  window.click("ios_color_picker_tab_spectrum");
  window.screenshot("picker_spectrum");
  window.click("ios_color_picker_tab_sliders");
  window.screenshot("picker_sliders");
  EXPECT_EQ(window.text("ios_color_picker_hex"), "FF3B30");
  // Three digits are doubled to FF00AA, and four are no valid colour here and change nothing.
  // Green 300 is held at 255, which gives FFFFAA, and the opacity "abc" is ignored, so 80 survives
  // in front.
  submit("hex", "f0a");
  submit("hex", "F0A0");
  submit("green", "300");
  submit("opacity", "abc");
  EXPECT_EQ(window.text("ios_color_picker_opacity"), "50%");
  window.click("back");
  EXPECT_TRUE(window.sees("#80FFFFAA"));

  // The z is dropped, leaving "#fff". The colour becomes the full white without an opacity part,
  // while the field keeps the short form.
  window.type("appearance_color_hex_Key", "#fzff");
  EXPECT_EQ(color.get(), "#FFFFFF");
  EXPECT_EQ(window.text("appearance_color_hex_Key"), "#fff");
}

TEST(ColorPicker, TheSpectrumRunsFromWhiteThroughTheHuesToBlack) {
  // Across, the colour goes from white through the pure hue at 0.5 to black; down, the hue turns,
  // so half way is cyan, opposite red.
  const std::pair<QPointF, QString> cases[] = {
      {{0, 0}, "#FFFFFF"}, {{0.5, 0}, "#FF0000"}, {{0.5, 0.5}, "#00FFFF"}, {{1, 0}, "#000000"}};
  for (const auto& [position, hex] : cases) {
    EXPECT_EQ(colorToHex(spectrumColorAt(position)), hex);
    EXPECT_EQ(spectrumPositionOf(QColor(hex)), position);
  }
  // A position far below the spectrum, as in a drag that leaves it, still gives a colour.
  EXPECT_EQ(colorToHex(spectrumColorAt({0.5, 7})), "#FF0000");
}

TEST(QrCode, ReadsWhatItDraws) {
  const QString link = "ss://YWVzOnB3@192.0.2.1:8388#香港 01";
  QBuffer file;
  const QImage modules = encodeQrCode(link).value();
  // Goes through enlarged PNG bytes, since the decoder takes file contents and not an image.
  ASSERT_TRUE(modules.scaled(modules.size() * 4).save(&file, "PNG"));
  EXPECT_EQ(decodeQrCode(file.data()).value(), link);
  EXPECT_EQ(decodeQrCode("no picture").error().text(), "Please upload a valid QR code");
  // The largest QR code holds 2953 bytes, so 5000 characters must fail.
  EXPECT_FALSE(encodeQrCode(QString(5000, 'x')));
}

TEST(NumberText, ChoosesTheUnitBeforeRounding) {
  // 1048575 is one byte short of 1 MB: its scale stops at 1023 in KB, and only then does 1023.999
  // round to 1024. The last case runs out of units and stays in TB.
  const std::pair<qint64, QString> cases[] = {{0, "0B"},
                                              {1000, "1000B"},
                                              {1536, "1.5KB"},
                                              {1048575, "1024KB"},
                                              {qint64{1} << 50, "1024TB"}};
  for (const auto& [bytes, text] : cases) EXPECT_EQ(byteSizeText(bytes), text);
}

// A server may report a negative figure: one too small to show is nothing, never "-0".
TEST(NumberText, AnAmountThatRoundsToNothingHasNoSign) {
  // At 0 decimals "-0" has no point to trim, so the sign needs its own check. -0.05 rounds away
  // from zero to a figure that shows, and keeps its sign.
  const std::tuple<double, int, QString> cases[] = {{-0.004, 2, "0"},   {-0.4, 0, "0"},
                                                    {-0.0, 1, "0"},     {-0.04, 1, "0"},
                                                    {-0.05, 1, "-0.1"}, {-2, 2, "-2"}};
  for (const auto& [value, decimals, text] : cases)
    EXPECT_EQ(formatTrimmedDecimal(value, decimals), text) << value;
  EXPECT_EQ(byteSizeText(splitByteSize(-5, qint64{1} << 30, 2)), "0GB");
}

}  // namespace
}  // namespace kestrune::app
