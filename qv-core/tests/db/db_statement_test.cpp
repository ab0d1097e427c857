// The statement wrapper: parameter-count check before running, strict column
// conversion, "no row" apart from failure, and one statement per call.
#include <gtest/gtest.h>

#include <functional>

#include "qv-core/tests/db/db_test_support.h"

namespace qv {
namespace {

using testing::exec;
using testing::scalar_int;
using testing::ScratchDir;

// Each test gets a new fixture, so a scratch folder, library file and empty table of its own. The
// columns of t have no declared type, so SQLite keeps every value in the storage class it arrives
// in: 'three' stays text beside integers in column a, which the conversion tests rely on.
class DbStatement : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testing::open_db(dir_.db_path());
    exec(db_, "CREATE TABLE t(a, b)");
  }
  // Declared before db_, so it is destroyed after it: the connection closes before the folder is
  // removed.
  ScratchDir dir_;
  Db db_;
};

TEST_F(DbStatement, WrongParameterCountFailsWithoutRunning) {
  struct Case {
    const char* name;
    std::vector<DbValue> params;
  };
  const Case cases[] = {
      {"none of two", {}},
      {"one too few", {DbValue(1)}},
      {"one too many", {DbValue(1), DbValue(2), DbValue(3)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = db_execute(db_, "INSERT INTO t(a,b) VALUES(?1,?2)", DbParams(c.params));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, DbErrorKind::ParameterCount);
    // The wrapper's own count refuses the call, so there is no SQLite result code to report and
    // the primary code is 0.
    EXPECT_EQ(r.error().primary_code(), 0);
    // SQLite treats an unbound parameter as NULL, so without the check the short cases would
    // insert a row and this count would no longer be 0.
    EXPECT_EQ(scalar_int(db_, "SELECT COUNT(*) FROM t"), 0) << "the statement ran";
  }
  // The same check guards readers and counts.
  auto q = db_query_row(db_, "SELECT a FROM t WHERE a=?1", {}, [](DbRow& r) { return r.i64(0); });
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(q.error().kind, DbErrorKind::ParameterCount);
  // The braces make a list of one element holding the value 1, against two placeholders.
  auto n = query_count_dynamic(db_, "SELECT COUNT(*) FROM t WHERE a=?1 AND b=?2", std::vector<DbValue>{1});
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().kind, DbErrorKind::ParameterCount);

  auto ok = db_execute(db_, "INSERT INTO t(a,b) VALUES(?1,?2)", {1, "x"});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, 1);
}

TEST_F(DbStatement, ParametersBindByKind) {
  std::optional<std::string> absent;
  std::optional<int64_t> some = 7;
  exec(db_, "INSERT INTO t(a,b) VALUES(?1,?2)", {absent, some});
  // SQLite has no boolean class: true must arrive as integer 1. The blob starts with a zero byte,
  // so a binding that stopped at the first zero would lose the rest.
  exec(db_, "INSERT INTO t(a,b) VALUES(?1,?2)", {true, DbBlob{0, 1, 2}});
  exec(db_, "INSERT INTO t(a,b) VALUES(?1,?2)", {std::string_view("文"), 2.5});
  EXPECT_EQ(scalar_int(db_, "SELECT COUNT(*) FROM t WHERE a IS NULL AND b=7"), 1);
  // The typeof test is needed because a real 1.0 would also compare equal to 1. The blob literal
  // matches only a blob of the same three bytes, not text.
  EXPECT_EQ(scalar_int(db_, "SELECT COUNT(*) FROM t WHERE a=1 AND typeof(a)='integer' AND b=x'000102'"), 1);
  EXPECT_EQ(scalar_int(db_, "SELECT COUNT(*) FROM t WHERE a='文' AND b=2.5"), 1);
}

