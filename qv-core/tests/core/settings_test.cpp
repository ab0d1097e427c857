// The settings store and the interface language.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "qv-core/tests/db/db_test_support.h"
#include "qv-core/db/library.h"
#include "qv-core/platform/platform_lang.h"
#include "qv-core/core/settings.h"

namespace qv {
namespace {

using testing::ScratchDir;

// Sets environment variables for one test and restores them afterwards.
class EnvGuard {
 public:
  // Sets the variable, or removes it when value is null, and remembers what it held before the
  // first change.
  void set(const char* name, const char* value) {
    // Only the first call for a name saves the old value. The language test sets QV_SYS_LANG once
    // per case, and saving each time would restore a case's value instead of the real one.
    if (!saved_.contains(name)) {
      const char* old = getenv(name);
      // The old value is copied into a string, because the pointer from getenv may no longer hold
      // once setenv changes the variable.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // Also runs when a failed ASSERT leaves the test early, so later tests in the same process do
  // not inherit the changed environment.
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  // An empty optional means that the variable was not set, which differs from being set to an
  // empty string and is restored by unsetting it.
  std::map<std::string, std::optional<std::string>> saved_;
};

// Writes the text as it is, past the setting_put functions, so a test can store values that they
// would not write.
void store_raw(Db& db, std::string_view key, std::string_view value) {
  testing::exec(db, "INSERT OR REPLACE INTO setting(workspace_id,key,value) VALUES(?1,?2,?3)",
                {kWorkspaceId, key, value});
}

TEST(Settings, StoredTextsReadStrictly) {
  ScratchDir dir;
  Db db = testing::open_migrated(dir.db_path());
  struct BoolCase {
    const char* stored;
    std::optional<bool> want;
  };
  // A stored value is a JSON text. White space around it is allowed, but the string "true", the
  // number 1, another letter case, trailing characters and an empty text read as nothing, not as
  // false.
  for (const auto& c : {BoolCase{"true", true}, BoolCase{"false", false}, BoolCase{" \t\r\ntrue\n ", true},
                        BoolCase{"\"true\"", std::nullopt}, BoolCase{"true x", std::nullopt},
                        BoolCase{"1", std::nullopt}, BoolCase{"TRUE", std::nullopt}, BoolCase{"", std::nullopt}}) {
    store_raw(db, kSettingAiOn, c.stored);
    EXPECT_EQ(setting_get_bool(db, kSettingAiOn), c.want) << c.stored;
  }
  struct SpeedCase {
    const char* stored;
    std::optional<uint32_t> want;
  };
  // The range is that of a 32-bit unsigned number: 4294967295 is the last that reads, and one more
  // gives nothing. 3.0 is refused although its value is whole.
  for (const auto& c : {SpeedCase{"3", 3u}, SpeedCase{"4294967295", 4294967295u}, SpeedCase{"3.0", std::nullopt},
                        SpeedCase{"-1", std::nullopt}, SpeedCase{"4294967296", std::nullopt},
                        SpeedCase{"\"3\"", std::nullopt}}) {
    store_raw(db, kSettingSpeed, c.stored);
    EXPECT_EQ(setting_get_speed(db, kSettingSpeed), c.want) << c.stored;
  }
  // The raw literal holds JSON escapes: the doubled backslash is read as one and \n as a line
  // break. The expected C++ string spells the same two characters.
  store_raw(db, kSettingNotesDir, R"("D:\\笔记\n")");
  EXPECT_EQ(setting_get_string(db, kSettingNotesDir), "D:\\笔记\n");
  // A record with a field of the wrong type reads as nothing. The reader does not fill in
  // defaults, so that choice stays with the caller.
  store_raw(db, kSettingParams, R"({"chunkChars":"many"})");
  EXPECT_FALSE(setting_get_params(db, kSettingParams));
  // A key with no row gives the same empty result as a text that does not read.
  EXPECT_FALSE(setting_get_bool(db, "never_stored"));
}

TEST(Settings, WritesReplaceTheOneRowAndReadBack) {
  ScratchDir dir;
  Db db = testing::open_migrated(dir.db_path());
  ASSERT_TRUE(setting_put_bool(db, kSettingPaused, true));
  ASSERT_TRUE(setting_put_bool(db, kSettingPaused, false));
  EXPECT_EQ(setting_get_bool(db, kSettingPaused), false);
  const DbValue params[] = {kWorkspaceId, kSettingPaused};
  // The read above would look right even with two rows, so the rows are counted: the second write
  // must have replaced the first.
  auto rows = query_count_dynamic(db, "SELECT COUNT(*) FROM setting WHERE workspace_id=?1 AND key=?2", params);
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, 1);

  // The quotes have to be escaped when stored and unescaped when read, or the stored text would
  // not be valid JSON.
  ASSERT_TRUE(setting_put_string(db, kSettingUpdateSkip, "V2.0 \"正式版\""));
  EXPECT_EQ(setting_get_string(db, kSettingUpdateSkip), "V2.0 \"正式版\"");
  ASSERT_TRUE(setting_put_speed(db, kSettingSpeed, 7));
  EXPECT_EQ(setting_get_speed(db, kSettingSpeed), 7u);

  IndexParams p = default_index_params();
  // One field is moved off its default, so a reader that merely returned the defaults would fail
  // here.
  p.workers = 4;
  ASSERT_TRUE(setting_put_params(db, kSettingParams, p));
  EXPECT_EQ(setting_get_params(db, kSettingParams), p);
  Rules r;
  r.images = false;
  ASSERT_TRUE(setting_put_rules(db, kSettingRules, r));
  EXPECT_EQ(setting_get_rules(db, kSettingRules), r);
  MailSettings m{"/home/u/邮件", 15, 5, 10, {"boss@example.com"}};
  ASSERT_TRUE(setting_put_mail(db, kSettingMail, m));
  EXPECT_EQ(setting_get_mail(db, kSettingMail), m);
}

TEST(Settings, ALockedLibraryReadsAsUnset) {
  // A rollback-journal file, so that another connection's exclusive lock
  // keeps readers out (in WAL mode readers are never blocked).
  ScratchDir dir;
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2(dir.db_path().c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
  Db db(raw);
  // The table is made by hand, which leaves the file in SQLite's default rollback-journal mode.
  // The primary key over both columns is what lets a write replace an existing row.
  testing::exec(db, "CREATE TABLE setting(workspace_id TEXT NOT NULL, key TEXT NOT NULL, value TEXT NOT NULL, "
                    "PRIMARY KEY(workspace_id, key))");
  ASSERT_TRUE(setting_put_bool(db, kSettingWatch, true));
  // Shows that the value can be read before the lock, so the empty result further down comes from
  // the lock alone.
  ASSERT_EQ(setting_get_bool(db, kSettingWatch), true);
  sqlite3* other_raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2(dir.db_path().c_str(), &other_raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  Db other(other_raw);
  testing::exec(other, "BEGIN EXCLUSIVE");
  // The reader gives up after 50 milliseconds, so the test does not wait long for a lock that is
  // released only after the read.
  sqlite3_busy_timeout(db.handle(), 50);
  // A failed read looks like a setting that was never stored, so a caller that falls back to a
  // default does so here too. The stored row is untouched and reads again after the commit.
  EXPECT_FALSE(setting_get_bool(db, kSettingWatch));
  testing::exec(other, "COMMIT");
  EXPECT_EQ(setting_get_bool(db, kSettingWatch), true);
}

TEST(UiLanguage, StoredPreferenceOrSystemLanguage) {
  ScratchDir dir;
  Db db = testing::open_migrated(dir.db_path());
  EnvGuard env;
  // Fixes the system language, so "auto" has a known outcome on any machine. It is Chinese, so a
  // stored "en" that was ignored would show.
  env.set("QV_SYS_LANG", "zh_CN");
  struct Case {
    std::optional<const char*> stored;
    const char* lang;
    const char* pref;
  };
  // Only the exact JSON strings "en", "zh-CN" and "auto" count. Another letter case, another
  // language, trailing characters or a bare en without quotes fall back to "auto" and the system
  // language.
  const Case cases[] = {
      {std::nullopt, "zh-CN", "auto"}, {R"("en")", "en", "en"},        {R"("zh-CN")", "zh-CN", "zh-CN"},
      {R"("auto")", "zh-CN", "auto"},  {R"("EN")", "zh-CN", "auto"},   {R"("zh-cn")", "zh-CN", "auto"},
      {R"("fr")", "zh-CN", "auto"},    {R"("en" x)", "zh-CN", "auto"}, {"en", "zh-CN", "auto"},
  };
  for (const auto& c : cases) {
    // Clears the row left by the case before, which the unset case needs in order to be truly
    // unset.
    testing::exec(db, "DELETE FROM setting WHERE key='ui_lang'");
    if (c.stored) store_raw(db, kSettingUiLang, *c.stored);
    UiLanguage got = read_ui_language(db);
    EXPECT_EQ(got.lang, c.lang) << (c.stored ? *c.stored : "unset");
    EXPECT_EQ(got.pref, c.pref) << (c.stored ? *c.stored : "unset");
  }
}

TEST(UiLanguage, SystemLanguageFromOverrideThenLocale) {
  EnvGuard env;
  // LC_ALL and LC_MESSAGES take precedence over LANG, so values from the machine running the test
  // would hide the LANG of each case.
  env.set("LC_ALL", nullptr);
  env.set("LC_MESSAGES", nullptr);
  struct Case {
    const char* sys_lang;  // nullptr: unset
    const char* locale;    // LANG
    const char* want;
  };
  // The override is trimmed and its letter case ignored. Once it holds anything readable it
  // decides alone: "de" gives English although LANG is Chinese. An empty, blank or invalid UTF-8
  // override is passed over and LANG is used; with neither, the result is English.
  const Case cases[] = {
      {" ZH_TW ", "en_US.UTF-8", "zh-CN"}, {"z", "zh_CN.UTF-8", "en"},   {"de", "zh_CN.UTF-8", "en"},
      {"fr", nullptr, "en"},               {"", "zh_CN.UTF-8", "zh-CN"}, {" \t", "zh_TW.UTF-8", "zh-CN"},
      {nullptr, "de_DE.UTF-8", "en"},      {nullptr, nullptr, "en"},     {"\xff", "zh_CN", "zh-CN"},
  };
  for (const auto& c : cases) {
    env.set("QV_SYS_LANG", c.sys_lang);
    env.set("LANG", c.locale);
    EXPECT_EQ(system_ui_language(), c.want) << (c.sys_lang ? c.sys_lang : "(unset)") << " / "
                                            << (c.locale ? c.locale : "(unset)");
  }
  env.set("QV_SYS_LANG", nullptr);
  env.set("LANG", "en_US.UTF-8");
  // With the override removed, LC_ALL wins over LANG, so the result is Chinese despite the English
  // LANG.
  env.set("LC_ALL", "zh_CN.UTF-8");
  EXPECT_EQ(system_ui_language(), "zh-CN");
}

}  // namespace
}  // namespace qv
