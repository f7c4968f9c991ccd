#include <gmock/gmock.h>

#include "platform/windows_text/hot_key_codes.h"
#include "platform/windows_text/keep_alive.h"
#include "platform/windows_text/owner_rows.h"
#include "platform/windows_text/pipe_names.h"
#include "platform/windows_text/proxy_settings.h"
#include "platform/windows_text/registry_values.h"
#include "platform/windows_text/system_codes.h"
#include "platform/windows_text/wide_text.h"
#include "tests/support/result_matchers.h"

namespace kestrune::platform {
namespace {

using test::Must;

TEST(WindowsText, SystemErrorsReadAsOnOtherSystems) {
  EXPECT_EQ(Error::FromSystem(WindowsErrorCode(2)).text(), "no such file or directory");
  EXPECT_TRUE(Error::FromSystem(WindowsErrorCode(10061)).Is(kErrConnectionRefused));
  EXPECT_TRUE(Error::FromSystem(WindowsErrorCode(232)).Is(kErrBrokenPipe));
  EXPECT_TRUE(Error::FromSystem(WindowsErrorCode(10060)).IsTimeout());
  EXPECT_EQ(WindowsErrorCode(10035), std::errc::operation_would_block);
  EXPECT_EQ(WindowsErrorCode(99999).category(), std::system_category());
  EXPECT_EQ(Error::FromSystem(WindowsErrorCode(10052)).text(),
            "network dropped connection on reset");
  // Every error that has a name on other systems has words too, whatever the C library knows.
  for (unsigned long number = 0; number < 12000; ++number) {
    const std::error_code code = WindowsErrorCode(number);
    if (code.category() != std::generic_category()) continue;
    EXPECT_NE(Error::FromSystem(code).text(), "unknown error") << number;
  }
}

TEST(WindowsText, ArgumentsThatAreNotUnicodeBecomeEmptyInTheirPlace) {
  const std::u16string lone_high(1, char16_t(0xD83D)), lone_low(1, char16_t(0xDE00));
  EXPECT_THAT(ArgumentsAsUtf8(
                  {u"kestrune://a", u"x" + lone_high, lone_low + u"y", u"", u"\u00e9\U0001F600"}),
              testing::ElementsAre("kestrune://a", "", "", "", "\u00e9\U0001F600"));
  EXPECT_EQ(Utf16("\u00e9\U0001F600"), u"\u00e9\U0001F600");
  EXPECT_EQ(Utf16("a\xff"), u"a\uFFFD");
}

TEST(WindowsText, QuotedArgumentsSurviveTheSplitter) {
  const std::pair<std::u16string, std::u16string> cases[] = {
      {u"plain", u"plain"},
      {u"", u"\"\""},
      {u"with space", u"\"with space\""},
      {u"C:\\Program Files\\", u"\"C:\\Program Files\\\\\""},
      {u"say \"hi\"", u"\"say \\\"hi\\\"\""},
      {u"a\\\\\"b c", u"\"a\\\\\\\\\\\"b c\""},
      {u"a\\b", u"a\\b"},
  };
  for (const auto& [argument, quoted] : cases) {
    EXPECT_EQ(QuotedArgument(argument), quoted) << *StrictUtf8(argument);
  }
}

TEST(WindowsText, ProxyServerLists) {
  EXPECT_EQ(LoopbackProxyServers(7890, 7890),
            "http=127.0.0.1:7890;https=127.0.0.1:7890;socks=127.0.0.1:7890");
  EXPECT_EQ(LoopbackProxyServers(7890, 7891),
            "http=127.0.0.1:7890;https=127.0.0.1:7890;socks=127.0.0.1:7891");
  const std::pair<std::string, std::string> cases[] = {
      {"http=127.0.0.1:7890;https=127.0.0.1:7890", "127.0.0.1 7890"},
      {"socks=s:1;HTTP=h:2", "h 2"},
      {"proxy.example.com:8080", "proxy.example.com 8080"},
      {"https=h:3;all:4", "all 4"},
      {"http://proxy:81", "proxy 81"},
      {"[2001:db8::1]:3128", "[2001:db8::1] 3128"},
      {"[2001:db8::1]", "[2001:db8::1] 0"},
      {"host:99999", "host 0"},
      {"", " 0"},
  };
  for (const auto& [servers, expected] : cases) {
    const ProxyServer server = ParseProxyServers(servers);
    EXPECT_EQ(fmt::format("{} {}", server.host, server.port), expected) << servers;
  }
  EXPECT_EQ(JoinBypass({"localhost", " ", "*.local", "172.2*", ""}), "localhost;*.local;172.2*");
  EXPECT_THAT(SplitBypass("localhost; *.local;;<local>\r\n"),
              testing::ElementsAre("localhost", "*.local", "<local>"));
}

TEST(WindowsText, RegistryValues) {
  EXPECT_EQ(LinkOpenCommand(R"(C:\Apps\Kestrune\Kestrune.exe)"),
            R"("C:\Apps\Kestrune\Kestrune.exe" "%1")");
  EXPECT_EQ(StartCommand(R"(D:\K x\Kestrune.exe)"), R"("D:\K x\Kestrune.exe")");
  const uint8_t on[] = {2, 0, 0, 0}, off[] = {3, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_TRUE(IsStartupApproved(on));
  EXPECT_TRUE(IsStartupApproved({}));
  EXPECT_TRUE(IsStartupApproved(ByteView(off, 1)));
  EXPECT_FALSE(IsStartupApproved(off));
  for (const char* scheme : {"kestrune", "web+app", "a1.b-c"})
    EXPECT_TRUE(IsValidLinkScheme(scheme));
  for (const char* scheme : {"", "1a", "a\\b", "a b", "..\\x"})
    EXPECT_FALSE(IsValidLinkScheme(scheme));
}

TEST(WindowsText, PipeNames) {
  EXPECT_EQ(Must(FullPipeName("KestruneCore_0a")), R"(\\.\pipe\KestruneCore_0a)");
  EXPECT_EQ(Must(FullPipeName(R"(\\.\pipe\name)")), R"(\\.\pipe\name)");
  EXPECT_EQ(Must(PipeNameForPath(R"(C:\Users\me\kt\socket)")), R"(\\.\pipe\C:/Users/me/kt/socket)");
  EXPECT_EQ(Must(PipeNameForPath(R"(\\.\pipe\name)")), R"(\\.\pipe\name)");
  EXPECT_FALSE(PipeNameForPath(std::string(300, 'a')));
  for (const std::string& name :
       {std::string(), std::string(R"(a\b)"), std::string(300, 'a'), std::string(R"(\\.\pipe\)")}) {
    EXPECT_FALSE(FullPipeName(name)) << name;
  }
}

TEST(WindowsText, OwnerRowsMatchTheWholeConnection) {
  const auto at = [](const char* text) { return Must(AddrPort::Parse(text)); };
  const std::vector<OwnerRow> rows = {
      {at("127.0.0.1:5000"), at("127.0.0.1:80"), false, 1},
      {at("127.0.0.1:5000"), at("127.0.0.1:81"), true, 2},
      {at("127.0.0.1:5000"), at("127.0.0.1:80"), true, 3},
      {at("0.0.0.0:53"), {}, false, 4},
      {at("[::1]:53"), {}, false, 5},
      {at("192.0.2.1:53"), {}, false, 6},
      // The table gives no scope: that of the connection is in its own field.
      {at("[fe80::1]:5000"), at("[fe80::2]:7890"), true, 7},
  };
  const auto owner = [&](bool udp, const char* local, const char* peer, bool own = true) {
    return FindOwnerRow(rows, {udp, at(local), peer ? at(peer) : AddrPort()}, own).value_or(0);
  };
  EXPECT_EQ(owner(false, "127.0.0.1:5000", "127.0.0.1:80"), 3u);
  EXPECT_EQ(owner(false, "127.0.0.1:5000", nullptr), 2u);
  EXPECT_EQ(owner(false, "127.0.0.1:5001", nullptr), 0u);
  EXPECT_EQ(owner(false, "[fe80::1%5]:5000", "[fe80::2%5]:7890"), 7u);
  EXPECT_EQ(owner(false, "[fe80::1%5]:5000", "[fe80::3%5]:7890"), 0u);
  EXPECT_EQ(owner(true, "192.0.2.1:53", nullptr), 6u);
  EXPECT_EQ(owner(true, "[::1]:53", nullptr), 5u);
  EXPECT_EQ(owner(true, "198.51.100.1:53", nullptr), 4u);
  // Another machine's datagram comes from none of the sockets bound to any address.
  EXPECT_EQ(owner(true, "198.51.100.1:53", nullptr, false), 0u);
  EXPECT_EQ(owner(true, "192.0.2.1:53", nullptr, false), 6u);
  EXPECT_EQ(owner(true, "198.51.100.1:54", nullptr), 0u);
}

// As rules name it; 0 stands for no owner as much as for the idle process.
TEST(WindowsText, TheSystemsOwnProcessHasAName) {
  EXPECT_EQ(SystemProcessPath(4), ":System");
  EXPECT_EQ(SystemProcessPath(0), std::nullopt);
  EXPECT_EQ(SystemProcessPath(8), std::nullopt);
}

// A time too long for the field is held at the longest that it takes, never wrapped round to a
// short one, and none is shorter than a second.
TEST(WindowsText, KeepAliveTimesFitTheirField) {
  using std::chrono::seconds;
  const std::pair<seconds, uint32_t> cases[] = {
      {seconds(15), 15'000},
      {seconds(4'294'967), 4'294'967'000},
      {seconds(4'294'968), 4'294'967'295},
      {seconds(8'589'935), 4'294'967'295},
      {seconds(INT32_MAX), 4'294'967'295},
      {seconds(0), 1'000},
      {seconds(-5), 1'000},
  };
  for (const auto& [time, milliseconds] : cases) {
    EXPECT_EQ(KeepAliveMilliseconds(time), milliseconds) << time.count();
  }
}

TEST(WindowsText, HotKeys) {
  const auto key = [](int usage) { return HotKey{.usage = usage, .control = true}; };
  EXPECT_EQ(Must(ToWindowsHotKey(key(0x04))).virtual_key, unsigned('A'));
  EXPECT_EQ(Must(ToWindowsHotKey(key(0x27))).virtual_key, unsigned('0'));
  EXPECT_EQ(Must(ToWindowsHotKey(key(0x3A))).virtual_key, 0x70u);  // F1
  EXPECT_EQ(Must(ToWindowsHotKey(key(0x52))).virtual_key, 0x26u);  // Up
  EXPECT_EQ(Must(ToWindowsHotKey(key(0x62))).virtual_key, 0x60u);  // keypad 0
  EXPECT_EQ(Must(ToWindowsHotKey(key(0x73))).virtual_key, 0x87u);  // F24
  const HotKey all{.usage = 0x70004, .alt = true, .control = true, .meta = true, .shift = true};
  EXPECT_EQ(Must(ToWindowsHotKey(all)).modifiers, 0x400Fu);
  for (const int usage : {0, 3, 0x66, 0x74, 0x90004}) EXPECT_FALSE(ToWindowsHotKey(key(usage)));
  EXPECT_FALSE(ToWindowsHotKey({.usage = 4, .caps_lock = true}));
}

}  // namespace
}  // namespace kestrune::platform
