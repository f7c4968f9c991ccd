#include "core/Corvane/adapter/outbound/ssh_host_keys.h"

#include "base/encoding.h"
#include "base/text.h"
#include "core/Corvane/constant/path.h"
#include "core/runtime/task_group.h"
#include "platform/files.h"
#include "tests/support/folder_of_any_name.h"
#include "tests/support/mains/sandbox.h"
#include "tests/support/result_matchers.h"

namespace kestrune::outbound {
namespace {

using test::ErrorText;
using test::Must;

// An Ed25519 key whose 32 bytes are all `fill`: the file takes any key in the right form.
ssh::HostKey KeyOf(uint8_t fill) {
  ByteWriter blob;
  blob.Prefixed(4, AsBytes(std::string_view("ssh-ed25519"))).Prefixed(4, Bytes(32, fill));
  return {"ssh-ed25519", blob.Take()};
}

std::string Line(std::string_view server, const ssh::HostKey& key) {
  return fmt::format("{} ssh-ed25519 {}\n", server, Base64Encode(key.blob));
}

Status Kept(const Result<bool>& kept) {
  if (!kept) return Fail(kept.error());
  return {};
}

class SshHostKeys : public testing::Test {
 protected:
  SshHostKeys() { Paths().SetHomeDir(home_.path().string()); }

  std::string File() const { return Must(platform::ReadFile(Paths().SshHostKeys())); }

  const test::TempDir home_;
  const ssh::HostKey first_ = KeyOf(1);
  const ssh::HostKey second_ = KeyOf(2);
};

TEST_F(SshHostKeys, KeepsTheFirstKeyOfEachServerAndRefusesAnother) {
  const std::string kept_by_hand = "# kept by hand\n[::1]:2022 not a key\n192.0.2.1:22 " +
                                   std::string(Trim(Line("", second_))) + " laptop";
  home_.Write("ssh_host_keys", kept_by_hand);
  EXPECT_OK(CheckSshHostKey("127.0.0.1:22", first_));
  EXPECT_EQ(File(), kept_by_hand);
  EXPECT_TRUE(Must(RecordSshHostKey("127.0.0.1:22", first_)));
  EXPECT_FALSE(Must(RecordSshHostKey("127.0.0.1:22", first_)));
  EXPECT_OK(CheckSshHostKey("127.0.0.1:22", first_));
  EXPECT_OK(CheckSshHostKey("192.0.2.1:22", second_));

  const std::string refusal =
      "host key mismatch, server send :ssh-ed25519 " + Base64Encode(second_.blob);
  for (const Status& status :
       {CheckSshHostKey("127.0.0.1:22", second_), Kept(RecordSshHostKey("127.0.0.1:22", second_)),
        CheckSshHostKey("192.0.2.1:22", first_)}) {
    EXPECT_TRUE(!status && status.error().Is(kErrHostKeyMismatch));
  }
  EXPECT_EQ(ErrorText(CheckSshHostKey("127.0.0.1:22", second_)), refusal);
  // Another port is another server.
  EXPECT_TRUE(Must(RecordSshHostKey("127.0.0.1:2022", second_)));
  EXPECT_EQ(File(),
            kept_by_hand + "\n" + Line("127.0.0.1:22", first_) + Line("127.0.0.1:2022", second_));
  EXPECT_TRUE(Must(platform::IsOwnerOnly(Paths().SshHostKeys())));
}

TEST_F(SshHostKeys, OfKeysShownAtOnceForOneServerOneIsKept) {
  std::vector<Status> results(16);
  TaskGroup dials;
  for (size_t i = 0; i < results.size(); ++i) {
    (void)dials.Spawn(
        [&, i] {
          results[i] = Kept(RecordSshHostKey("127.0.0.1:22", i % 2 == 0 ? first_ : second_));
        },
        Placement::kNextLoop);
  }
  dials.Wait();
  const std::string file = File();
  ASSERT_TRUE(file == Line("127.0.0.1:22", first_) || file == Line("127.0.0.1:22", second_))
      << file;
  const size_t kept = file == Line("127.0.0.1:22", first_) ? 0 : 1;
  for (size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(bool(results[i]), i % 2 == kept) << i << ": " << ErrorText(results[i]);
  }
}

// As a user's own folder, and with it the home, often is.
TEST_F(SshHostKeys, AreKeptInAHomeNamedInLettersBeyondAscii) {
  const std::filesystem::path home = home_.path() / test::kFolderOfAnyName;
  ASSERT_OK(platform::WriteFile(home / "ssh_host_keys", Line("127.0.0.1:22", first_)));
  Paths().SetHomeDir(home.string());
  EXPECT_TRUE(ErrorText(CheckSshHostKey("127.0.0.1:22", second_)).starts_with("host key mismatch"));
  EXPECT_TRUE(Must(RecordSshHostKey("127.0.0.1:2022", second_)));
  EXPECT_EQ(Must(platform::ReadFile(home / "ssh_host_keys")),
            Line("127.0.0.1:22", first_) + Line("127.0.0.1:2022", second_));
}

TEST_F(SshHostKeys, KeepsNothingThatItCannotReadOrWriteAsOneLine) {
  for (const std::string_view server : {"", "a b:22", "a\n127.0.0.1:22"}) {
    EXPECT_FALSE(RecordSshHostKey(server, first_)) << server;
  }
  EXPECT_FALSE(std::filesystem::exists(Paths().SshHostKeys()));
  // What cannot be read might have kept another key.
  std::filesystem::create_directory(Paths().SshHostKeys());
  EXPECT_FALSE(CheckSshHostKey("127.0.0.1:22", first_));
}

}  // namespace
}  // namespace kestrune::outbound
