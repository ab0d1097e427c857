// "Sort for me" end to end on planted clusters, and turning its groups into
// folders: names, words, rule counts, colours, the group cap, the two
// no-vector errors, and apply's checks, numbered names and pins.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "qv-core/engine/vectors.h"
#include "qv-core/smart/suggest.h"
#include "qv-core/tests/smart/smart_fixture.h"
#include "qv-search/synonyms.h"

namespace qv::testing {
namespace {

class SortForMe : public SmartTest {
 protected:
  // One chunk row of the file: the vector as little-endian floats.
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
  void synonyms(const std::string& scene, const std::vector<std::string>& words) {
    ASSERT_TRUE(search::add_synonym_group(*core->keyword_index, "ws_personal", scene, words).has_value());
  }
  // Files of one chunk each, on an axis of their own meaning: `passage` is the
  // chunk's text, `text` what the keyword index reads (the passage when null).
  struct Planted {
    const char* id;
    size_t axis;
    const char* passage;
    const char* text = nullptr;
  };
  // One more file of one chunk at creation time `at`, which moves on.
  void add_single(int64_t& at, const std::string& id, const std::string& text, const std::vector<float>& v) {
    add_file(id, id + ".txt", text, "txt", 1, at++);
    add_chunk(id, v, kVectorRowModel, text);
  }
  // Answers the next free creation time.
  int64_t plant(const std::vector<Planted>& files) {
    int64_t at = 1;
    for (const auto& f : files) {
      add_file(f.id, std::string(f.id) + ".txt", f.text ? f.text : f.passage, "txt", 1, at++);
      add_chunk(f.id, axis(f.axis), kVectorRowModel, f.passage);
    }
    return at;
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

TEST_F(SortForMe, AClusterNoSceneFitsIsNamedFromWordsItsOwnFilesUseAndOthersDoNot) {
  // No synonym scene finds any of these. Every file says "file", so that word
  // names nothing; the two "x" files share nothing else and stay unnamed.
  int64_t at = plant({
      {"d0", 0, "doveadm mailbox quota file"}, {"d1", 0, "doveadm mailbox kick file"},
      {"d2", 0, "Doveadm mailbox password file"}, {"v0", 1, "dvips printer file"},
      {"v1", 1, "dvitype printer file"}, {"x0", 2, "file"}, {"x1", 2, "file"},
      {"c0", 3, "龙虾螃蟹 file"}, {"c1", 3, "螃蟹龙虾 file"},
  });
  synonyms("合同", {"zorblax", "zorblaxes"});
  add_file("z", "z.txt", "zorblax", "txt", 1, at++);  // the scene finds a file, not these clusters

  Json r = suggest();
  std::vector<std::string> got;
  for (const auto& g : *r.find("groups")->as_array()) {
    got.push_back(*g.find("name")->as_string() + " " + json_write(*g.find("scenes")) + " " +
                  json_write(*g.find("words")) + " " + json_write(*g.find("byRule")) + "/" +
                  json_write(*g.find("extra")));
  }
  EXPECT_EQ(got, (std::vector<std::string>{
                     R"(doveadm ["doveadm"] ["doveadm","mailbox"] 3/0)",
                     R"(printer ["printer"] ["printer","dvips","dvitype"] 2/0)",
                     R"(螃蟹、龙虾 ["螃蟹","龙虾"] ["螃蟹","龙虾"] 2/0)",
                 }));
  EXPECT_EQ(json_write(*r.find("other")), R"(["x0","x1"])");
}

TEST_F(SortForMe, ClustersOfOneSubjectCombineUnderTheWordTheyShare) {
  // Three clusters far apart in meaning; two are pages of one command family
  // and say its name, the third shares no word with them.
  plant({
      {"a0", 0, "gcloud alloydb backups"}, {"a1", 0, "gcloud alloydb clusters"},
      {"c0", 1, "gcloud compute instances"}, {"c1", 1, "gcloud compute disks"},
      {"d0", 2, "doveadm mailbox quota"}, {"d1", 2, "doveadm mailbox kick"},
  });
  Json r = suggest();
  EXPECT_EQ(group_lines(r, {"files", "words", "byRule", "extra"}),
            (std::vector<std::string>{
                R"(gcloud ["a0","a1","c0","c1"] ["gcloud","alloydb","compute"] 4 0)",
                R"(doveadm ["d0","d1"] ["doveadm","mailbox","kick"] 2 0)",
            }));
  EXPECT_EQ(json_write(*r.find("other")), "[]");
}

TEST_F(SortForMe, AWordTheirPassagesShareButTheWholeLibraryUsesCombinesNothing) {
  // The two clusters' passages say "gcloud" and no other file's passages do,
  // but every other file's text does further on: the keyword index finds the
  // word everywhere, so it names neither the union nor either cluster.
  plant({
      {"a0", 0, "gcloud alloydb backups"}, {"a1", 0, "gcloud alloydb clusters"},
      {"c0", 1, "gcloud compute instances"}, {"c1", 1, "gcloud compute disks"},
      {"d0", 2, "doveadm mailbox quota", "doveadm mailbox quota gcloud"},
      {"d1", 2, "doveadm mailbox kick", "doveadm mailbox kick gcloud"},
      {"s0", 3, "sorting", "sorting gcloud"}, {"s1", 4, "sorting", "sorting gcloud"},
  });
  EXPECT_EQ(group_lines(suggest(), {"files"}), (std::vector<std::string>{
                                                   R"(alloydb ["a0","a1"])",
                                                   R"(compute ["c0","c1"])",
                                                   R"(doveadm ["d0","d1"])",
                                               }));
}

TEST_F(SortForMe, AWordMostOfTheLibraryUsesNeitherNamesNorCombines) {
  // Every passage but two says "一个"; two clusters also say their own
  // subject, the other files are far from everything. Through "一个" the two
  // clusters would make one group of two subjects.
  plant({
      {"x0", 0, "一个 龙虾"}, {"x1", 0, "一个 龙虾"}, {"x2", 0, "一个 龙虾"},
      {"y0", 1, "一个 地铁"}, {"y1", 1, "一个 地铁"}, {"y2", 1, "一个 地铁"},
      {"s0", 2, "一个 苹果"}, {"s1", 3, "一个 香蕉"}, {"s2", 4, "一个 葡萄"},
      {"s3", 5, "一个 西瓜"}, {"s4", 6, "一个 橘子"}, {"s5", 7, "一个 柠檬"},
      {"t0", 8, "桃子"}, {"t1", 9, "草莓"},
  });
  EXPECT_EQ(group_lines(suggest(), {"files", "words"}), (std::vector<std::string>{
                                                           R"(龙虾 ["x0","x1","x2"] ["龙虾"])",
                                                           R"(地铁 ["y0","y1","y2"] ["地铁"])",
                                                       }));
}

TEST_F(SortForMe, AWeakSceneGivesWayToTheClustersOwnWord) {
  // The scene finds the whole cluster through "账号", and nearly as many
  // files elsewhere: a folder made from it would be mostly other files.
  int64_t at = plant({
      {"d0", 0, "doveadm 账号 quota"}, {"d1", 0, "doveadm 账号 kick"}, {"d2", 0, "doveadm 账号 user"},
  });
  // Seven files elsewhere say "账号", each far from the rest; forty say nothing.
  for (size_t i = 0; i < 47; ++i) {
    const std::string id = "o" + std::to_string(i);
    add_file(id, id + ".txt", i < 7 ? "账号" : "", "txt", 1, at++);
    add_chunk(id, axis(i < 7 ? 1 + i : 8), kVectorRowModel, i < 7 ? "账号" : "");
  }
  synonyms("电脑", {"账号", "帐号"});
  EXPECT_EQ(group_lines(suggest(), {"scenes", "words"}),
            (std::vector<std::string>{R"(doveadm ["doveadm"] ["doveadm"])"}));
}

TEST_F(SortForMe, TheWordTheGroupsFilesKeepSayingNamesItOverAHeadingOtherFilesShare) {
  // Every page of the group has the heading "帮助", as five pages elsewhere
  // do; three of the four say "coreutils", twice each, and no other file
  // does. A theme whose word is the heading finds more outside than inside.
  int64_t at = plant({
      {"c0", 0, "帮助 tee coreutils coreutils"}, {"c1", 0, "帮助 cat coreutils coreutils"},
      {"c2", 0, "帮助 head coreutils coreutils"}, {"c3", 0, "帮助 wc"},
      {"h0", 1, "帮助 龙虾"}, {"h1", 2, "帮助 螃蟹"}, {"h2", 3, "帮助 地铁"}, {"h3", 4, "帮助 苹果"},
      {"h4", 5, "帮助 香蕉"},
  });
  for (int i = 0; i < 41; ++i) {
    const std::string id = "o" + std::to_string(i);
    add_file(id, id + ".txt", "", "txt", 1, at++);
    add_chunk(id, axis(8), kVectorRowModel, "");
  }
  synonyms("电脑", {"帮助", "帮忙"});
  EXPECT_EQ(group_lines(suggest(), {"scenes", "words", "files", "byRule", "extra"}),
            (std::vector<std::string>{
                R"(coreutils ["coreutils"] ["coreutils","帮助"] ["c0","c1","c2","c3"] 4 5)",
            }));
}

TEST_F(SortForMe, LicenceTextAndHeadingsManyFilesCarryNameNoGroupTheirSubjectDoes) {
  // Twenty pages open with a licence preamble: a copyright line with a year of
  // its own, lines every one carries word for word, a version stamp with the
  // page's name among them, and the box macro's lines, said again and again.
  // Then the heading "概述" and their subject, "tcl", said twice. Forty
  // files about nothing keep the words rare.
  int64_t at = 1;
  for (int i = 0; i < 20; ++i) {
    const std::string id = "t" + std::to_string(i);
    const std::vector<std::string> passages{
        "Copyright (c) 199" + std::to_string(i) + " Sun Microsystems\nSee the file license.terms for redistribution",
        "See the file license.terms for redistribution\nand for a DISCLAIMER OF ALL WARRANTIES.",
        "RCS: $Id: page" + std::to_string(i) + ".n bbbush Exp $\nStart box enclosure, box enclosure.",
        "Start box enclosure, box enclosure.\nEnd of box enclosure, box enclosure.",
        "概述\ntcl " + std::to_string(i) + " tcl",
    };
    std::string text;
    for (const auto& p : passages) text += p + "\n";
    add_file(id, id + ".txt", text, "txt", 1, at++);
    for (const auto& p : passages) add_chunk(id, axis(0), kVectorRowModel, p);
  }
  for (int i = 0; i < 40; ++i) add_single(at, "o" + std::to_string(i), "", axis(8));
  std::string files;
  for (int i = 0; i < 20; ++i) files += (i ? ",\"t" : "\"t") + std::to_string(i) + "\"";
  EXPECT_EQ(group_lines(suggest(), {"words", "files"}), (std::vector<std::string>{"tcl [\"tcl\"] [" + files + "]"}));
}

TEST_F(SortForMe, AFileLeftOutJoinsTheGroupWhoseWordsFindItWhenNearInMeaning) {
  // Two groups of three on axes of their own; single files at similarity 0.5
  // to the first (below the level's threshold, so never clustered with it) or
  // far from it, with and without its word; one file both groups' words find,
  // nearer the second; twenty-five files about nothing keep the words rare.
  int64_t at = plant({
      {"d0", 0, "doveadm quota"}, {"d1", 0, "doveadm kick"}, {"d2", 0, "doveadm user"},
      {"v0", 3, "dvips"}, {"v1", 3, "dvips"}, {"v2", 3, "dvips"},
  });
  auto single = [&](const std::string& id, const std::string& text, const std::vector<float>& v) {
    add_single(at, id, text, v);
  };
  std::vector<float> near = axis(0), far = axis(5);
  near[0] = 0.5f;
  near[1] = 0.866f;
  single("near_word", "doveadm fetch", near);
  near[1] = 0.0f;
  near[2] = 0.866f;
  single("near_plain", "fetch mail", near);
  single("far_word", "doveadm", far);
  std::vector<float> both(16, 0.0f);
  both[0] = 0.4f;
  both[3] = 0.6f;
  both[4] = 0.6928f;
  single("both", "doveadm dvips", both);
  for (int i = 0; i < 25; ++i) single("o" + std::to_string(i), "", axis(6 + static_cast<size_t>(i % 10)));
  Json r = suggest();
  EXPECT_EQ(group_lines(r, {"files", "count", "byRule", "extra"}),
            (std::vector<std::string>{R"(doveadm ["d0","d1","d2","near_word"] 4 4 2)",
                                      R"(dvips ["v0","v1","v2","both"] 4 4 0)"}));
  const std::string other = json_write(*r.find("other"));
  EXPECT_NE(other.find(R"("near_plain")"), std::string::npos);
  EXPECT_NE(other.find(R"("far_word")"), std::string::npos);
}

TEST_F(SortForMe, AFileJoinsThroughTheGroupsNameOrTwoOfItsWordsNotOneLesserWord) {
  // The group's rule says "gcloud", "wide" and "flag". Files near the group
  // (similarity 0.5) join when its name's word or two of its words find them;
  // one lesser word alone, which pages of any subject may say, does not vouch.
  int64_t at = plant({
      {"g0", 0, "gcloud gcloud wide flag"}, {"g1", 0, "gcloud gcloud wide flag"}, {"g2", 0, "gcloud gcloud wide flag"},
  });
  struct Case {
    const char* id;
    const char* text;
  } cases[] = {{"name_word", "gcloud"}, {"two_words", "wide flag"}, {"one_word", "flag"}};
  size_t k = 1;
  for (const auto& c : cases) {
    std::vector<float> near(16, 0.0f);
    near[0] = 0.5f;
    near[k++] = 0.866f;
    add_single(at, c.id, c.text, near);
  }
  for (int i = 0; i < 25; ++i) add_single(at, "o" + std::to_string(i), "", axis(k + static_cast<size_t>(i) % (16 - k)));
  Json r = suggest();
  EXPECT_EQ(group_lines(r, {"words", "files"}),
            (std::vector<std::string>{R"(gcloud ["gcloud","wide","flag"] ["g0","g1","g2","name_word","two_words"])"}));
  EXPECT_NE(json_write(*r.find("other")).find(R"("one_word")"), std::string::npos);
}

TEST_F(SortForMe, NearnessToAGroupIsReadAgainstTheLibraryNotAFixedFloor) {
  // Files with the group's word at a low similarity to it join when that is
  // still more than their similarity to the library as a whole; here most of
  // the library leans one way, so a file that leans the same way without being
  // nearer the group stays out although its similarity to the group is higher.
  int64_t at = plant({{"d0", 0, "doveadm quota"}, {"d1", 0, "doveadm kick"}, {"d2", 0, "doveadm user"}});
  auto single = [&](const std::string& id, const std::string& text, const std::vector<float>& v) {
    add_single(at, id, text, v);
  };
  struct Case {
    const char* id;
    float to_group, to_bulk;  // the components on the group's axis and on the bulk's
  };
  const Case cases[] = {
      {"low_near", 0.25f, 0.0f},   // 0.25 to the group, nothing to the bulk: joins
      {"high_bulk", 0.45f, 0.89f}, // 0.45 to the group, nearer still to the library's bulk: stays out
  };
  for (const auto& c : cases) {
    std::vector<float> v(16, 0.0f);
    v[0] = c.to_group;
    v[1] = c.to_bulk;
    v[2] = std::sqrt(std::max(0.0f, 1.0f - c.to_group * c.to_group - c.to_bulk * c.to_bulk));
    single(c.id, "doveadm fetch", v);
  }
  // The bulk: files about nothing, all leaning on one axis, on axes of their own
  // otherwise, so they form no cluster.
  for (int i = 0; i < 25; ++i) {
    std::vector<float> v(16, 0.0f);
    v[1] = 0.55f;
    v[3 + static_cast<size_t>(i % 13)] = 0.835f;
    single("o" + std::to_string(i), "", v);
  }
  Json r = suggest();
  EXPECT_EQ(group_lines(r, {"files"}),
            (std::vector<std::string>{R"(doveadm ["d0","d1","d2","low_near"])"}));
  EXPECT_NE(json_write(*r.find("other")).find(R"("high_bulk")"), std::string::npos);
}

TEST_F(SortForMe, AGroupOfASubjectAlreadyShownJoinsItRatherThanTakingAPlace) {
  // Two corners of one command family, apart in meaning (0.3): the second's
  // pages say many words of their own before the family's name, so the two
  // clusters do not combine through it, yet the family's group finds them all
  // and is nearer to them than the library is.
  const char* corner = "gcloud microsoft directory domains trusts peerings backups";
  int64_t at = plant({{"g0", 0, "gcloud alpha"}, {"g1", 0, "gcloud beta"}, {"g2", 0, "gcloud gamma"}});
  auto single = [&](const std::string& id, const std::string& text, const std::vector<float>& v) {
    add_single(at, id, text, v);
  };
  std::vector<float> v(16, 0.0f);
  v[0] = 0.3f;
  v[1] = 0.954f;
  for (const char* id : {"m0", "m1", "m2"}) single(id, corner, v);
  for (int i = 0; i < 30; ++i) single("o" + std::to_string(i), "", axis(2 + static_cast<size_t>(i % 14)));
  Json r = suggest();
  EXPECT_EQ(group_lines(r, {"files"}),
            (std::vector<std::string>{R"(gcloud ["g0","g1","g2","m0","m1","m2"])"}));
}

TEST_F(SortForMe, ABuiltInThemeNamesOnlyGroupsThatSayTwoOfItsWords) {
  // "协议" is one word of the built-in contract theme and also a network
  // protocol: pages that say it alone are named by the word. Contracts say
  // several of the theme's words ("违约金", "签订", "条款"), none of them "协议";
  // "条款", in two of them, joins the name as a word of their own.
  int64_t at = plant({
      {"p0", 0, "tcp 协议 端口"}, {"p1", 0, "udp 协议 报文"}, {"p2", 0, "icmp 协议 回显"},
      {"c0", 1, "违约金 签订 甲方"}, {"c1", 1, "条款 签订 乙方"}, {"c2", 1, "违约金 条款 租期"},
  });
  for (int i = 0; i < 20; ++i) add_single(at, "o" + std::to_string(i), "", axis(2 + static_cast<size_t>(i % 14)));
  EXPECT_EQ(group_lines(suggest(), {"scenes", "files"}),
            (std::vector<std::string>{R"(协议 ["协议"] ["p0","p1","p2"])", R"(合同、条款 ["合同","条款"] ["c0","c1","c2"])"}));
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
