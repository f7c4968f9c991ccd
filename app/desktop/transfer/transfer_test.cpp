#include <QNetworkProxy>
#include <QProcess>
#include <QTcpSocket>
#include <QTimer>

#include "app/desktop/transfer/text_edit_server.h"
#include "app/desktop/transfer/wifi_upload.h"
#include "tests/support/qt/waiting.h"

namespace kestrune::app {
namespace {

// The body of the answer, then its status.
QString curl(const QString& url, const QStringList& options = {}, const QByteArray& input = {}) {
  QProcess process;
  process.start("curl", QStringList{"-s", "--noproxy", "*", "-w", "%{http_code}", url} + options);
  process.write(input);
  process.closeWriteChannel();
  EXPECT_TRUE(test::eventually([&] { return process.state() == QProcess::NotRunning; }));
  return process.readAllStandardOutput();
}

TEST(WifiUpload, ImportsWhatCurlPosts) {
  QList<std::pair<QString, QString>> imported;
  const ImportUpload import = [&](const QString& content, const QString& name) -> Status {
    if (name == u"refused") return Fail("disk full");
    imported.append({name, content});
    return {};
  };
  PageServer server(std::bind_front(handleWifiUploadRequest, import));
  ASSERT_OK(server.start(0));
  const QString url = server.link("127.0.0.1");
  const QByteArray large(2 << 20, 'x');

  EXPECT_TRUE(curl(url).contains("Upload Configuration"));
  for (const QString& guess : {url.section('/', 0, 2) + '/', url.chopped(1), url + "/"}) {
    EXPECT_EQ(curl(guess, {"-F", "file=@-;filename=guessed"}, "x"), "403");
  }
  EXPECT_TRUE(
      curl(url, {"-F", "a=b", "-F", "file=@-;filename=配置.conf"}, "a\r\n--").endsWith("200"));
  EXPECT_TRUE(curl(url, {"--data-binary", "@-"}, large).endsWith("200"));
  EXPECT_EQ(curl(url, {"-F", "a=b"}), "No file400");
  EXPECT_EQ(curl(url, {"-F", "file=@-;filename=empty"}), "No file400");
  EXPECT_EQ(curl(url, {"-F", "file=@-;filename=refused"}, "x"), "disk full500");
  EXPECT_EQ(curl(url, {"-X", "PUT"}), "405");
  const QByteArray tooLarge(PageServer::kMaxBodySize + 1, 'x');
  EXPECT_EQ(curl(url, {"--data-binary", "@-"}, tooLarge), "413");
  EXPECT_EQ(curl(url, {"-X", "POST", "-T", "-"}, tooLarge), "413");  // of no declared length
  EXPECT_TRUE((imported == decltype(imported){{"配置.conf", "a\r\n--"}, {"upload.yaml", large}}));
}

TEST(TextEditServer, ServesTheTextToThoseWhoHaveTheLink) {
  PageServer occupant({});
  ASSERT_OK(occupant.start(0));
  QString text = "secret\n";
  TextEditServer server([&] { return text; }, [&](const QString& sent) { text = sent; });
  ASSERT_OK(server.start(occupant.port()));
  const QString link = server.link("127.0.0.1");

  EXPECT_EQ(curl(link.section('/', 0, 2) + '/'), "403");
  EXPECT_EQ(curl(link.chopped(1), {"-d", "stolen"}), "403");
  EXPECT_EQ(curl(link, {"-X", "DELETE"}), "405");
  EXPECT_TRUE(curl(link, {"--data-binary", "@-"}, "\xff").endsWith("500"));
  EXPECT_EQ(curl(link), "secret\n200");
  EXPECT_EQ(curl(link, {"-T", "-"}, "né\nw\n"), "200");
  EXPECT_EQ(text, "né\nw\n");
}

// The first bytes that the server answers to a request that sends its head alone.
QByteArray answerToHead(const PageServer& server, const QByteArray& target) {
  QTcpSocket peer;
  peer.setProxy(QNetworkProxy::NoProxy);
  peer.connectToHost(QHostAddress::LocalHost, server.port());
  peer.write("POST " + target + " HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n" +
             "Content-Length: " + QByteArray::number(PageServer::kMaxBodySize) + "\r\n\r\n");
  std::ignore =
      test::eventually([&] { return peer.bytesAvailable() > 0; }, std::chrono::seconds(3));
  return peer.readAll();
}

// Nobody without the link is promised that his body will be read, or has it read.
TEST(PageServer, RefusesARequestForAnotherPathOnItsHead) {
  PageServer server([](const PageRequest&) { return PageReply{}; });
  ASSERT_OK(server.start(0));
  const QByteArray token = server.link("h").section('/', 3).toLatin1();
  EXPECT_EQ(answerToHead(server, '/' + token), "HTTP/1.1 100 Continue\r\n\r\n");
  EXPECT_TRUE(answerToHead(server, "/guess").startsWith("HTTP/1.1 403 Forbidden\r\n"));
  EXPECT_TRUE(answerToHead(server, "/" + token + "/").startsWith("HTTP/1.1 403 Forbidden\r\n"));
}

// Strangers who take every connection and send their heads a byte at a time keep the one who has
// the link out only until their heads are due.
TEST(PageServer, DropsConnectionsWhoseHeadsAreLate) {
  PageServer server([](const PageRequest&) { return PageReply{200, "served"}; });
  server.setHeadLimit(std::chrono::milliseconds(500));
  ASSERT_OK(server.start(0));
  std::vector<std::unique_ptr<QTcpSocket>> strangers;
  for (int i = 0; i < 16; ++i) {
    auto& peer = strangers.emplace_back(std::make_unique<QTcpSocket>());
    peer->setProxy(QNetworkProxy::NoProxy);
    peer->connectToHost(QHostAddress::LocalHost, server.port());
  }
  QTimer trickle;
  QObject::connect(&trickle, &QTimer::timeout, [&] {
    for (const auto& peer : strangers) peer->write("G");
  });
  trickle.start(std::chrono::milliseconds(100));
  EXPECT_TRUE(test::eventually(
      [&] {
        return std::ranges::all_of(strangers, [](const auto& peer) {
          return peer->state() == QAbstractSocket::UnconnectedState;
        });
      },
      std::chrono::seconds(5)));
  EXPECT_EQ(curl(server.link("127.0.0.1")), "served200");
}

}  // namespace
}  // namespace kestrune::app
