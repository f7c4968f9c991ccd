#include "app/ui_kit/qr_encoder.h"

#include <QBuffer>

#include "app/ui_kit/qr_code.h"
#include "tests/support/result_matchers.h"

namespace kestrune::app {
namespace {

// Drawn with a quiet zone, four pixels to a module, and read by the scanner.
QString readBack(const QrModules& modules) {
  QImage image(modules.size, modules.size, QImage::Format_Grayscale8);
  for (int y = 0; y < modules.size; ++y) {
    for (int x = 0; x < modules.size; ++x) image.scanLine(y)[x] = modules.at(x, y) ? 0 : 255;
  }
  QBuffer file;
  image.scaled(modules.size * 4, modules.size * 4).save(&file, "PNG");
  const Result<QString> text = decodeQrCode(file.data());
  return text ? *text : "<unread>";
}

TEST(QrEncoder, TheScannerReadsEveryVersionAndMask) {
  const std::pair<std::string, int> cases[] = {
      {"", 21},
      {std::string(17, 'a'), 21},  // the most that version 1 holds
      {std::string(18, 'a'), 25},
      {"vmess://eyJhZGQiOiIxOTIuMC4yLjEiLCJwb3J0Ijo0NDMsImlkIjoiYjgzMSJ9", 33},
      {"ss://YWVzLTI1Ni1nY206cGFzcw@[2001:db8::1]:8388#%F0%9F%87%AF%F0%9F%87%B5", 33},
      {"trojan://secret@example.com:443?sni=example.com#香港 01 🇭🇰", 33},
      {std::string(154, 'k'), 45},  // version 7, with its version information
      {std::string(700, '7'), 89},
      {std::string(1500, 'q'), 129},
      {std::string(2953, 'z'), 177},  // the most of all
  };
  for (const auto& [text, side] : cases) {
    const QrModules modules = test::Must(encodeQr(text));
    EXPECT_EQ(modules.size, side) << text;
    EXPECT_EQ(readBack(modules), QString::fromStdString(text)) << text;
  }
  const std::string link = "ss://YWVzOnB3@192.0.2.1:8388#mask";
  for (int mask = 0; mask < 8; ++mask) {
    EXPECT_EQ(readBack(test::Must(encodeQr(link, mask))), QString::fromStdString(link)) << mask;
  }
  EXPECT_THAT(test::ErrorText(encodeQr(std::string(2954, 'z'))), testing::HasSubstr("too many"));
}

// The scanner would correct a few wrong bits of these, so they are checked as they stand.
TEST(QrEncoder, FormatAndVersionBitsAreTheStandardOnes) {
  const QrModules code = test::Must(encodeQr(std::string(154, 'k'), 0));
  int format = 0;
  for (int i = 0; i < 8; ++i) format |= code.at(code.size - 1 - i, 8) << i;
  for (int i = 8; i < 15; ++i) format |= code.at(8, code.size - 15 + i) << i;
  EXPECT_EQ(format, 0x77c4);  // level L, mask 0
  int version = 0;
  for (int i = 0; i < 18; ++i) version |= code.at(i / 3, code.size - 11 + i % 3) << i;
  EXPECT_EQ(version, 0x07c94);  // version 7
}

}  // namespace
}  // namespace kestrune::app