// Each row: the SQL value in the column, the reader, and what must come out.
TEST_F(DbStatement, ColumnsConvertStrictly) {
  using Reader = std::function<std::string(DbRow&)>;
  // Turns any integer width into text, so readers with different result types fit one table and
  // compare as strings.
  auto str = [](auto v) { return std::to_string(v); };
  const Reader text = [](DbRow& r) { return r.text(0); };
  const Reader opt_text = [](DbRow& r) { return r.opt_text(0).value_or("<absent>"); };
  const Reader i64 = [&](DbRow& r) { return str(r.i64(0)); };
  const Reader opt_i64 = [&](DbRow& r) { auto v = r.opt_i64(0); return v ? str(*v) : "<absent>"; };
  const Reader u32 = [&](DbRow& r) { return str(r.u32(0)); };
  const Reader u64 = [&](DbRow& r) { return str(r.u64(0)); };
  const Reader u32_low = [&](DbRow& r) { return str(r.u32_low(0)); };
  const Reader u16_low = [&](DbRow& r) { return str(r.u16_low(0)); };
  const Reader flag = [](DbRow& r) { return r.flag(0) ? "true" : "false"; };
  struct Case {
    const char* value;
    // Points at one of the locals above, which therefore must outlive the table.
    const Reader* reader;
    const char* reader_name;
    std::optional<std::string> want;  // nullopt: must fail
    // Read only when want is nullopt; rows that expect a value leave it unused.
    DbErrorKind kind = DbErrorKind::ColumnType;
  };
  // The ranges sit on their edges: 4294967295 is the largest u32 and 4294967296 is one too many.
  // The _low readers keep the low bits instead of failing: 4294967297 is 2^32 + 1 and gives 1,
  // 65537 is 2^16 + 1 and gives 1, and -1 has all bits set and gives 4294967295. They still refuse
  // a wrong type, as '1' shows. The byte ff is text to SQLite but never occurs in valid UTF-8.
  const Case cases[] = {
      {"'abc'", &text, "text", "abc"},
      {"'中文'", &text, "text", "中文"},
      {"5", &text, "text", std::nullopt},
      {"NULL", &text, "text", std::nullopt},
      {"x'6162'", &text, "text", std::nullopt},
      {"CAST(x'ff' AS TEXT)", &text, "text", std::nullopt, DbErrorKind::InvalidUtf8},
      {"NULL", &opt_text, "opt_text", "<absent>"},
      {"'x'", &opt_text, "opt_text", "x"},
      {"3", &opt_text, "opt_text", std::nullopt},
      {"42", &i64, "i64", "42"},
      {"-9223372036854775808", &i64, "i64", "-9223372036854775808"},
      {"'42'", &i64, "i64", std::nullopt},
      {"4.0", &i64, "i64", std::nullopt},
      {"NULL", &i64, "i64", std::nullopt},
      {"NULL", &opt_i64, "opt_i64", "<absent>"},
      {"'1'", &opt_i64, "opt_i64", std::nullopt},
      {"4294967295", &u32, "u32", "4294967295"},
      {"0", &u32, "u32", "0"},
      {"4294967296", &u32, "u32", std::nullopt, DbErrorKind::ColumnRange},
      {"-1", &u32, "u32", std::nullopt, DbErrorKind::ColumnRange},
      {"9223372036854775807", &u64, "u64", "9223372036854775807"},
      {"-1", &u64, "u64", std::nullopt, DbErrorKind::ColumnRange},
      {"4294967297", &u32_low, "u32_low", "1"},
      {"-1", &u32_low, "u32_low", "4294967295"},
      {"65537", &u16_low, "u16_low", "1"},
      {"'1'", &u16_low, "u16_low", std::nullopt},
      {"2", &flag, "flag", "true"},
      {"0", &flag, "flag", "false"},
      {"NULL", &flag, "flag", std::nullopt},
      {"'true'", &flag, "flag", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.reader_name) + " of " + c.value);
    // The value is spliced in as an SQL literal, not bound, so the literal alone decides the
    // column's storage class.
    const std::string sql = std::string("SELECT ") + c.value;
    auto r = db_query_row(db_, sql, {}, [&](DbRow& row) { return (*c.reader)(row); });
    // The result has two layers: the outer one fails on an error, the inner one is empty when no
    // row came.
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << r.error().msg;
      ASSERT_TRUE(r->has_value());
      EXPECT_EQ(**r, *c.want);
    } else {
      // The streamed text is evaluated only when the assertion fails, that is when r holds a
      // value, so reading through r is valid there.
      ASSERT_FALSE(r.has_value()) << "converted to " << (r->has_value() ? **r : "<no row>");
      EXPECT_EQ(r.error().kind, c.kind) << r.error().msg;
      EXPECT_FALSE(r.error().msg.empty());
    }
  }
}

TEST_F(DbStatement, NoRowIsNotAFailure) {
  auto none = db_query_row(db_, "SELECT a FROM t WHERE a=?1", {DbValue(1)}, [](DbRow& r) { return r.i64(0); });
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  auto failed = db_query_row(db_, "SELECT a FROM missing_table", {}, [](DbRow& r) { return r.i64(0); });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().primary_code(), SQLITE_ERROR);
  EXPECT_EQ(failed.error().msg, "no such table: missing_table");

  auto empty_list = db_query_list(db_, "SELECT a FROM t", {}, [](DbRow& r) { return r.i64(0); });
  ASSERT_TRUE(empty_list.has_value());
  EXPECT_TRUE(empty_list->empty());
}

