// Credential stores: the in-memory store and the AES-256-GCM file store.
#include <sys/stat.h>

#include "qv-core/tests/db/db_test_support.h"
#include "qv-core/platform/credentials.h"
#include "qv-core/tests/platform/held_drive.h"

namespace qv::testing {
namespace {

TEST(CredentialStores, EveryStoreKeepsOneSecretPerServiceAndUser) {
  ScratchDir dir;
  MemoryCredentialStore mem;
  EncryptedFileCredentialStore file(dir.path() / "data" / "credentials.bin", dir.path() / "cfg" / "credentials.key");
  for (CredentialStore* s : std::initializer_list<CredentialStore*>{&mem, &file}) {
    EXPECT_EQ(s->read("Orrindesk", "llm:openai").value(), std::nullopt);
    EXPECT_TRUE(s->remove("Orrindesk", "llm:openai").has_value());  // removing nothing is fine
    ASSERT_TRUE(s->write("Orrindesk", "llm:openai", "sk-one").has_value());
    ASSERT_TRUE(s->write("Orrindesk", "llm:deepseek", "sk-two").has_value());
    ASSERT_TRUE(s->write("Orrindesk", "llm:openai", "sk-three").has_value());
    EXPECT_EQ(s->read("Orrindesk", "llm:openai").value(), "sk-three");
    EXPECT_EQ(s->read("Other", "llm:openai").value(), std::nullopt);
    ASSERT_TRUE(s->remove("Orrindesk", "llm:openai").has_value());
    EXPECT_EQ(s->read("Orrindesk", "llm:openai").value(), std::nullopt);
    EXPECT_EQ(s->read("Orrindesk", "llm:deepseek").value(), "sk-two");
  }
  mem.set_failing(true);
  EXPECT_FALSE(mem.read("Orrindesk", "llm:deepseek").has_value());
  EXPECT_FALSE(mem.write("Orrindesk", "llm:deepseek", "x").has_value());
  EXPECT_EQ(llm_credential_user("deepseek"), "llm:deepseek");
}

// The key lies in the home folder's settings, which may be on a share: while
// its drive does not answer, the store says so at once and touches nothing
// there; once it answers again, the secret reads as before.
TEST(CredentialStores, AKeyOnADriveThatDoesNotAnswerIsOnlyLookedAtThroughTheGate) {
  HeldDrive drive;
  if (drive.folder().empty()) GTEST_SKIP() << "no drive of its own to stand for a hung one (/dev/shm)";
  ScratchDir dir;
  EncryptedFileCredentialStore file(dir.path() / "data" / "credentials.bin", drive.folder() / "cfg" / "credentials.key");
  ASSERT_TRUE(file.write("Orrindesk", "llm:openai", "sk-one").has_value());
  ASSERT_TRUE(drive.hold());
  const std::string words = "the drive holding the credential key does not answer";
  auto read = file.read("Orrindesk", "llm:openai");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), words);
  auto written = file.write("Orrindesk", "llm:openai", "sk-two");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), words);
  drive.release();
  EXPECT_EQ(file.read("Orrindesk", "llm:openai").value(), "sk-one");
}

TEST(CredentialStores, TheFileHoldsNoSecretInTheClearAndRefusesTampering) {
  ScratchDir dir;
  auto store_path = dir.path() / "data" / "credentials.bin";
  auto key_path = dir.path() / "cfg" / "credentials.key";
  {
    // The folders the store makes for its files are the owner's alone, whatever the umask.
    const mode_t umask_before = ::umask(022);
    EncryptedFileCredentialStore s(store_path, key_path);
    const bool written = s.write("Orrindesk", "llm:openai", "sk-plaintext-canary").has_value();
    ::umask(umask_before);
    ASSERT_TRUE(written);
  }
  std::string sealed = read_bytes(store_path);
  EXPECT_EQ(sealed.find("sk-plaintext-canary"), std::string::npos);
  EXPECT_EQ(sealed.find("llm:openai"), std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat(key_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(::stat(store_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& folder : {key_path.parent_path(), store_path.parent_path()}) {
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }

  // A second store over the same files reads what the first wrote.
  EncryptedFileCredentialStore again(store_path, key_path);
  EXPECT_EQ(again.read("Orrindesk", "llm:openai").value(), "sk-plaintext-canary");

  // One flipped byte fails the tag check.
  std::string bad = sealed;
  bad[bad.size() / 2] ^= 0x01;
  write_bytes(store_path, bad);
  EXPECT_FALSE(again.read("Orrindesk", "llm:openai").has_value());
  EXPECT_FALSE(again.write("Orrindesk", "llm:x", "y").has_value());  // nothing is overwritten blindly

  // Another key cannot open it either.
  write_bytes(store_path, sealed);
  write_bytes(key_path, std::string(32, 'k'));
  EXPECT_FALSE(again.read("Orrindesk", "llm:openai").has_value());
}

}  // namespace
}  // namespace qv::testing
