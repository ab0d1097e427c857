// "files.index_info" on a library seeded by the test: bad ids, removed files
// and sources, unhashed files, and vectors of two widths.
#include <gtest/gtest.h>

#include "qv-core/assembly/core_services.h"
#include "qv-core/maintenance/maintenance_install.h"
#include "qv-core/tests/commands/commands_fixture.h"

namespace qv::testing {
namespace {

// Asks files.index_info about rows it seeds itself and compares each answer in full. The fixture
// fills a local CoreServices through install_maintenance, copies only get_file_index_info from it
// into svc, and then seeds sources, files, text chunks and vectors. The test sends one id per
// table row: refusals are compared as exact text, records as parsed JSON. A last call checks that
// a successful query adds nothing to the log.
class FileIndexInfo : public CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    CoreServices s = default_core_services();
    install_maintenance(s);
    svc.get_file_index_info = s.command.get_file_index_info;
    // f_src_gone is live itself and only its source s2 is removed, while f_del still owns a text
    // chunk and a vector, so leftover index rows must not make it answer. The vectors of f_full
    // come as 768, 384, 768 and must be reported as [384,768], each width once and in ascending
    // order.
    ASSERT_TRUE(db_execute_batch(db(),
        "INSERT INTO source(id,workspace_id,label,path,created_by,created_at,deleted_at) VALUES "
        " ('s1','ws_personal','Docs','/d','user',1,NULL), ('s2','ws_personal','Gone','/g','user',1,5);"
        "INSERT INTO file(id,workspace_id,source_id,path,name,ext,size,mtime,sha256,created_at,updated_at,deleted_at) VALUES "
        " ('f_full','ws_personal','s1','/d/a.pdf','a','pdf',1,1,'ab12',1,1,NULL),"
        " ('f_new','ws_personal','s1','/d/b.txt','b','txt',1,1,NULL,1,1,NULL),"
        " ('f_del','ws_personal','s1','/d/c.txt','c','txt',1,1,'cc',1,1,9),"
        " ('f_src_gone','ws_personal','s2','/g/d.txt','d','txt',1,1,'dd',1,1,NULL);"
        "INSERT INTO search_chunks(workspace_id,file_id,page,content,content_normalized) VALUES "
        " ('ws_personal','f_full',1,'x','x'), ('ws_personal','f_full',2,'y','y'), ('ws_personal','f_del',1,'z','z');"
        "INSERT INTO vec_chunk(workspace_id,file_id,page,ord,content,model,dim,vec) VALUES "
        " ('ws_personal','f_full',1,0,'x','m2',768,x'00'), ('ws_personal','f_full',1,1,'x','m1',384,x'00'),"
        " ('ws_personal','f_full',2,0,'y','m2',768,x'00'), ('ws_personal','f_del',1,0,'z','m1',384,x'00');")
                    .has_value());
  }
};

TEST_F(FileIndexInfo, AnswersPerFileAndRefusesBadOrRemovedIds) {
  // These two sit on either side of the id length limit: 128 characters pass the argument check
  // and fail only in the lookup, 129 are refused as a bad request.
  const std::string id128(128, 'q');
  const std::string id129(129, 'q');
  struct Case {
    std::string args;
    std::string want;
  } cases[] = {
      {R"({"id":"f_full"})", R"({"sha256":"ab12","searchChunks":2,"vectorChunks":3,"vectorDimensions":[384,768]})"},
      {R"({"id":"f_new"})", R"({"sha256":null,"searchChunks":0,"vectorChunks":0,"vectorDimensions":[]})"},
      {R"({"id":"f_del"})", R"(ERR {"code":"E_NOT_FOUND","key":"err.ixinfo.fileNotFound","msg":"这个文件不存在，或已被删除"})"},
      {R"({"id":"f_src_gone"})", R"(ERR {"code":"E_NOT_FOUND","key":"err.ixinfo.fileNotFound","msg":"这个文件不存在，或已被删除"})"},
      {"{\"id\":\"" + id128 + "\"}", R"(ERR {"code":"E_NOT_FOUND","key":"err.ixinfo.fileNotFound","msg":"这个文件不存在，或已被删除"})"},
      {"{\"id\":\"" + id129 + "\"}", R"(ERR {"code":"E_BAD_REQUEST","key":"err.ixinfo.invalidFileId","msg":"文件编号无效，请重新选择文件"})"},
      {R"({"id":""})", R"(ERR {"code":"E_BAD_REQUEST","key":"err.ixinfo.invalidFileId","msg":"文件编号无效，请重新选择文件"})"},
      {R"({})", R"(ERR {"code":"E_BAD_REQUEST","key":"err.ixinfo.invalidFileId","msg":"文件编号无效，请重新选择文件"})"},
      {R"({"id":42})", R"(ERR {"code":"E_BAD_REQUEST","key":"err.ixinfo.invalidFileId","msg":"文件编号无效，请重新选择文件"})"},
  };
  for (const auto& c : cases) {
    std::string got = text("files.index_info", c.args);
    // Record key order is declared order; the error object is written with sorted keys.
    if (c.want.rfind("ERR ", 0) == 0) {
      EXPECT_EQ(got, c.want) << c.args.substr(0, 40);
    } else {
      // A successful case runs the command a second time to get the parsed record; the text from
      // the first run only explains a failure.
      auto r = call("files.index_info", c.args);
      ASSERT_TRUE(r.has_value()) << got;
      EXPECT_EQ(*r, J(c.want)) << c.args;
    }
  }
  // Counted after the loop, so whatever the refused calls logged does not matter here.
  size_t logged = logs().size();
  ASSERT_TRUE(call("files.index_info", R"({"id":"f_full"})").has_value());
  EXPECT_EQ(logs().size(), logged);
}

}  // namespace
}  // namespace qv::testing
