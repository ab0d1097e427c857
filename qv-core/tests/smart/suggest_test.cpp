// "Sort for me" end to end on planted clusters, and turning its groups into
// folders: names, words, rule counts, colours, levels, the group cap, clusters
// no scene names, the two no-vector errors, and apply's checks, numbered names
// and pins.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <tuple>

#include "qv-core/engine/vectors.h"
#include "qv-core/smart/suggest.h"
#include "qv-core/tests/smart/smart_fixture.h"
#include "qv-search/synonyms.h"

namespace qv::testing {
namespace {

class SortForMe : public SmartTest {
 protected:
  // One chunk row of the file: the vector as little-endian floats, and the
  // passage it was made from.
  void add_chunk(const std::string& file, const std::vector<float>& v, std::string_view model = kVectorRowModelBare,
                 const std::string& content = "") {
    DbBlob blob(v.size() * 4);
    std::memcpy(blob.data(), v.data(), blob.size());  // the test machine is little-endian
    exec(db(), "INSERT INTO vec_chunk(workspace_id,file_id,page,ord,content,model,dim,vec) "
               "VALUES('ws_personal',?1,1,0,?5,?2,?3,?4)",
         {file, std::string(model), static_cast<int64_t>(v.size()), blob, content});
  }
  std::vector<float> axis(size_t k, size_t dim = 16, float extra = 0) {
    std::vector<float> v(dim, 0.0f);
    v[k] = 1.0f;
    v[(k + 1) % dim] = extra;
    return v;
  }
  // A unit vector at similarity `cos` to axis k, leaning towards axis k + 1.
  std::vector<float> near_axis(size_t k, float cos, size_t dim = 16) {
    std::vector<float> v(dim, 0.0f);
    v[k] = cos;
    v[(k + 1) % dim] = std::sqrt(1.0f - cos * cos);
    return v;
  }
  void synonyms(const std::string& scene, const std::vector<std::string>& words) {
    ASSERT_TRUE(search::add_synonym_group(*core->keyword_index, "ws_personal", scene, words).has_value());
  }
  // Files of one chunk each, created in order from `at` on: id, vector, and
  // text (of the file and of its one passage).
  void plant(int64_t at, const std::vector<std::tuple<std::string, std::vector<float>, std::string>>& files) {
    for (const auto& [id, v, text] : files) {
      add_file(id, id + ".txt", text, "txt", 1, at++);
      add_chunk(id, v, kVectorRowModel, text);
    }
  }
  // Each group as "name" and the answer's fields named, space-separated.
  std::vector<std::string> group_lines(const Json& r, const std::vector<std::string>& fields) {
    std::vector<std::string> out;
    for (const auto& g : *r.find("groups")->as_array()) {
      std::string line = *g.find("name")->as_string();
      for (const auto& f : fields) line += " " + json_write(*g.find(f));
      out.push_back(std::move(line));
    }
    return out;
  }
  Json suggest(std::string_view args = "{}") {
    auto r = dispatch_command(core, svc, "smart.suggest", J(args));
    EXPECT_TRUE(r.has_value()) << (r ? "" : json_write(r.error().to_json()));
    return r ? *r : Json::object();
  }
};

TEST_F(SortForMe, PlantedClustersAreNamedFromTheirScenes) {
  // Four contracts, three minutes, one photo; one more contract without vectors.
  for (int i = 0; i < 4; ++i) {
    const std::string id = "c" + std::to_string(i);
    add_file(id, id + ".txt", "zorblax agreement text", "txt", 1, 10 + i);
    add_chunk(id, axis(0, 16, 0.1f * static_cast<float>(i)));
    add_chunk(id, axis(0));  // chunks of one file are summed
  }
  for (int i = 0; i < 3; ++i) {
    const std::string id = "m" + std::to_string(i);
    add_file(id, id + ".txt", "quuxite meeting notes", "txt", 1, 20 + i);
    add_chunk(id, axis(1), kVectorRowModel);  // the tag the engine writes now
  }
  add_file("p", "p.txt", "holiday", "txt", 1, 30);
  add_chunk("p", axis(2));
  add_chunk("p", std::vector<float>(8, 1.0f));  // another length: ignored
  add_file("late", "late.txt", "zorblax draft", "txt", 1, 40);
  add_chunk("late", axis(0), "other-model");  // another model: not read
  add_file("gone", "gone.txt", "quuxite", "txt", 1, 50);
  add_chunk("gone", axis(1));
  delete_file("gone");
  synonyms("合同", {"zorblax", "zorblaxes"});
  synonyms("会议", {"quuxite", "quuxites"});

  Json r = suggest(R"({"level":"Fine"})");
  r.as_object()->erase("ms");
  EXPECT_EQ(json_write(r),
            R"({"groups":[)"
            R"({"byRule":4,"color":"blue","count":4,"extra":1,"files":["c0","c1","c2","c3"],"key":"g1","name":"合同","scenes":["合同"],"words":["zorblax"]},)"
            R"({"byRule":3,"color":"green","count":3,"extra":0,"files":["m0","m1","m2"],"key":"g2","name":"会议","scenes":["会议"],"words":["quuxite"]}],)"
            R"("level":"medium","other":["p"],"skipped":1,"total":8})");
  EXPECT_EQ(logs().back().msg, "帮我分类（medium）：8 个文件分成 2 组，其他 1 个，用时 " +
                                   logs().back().msg.substr(logs().back().msg.find("用时 ") + 7));
  EXPECT_EQ(scalar_int(db(), "SELECT COUNT(*) FROM smart_folder"), 0);
}

TEST_F(SortForMe, EachLevelClustersAtItsOwnThresholdAndAnyOtherValueIsMedium) {
  // Pair a at similarity 0.60, pair b at 0.64: "coarse" (0.58) makes both
  // groups, "medium" (0.62) only b, "fine" (0.66) none.
  plant(1, {{"a0", axis(0), "alphaqq"}, {"a1", near_axis(0, 0.60f), "alphaqq"},
            {"b0", axis(4), "bravoqq"}, {"b1", near_axis(4, 0.64f), "bravoqq"}});
  synonyms("甲组", {"alphaqq", "alphaqqs"});
  synonyms("乙组", {"bravoqq", "bravoqqs"});
  struct Case {
    const char* args;
    const char* level;
    std::vector<std::string> groups;
  } cases[] = {
      {R"({"level":"coarse"})", "coarse", {"甲组", "乙组"}},
      {R"({"level":"medium"})", "medium", {"乙组"}},
      {R"({"level":"fine"})", "fine", {}},
      {"{}", "medium", {"乙组"}},
      {R"({"level":5})", "medium", {"乙组"}},
      {R"({"level":""})", "medium", {"乙组"}},
      {R"({"level":"Coarse"})", "medium", {"乙组"}},
      {R"({"level":"gröber"})", "medium", {"乙组"}},
  };
  for (const auto& c : cases) {
    Json r = suggest(c.args);
    EXPECT_EQ(*r.find("level")->as_string(), c.level) << c.args;
    EXPECT_EQ(group_lines(r, {}), c.groups) << c.args;
    size_t in_groups = 0;
    for (const auto& g : *r.find("groups")->as_array()) {
      in_groups += static_cast<size_t>(g.find("count")->as_i64().value_or(0));
    }
    EXPECT_EQ(in_groups + r.find("other")->as_array()->size(), 4u) << c.args;
  }
}

TEST_F(SortForMe, AClusterNoSceneNamesGoesToOtherHoweverLarge) {
  // Eight files of one meaning that no scene names, though every one of them
  // says "plainqq" and no other file does: "杂项" finds half of them,
  // and the same share (one of two) of the files outside, so it scores 0. The
  // pair beside them is named by its own scene; "杂项", finding one of its two
  // files and four of the eight outside, scores 0 there too. A synonym group
  // that finds nothing is not in the scene list.
  std::vector<std::tuple<std::string, std::vector<float>, std::string>> files;
  for (int i = 0; i < 8; ++i) {
    files.emplace_back("t" + std::to_string(i), axis(0, 16, 0.01f * static_cast<float>(i)),
                       i < 4 ? "plainqq miscqq" : "plainqq");
  }
  files.emplace_back("m0", axis(1), "quuxite miscqq");
  files.emplace_back("m1", axis(1), "quuxite");
  plant(1, files);
  synonyms("杂项", {"miscqq", "miscqqs"});
  synonyms("会议", {"quuxite", "quuxites"});
  synonyms("空组", {"nothingqq", "nothingqqs"});

  auto scenes = build_scene_list(*core);
  ASSERT_TRUE(scenes.has_value());
  std::vector<std::string> names;
  for (const auto& s : *scenes) names.push_back(s.scene);
  EXPECT_NE(std::find(names.begin(), names.end(), "会议"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "空组"), names.end());

  Json r = suggest();
  EXPECT_EQ(group_lines(r, {"scenes", "words", "files"}),
            (std::vector<std::string>{R"(会议 ["会议"] ["quuxite"] ["m0","m1"])"}));
  EXPECT_EQ(json_write(*r.find("other")), R"(["t0","t1","t2","t3","t4","t5","t6","t7"])");
}

TEST_F(SortForMe, AClusterOfEveryFileIsNamedWithAIOffAndNoEngine) {
  // The cluster holds every file with a vector, so its outside count is 1:
  // the scene scores 1, not a division by zero (a file the scene finds that
  // has no vector would count against it). Neither the AI switch nor an
  // engine is asked while vectors exist.
  plant(1, {{"a", axis(0), "quuxite"}, {"b", axis(0, 16, 0.1f), "quuxite"}, {"c", axis(0, 16, 0.2f), "quuxite"}});
  add_file("novec", "novec.txt", "holiday");
  synonyms("会议", {"quuxite", "quuxites"});
  core->ai_on = false;
  Json r = suggest();
  r.as_object()->erase("ms");
  EXPECT_EQ(json_write(r),
            R"({"groups":[{"byRule":3,"color":"blue","count":3,"extra":0,"files":["a","b","c"],"key":"g1",)"
            R"("name":"会议","scenes":["会议"],"words":["quuxite"]}],)"
            R"("level":"medium","other":[],"skipped":1,"total":3})");
}

TEST_F(SortForMe, TwelveGroupsAtMostWithNumberedNamesAndCyclingColours) {
  const char* words[] = {"alphazz", "bravozz", "charliezz", "deltazz", "echozz", "foxtrotzz", "golfzz",
                         "hotelzz", "indiazz", "julietzz", "kilozz", "limazz", "mikezz"};
  for (size_t k = 0; k < 13; ++k) {
    for (int i = 0; i < 2; ++i) {
      const std::string id = std::string(1, static_cast<char>('a' + k)) + std::to_string(i);
      add_file(id, id + ".txt", words[k], "txt", 1, static_cast<int64_t>(k * 10 + i));
      add_chunk(id, axis(k));
    }
    synonyms("同名", {words[k], std::string(words[k]) + "s"});
  }
  Json r = suggest();
  const auto& groups = *r.find("groups")->as_array();
  ASSERT_EQ(groups.size(), 12u);
  const char* colors[] = {"blue", "green", "orange", "purple", "red", "gray"};
  for (size_t g = 0; g < 12; ++g) {
    EXPECT_EQ(*groups[g].find("key")->as_string(), "g" + std::to_string(g + 1));
    EXPECT_EQ(*groups[g].find("name")->as_string(), g == 0 ? "同名" : "同名（" + std::to_string(g + 1) + "）");
    EXPECT_EQ(*groups[g].find("color")->as_string(), colors[g % 6]);
  }
  EXPECT_EQ(json_write(*r.find("other")), R"(["m0","m1"])");
}

TEST_F(SortForMe, WithoutVectorsTheEngineDecidesTheError) {
  add_file("a", "a.txt", "x");
  EXPECT_EQ(text("smart.suggest"),
            R"(ERR {"code":"E_NEED_AI","key":"err.suggest.aiEngineRequired","msg":"“帮我分类”要先安装 AI 引擎：它按文件内容的意思分组"})");
  auto s = std::make_shared<CoreServices>(services);
  s->command.engine_installed = [](CoreState&) { return true; };
  core->services = s;
  EXPECT_EQ(text("smart.suggest"),
            R"(ERR {"code":"E_NO_VECTORS","key":"err.suggest.fileProcessingIncomplete","msg":"AI 引擎还在读文件的意思。等任务中心里的任务做完，再点“帮我分类”"})");
  // One file with vectors: no group, the file is "other".
  add_chunk("a", axis(0));
  Json r = suggest();
  EXPECT_EQ(json_write(*r.find("groups")), "[]");
  EXPECT_EQ(json_write(*r.find("other")), R"(["a"])");
}

TEST_F(SortForMe, ApplyChecksBeforeCreatingAnything) {
  struct Case {
    std::string args;
    std::string key;
  } cases[] = {
      {"{}", "err.suggest.groupSelectionRequired"},
      {R"({"groups":{}})", "err.suggest.groupSelectionRequired"},
      {R"({"groups":[]})", "err.suggest.groupSelectionRequired"},
      {R"({"groups":[{"name":"A","words":["x"]},{"name":"B","words":["  ",5]}]})", "err.suggest.groupWordRequired"},
      {R"({"groups":[{"name":"A","words":["x"]},"B"]})", "err.suggest.groupWordRequired"},
      {R"({"groups":[{"name":"A","words":"x"}]})", "err.suggest.groupWordRequired"},
      {R"({"groups":[{"name":5,"words":["x"]}]})", "err.suggest.groupNamesRequired"},
      {R"({"groups":[{"name":"   ","words":["x"]}]})", "err.suggest.groupNamesRequired"},
  };
  for (const auto& c : cases) {
    auto r = dispatch_command(core, svc, "smart.suggest_apply", J(c.args));
    ASSERT_FALSE(r.has_value()) << c.args;
    EXPECT_EQ(r.error().key.value_or(""), c.key) << c.args;
    EXPECT_EQ(scalar_int(db(), "SELECT COUNT(*) FROM smart_folder"), 0) << c.args;
  }
  std::string many = R"({"groups":[)";
  for (int i = 0; i < 10'000; ++i) many += std::string(i ? "," : "") + R"({"name":"n","words":["w"]})";
  many += "]}";
  EXPECT_EQ(text("smart.suggest_apply", many),
            R"(ERR {"args":{"have":"0","left":"50","max_folders":"50"},"code":"E_LIMIT","key":"err.suggest.smartFolderLimitForGroups","msg":"智能文件夹最多 50 个，现在已有 0 个，这次只能再建 50 个。少勾几组，或先删掉不用的"})");
  for (int i = 0; i < 48; ++i) create("f" + std::to_string(i), R"({"exts":["pdf"]})");
  EXPECT_EQ(text("smart.suggest_apply",
                 R"({"groups":[{"name":"a","words":["x"]},{"name":"b","words":["x"]},{"name":"c","words":["x"]}]})"),
            R"(ERR {"args":{"have":"48","left":"2","max_folders":"50"},"code":"E_LIMIT","key":"err.suggest.smartFolderLimitForGroups","msg":"智能文件夹最多 50 个，现在已有 48 个，这次只能再建 2 个。少勾几组，或先删掉不用的"})");
  EXPECT_TRUE(text("smart.suggest_apply", R"({"groups":[{"name":"a","words":["x"]},{"name":"b","words":["x"]}]})")
                  .starts_with(R"({"created":[)"));
}

TEST_F(SortForMe, ApplyNamesColoursAndPins) {
  add_file("w1", "w1.txt", "zorblax");
  add_file("o1", "o1.txt", "other");
  add_file("o2", "o2.txt", "other");
  add_file("dead", "dead.txt", "other");
  delete_file("dead");
  create("X", R"({"exts":["pdf"]})");
  const std::string a29(29, 'a');
  create(a29, R"({"exts":["pdf"]})");
  const std::string a40(40, 'b');
  Json args = J(R"({"groups":[
      {"name":"X","words":["zorblax"],"files":["w1","dead","nobody",7]},
      {"name":" X ","words":["zorblax"],"color":"red","files":["o1","o2","w1"]},
      {"name":"X","words":["zorblax"],"color":"pink"},
      {"name":")" + a29 + R"(","words":["zorblax"]},
      {"name":")" + a40 + R"(","words":["zorblax",3]}]})");
  auto r = dispatch_command(core, svc, "smart.suggest_apply", args);
  ASSERT_TRUE(r.has_value()) << json_write(r.error().to_json());
  const auto& created = *r->find("created")->as_array();
  ASSERT_EQ(created.size(), 5u);
  const std::vector<std::string> names{"X（2）", "X（3）", "X（4）", std::string(27, 'a') + "（2）", std::string(30, 'b')};
  const std::vector<int64_t> pinned{0, 2, 0, 0, 0};
  const std::vector<std::string> colors{"blue", "red", "orange", "purple", "red"};
  for (size_t i = 0; i < 5; ++i) {
    const std::string id = *created[i].find("id")->as_string();
    EXPECT_EQ(*created[i].find("name")->as_string(), names[i]);
    EXPECT_EQ(created[i].find("pinned")->as_i64(), pinned[i]) << i;
    EXPECT_EQ(scalar_text(db(), "SELECT color FROM smart_folder WHERE id=?1", {id}), colors[i]) << i;
  }
  const std::string first = *created[0].find("id")->as_string();
  const std::string second = *created[1].find("id")->as_string();
  EXPECT_EQ(scalar_text(db(), "SELECT detail FROM change_log WHERE entity_id=?1 AND action='suggest_apply'", {first}),
            "手动加入 0 个");
  EXPECT_EQ(members(first).size(), 1u);
  const auto m = members(second);
  EXPECT_EQ(m.size(), 3u);
  EXPECT_EQ(m.at("o1"), R"({"k":"pin","pin":true})");
  EXPECT_EQ(scalar_text(db(), "SELECT rule FROM smart_folder WHERE name=?1", {std::string(30, 'b')}),
            R"({"words":["zorblax"],"onlyName":false,"syn":true,"exclude":[],"exts":[],"sources":[],"time":null})");
}

}  // namespace
}  // namespace qv::testing