TEST_F(DbStatement, ListReadsAllRowsOrFailsWhole) {
  exec(db_, "INSERT INTO t(a,b) VALUES(1,'x'),(2,'y'),('three','z'),(4,'w')");
  auto all = db_query_list(db_, "SELECT b FROM t ORDER BY rowid", {}, [](DbRow& r) { return r.text(0); });
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all, (std::vector<std::string>{"x", "y", "z", "w"}));
  // The first two rows convert, the third holds 'three' and fails; the caller gets the error, not
  // the list 1, 2.
  auto bad = db_query_list(db_, "SELECT a FROM t ORDER BY rowid", {}, [](DbRow& r) { return r.i64(0); });
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, DbErrorKind::ColumnType);
}

TEST_F(DbStatement, OneStatementPerCall) {
  auto two = db_execute(db_, "INSERT INTO t(a) VALUES(1); DELETE FROM t", {});
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error().kind, DbErrorKind::MultipleStatements);
  // Had the INSERT run before the refusal, the count would be 1.
  EXPECT_EQ(scalar_int(db_, "SELECT COUNT(*) FROM t"), 0);
  // A trailing semicolon, blanks or a comment are no second statement.
  EXPECT_TRUE(db_execute(db_, "INSERT INTO t(a) VALUES(1); -- done\n ;", {}).has_value());

  // The table now holds one row, so this SELECT really yields one, which db_execute reports as an
  // error.
  auto rows = db_execute(db_, "SELECT a FROM t", {});
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error().kind, DbErrorKind::ReturnedRows);
}

TEST_F(DbStatement, BatchStopsAtFirstFailureKeepingEarlierStatements) {
  // No transaction surrounds the batch, so the first INSERT is already committed when the second
  // statement fails, and the third is never reached. A caller that needs all or nothing must open
  // a transaction itself.
  auto r = db_execute_batch(db_, "INSERT INTO t(a) VALUES(1); INSERT INTO nowhere VALUES(2); INSERT INTO t(a) VALUES(3);");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().msg, "no such table: nowhere");
  EXPECT_EQ(scalar_int(db_, "SELECT COUNT(*) FROM t"), 1);
  EXPECT_EQ(scalar_int(db_, "SELECT a FROM t"), 1);
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// The read-write library connection keeps statements by their text: the same
// text comes back as the same statement, reset to its first row and unbound,
// and a text in use twice at once gives two statements.
TEST(DbStatementCache, ReuseGivesAResetUnboundStatement) {
  testing::ScratchDir dir;
  auto opened = open_library_db(dir.db_path());
  ASSERT_TRUE(opened.has_value());
  Db db = std::move(*opened);
  testing::exec(db, "CREATE TABLE n(v INTEGER)");
  testing::exec(db, "INSERT INTO n(v) VALUES(1),(2),(3)");
  const std::string_view ordered = "SELECT v FROM n WHERE v >= ?1 ORDER BY v";
  // Steps once and reads the first column; -1 stands for NULL and cannot be mistaken for a stored
  // value, as those are all positive.
  auto first_value = [](DbStmt& st) {
    auto step = st.step();
    EXPECT_TRUE(step.has_value() && *step);
    return sqlite3_column_type(st.handle(), 0) == SQLITE_NULL ? -1 : sqlite3_column_int64(st.handle(), 0);
  };

  // Kept past the statement's scope only to compare addresses.
  sqlite3_stmt* handle = nullptr;
  {
    auto st = db_prepare(db, ordered);
    ASSERT_TRUE(st.has_value());
    handle = st->handle();
    const DbValue from[] = {2};
    ASSERT_TRUE(st->bind(from));
    // With 2 bound, rows 2 and 3 match; only 2 is read, so 3 is still pending when the scope ends.
    EXPECT_EQ(first_value(*st), 2);
    // Dropped mid-way, with a row still pending and a value bound.
  }
  {
    auto again = db_prepare(db, ordered);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->handle(), handle);
    // Unbound: ?1 is NULL, so no row matches; the earlier row is not resumed.
    auto step = again->step();
    ASSERT_TRUE(step.has_value());
    // A binding left at 2 would give a row here, and so would a statement that resumed at 3.
    EXPECT_FALSE(*step);
    // A second user of the same text while the first holds it.
    auto other = db_prepare(db, ordered);
    ASSERT_TRUE(other.has_value());
    EXPECT_NE(other->handle(), again->handle());
    const DbValue from[] = {1};
    ASSERT_TRUE(other->bind(from));
    EXPECT_EQ(first_value(*other), 1);
  }
  // A reset statement holds no read transaction: another connection can write
  // and checkpoint through while statements sit idle in the cache.
  auto writer = testing::open_db(dir.db_path());
  testing::exec(writer, "INSERT INTO n(v) VALUES(4)");
  // A read left open on this connection would keep its old WAL snapshot and count 3.
  EXPECT_EQ(testing::scalar_int(db, "SELECT COUNT(*) FROM n"), 4);
}

}  // namespace
}  // namespace qv
