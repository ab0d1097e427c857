// JSON objects with fixed member names: log export reply, storage candidates,
// report sources, report sections and passages.
#include <gtest/gtest.h>

#include "qv-core/core/helpers_json.h"

namespace qv {
namespace {

TEST(HelpersJson, LogExportResultWithTimesAndWithout) {
  LogExportResult r{"/data/logs/导出.log", 3, "warn", "只含警告和错误", 1700000000000, 1700000005000};
  EXPECT_EQ(json_write(log_export_result_to_json_value(r)),
            R"({"count":3,"firstAt":1700000000000,"lastAt":1700000005000,"level":"warn",)"
            R"("path":"/data/logs/导出.log","scope":"只含警告和错误"})");
  LogExportResult empty{"/d/x.log", 0, "all", "all entries", std::nullopt, std::nullopt};
  EXPECT_EQ(json_write(log_export_result_to_json_value(empty)),
            R"({"count":0,"firstAt":null,"lastAt":null,"level":"all","path":"/d/x.log","scope":"all entries"})");
}

TEST(HelpersJson, StorageCandidatesLeaveOutDrivesHoldingALocation) {
  std::vector<std::string> asked;
  auto free_gb = [&](const std::string& root) {
    asked.push_back(root);
    return root == "/media/usb10" ? 12.5 : 0.0;
  };
  const std::vector<std::string> targets = {"/media/usb1/览匣", "/media/usb3/", "/home/me/docs"};
  // usb1 holds a location; usb10 only shares its leading characters; usb3 is
  // the target itself, given with a trailing separator; the last root's name
  // is not valid UTF-8.
  const std::vector<std::string> roots = {"/media/usb1", "/media/usb10", "/media/usb3", "/media/\xff"};
  EXPECT_EQ(json_write(storage_candidates_json(targets, roots, free_gb)),
            R"([{"freeGB":12.5,"path":"/media/usb10"},{"freeGB":0.0,"path":"/media/�"}])");
  EXPECT_EQ(asked, (std::vector<std::string>{"/media/usb10", "/media/\xff"}));

  EXPECT_EQ(storage_candidates_json({"/media/usb1/sub/览匣"}, {"/media/usb1/"}, free_gb), Json::array());
  EXPECT_EQ(storage_candidates_json({}, {}, free_gb), Json::array());
}

TEST(HelpersJson, ReportSources) {
  EXPECT_EQ(json_write(report_sources_json({{"f1", "周报", "docx"}, {"f2", "notes", ""}})),
            R"([{"ext":"docx","fileId":"f1","n":1,"name":"周报"},{"ext":"","fileId":"f2","n":2,"name":"notes"}])");
}

TEST(HelpersJson, ReportSectionsFollowTemplateOrderAndKeepSixLines) {
  // Stands in for the cited-line reader: keeps every element of an array and
  // records what it was handed.
  std::vector<std::string> seen;
  ReportLineReader copy_all = [&](const Json* section, size_t max_lines) {
    seen.push_back(section == nullptr ? "missing" : json_write(*section) + "/" + std::to_string(max_lines));
    return section != nullptr && section->is_array() ? *section : Json::array();
  };
  Json eight = Json::array();
  for (int i = 0; i < 8; ++i) eight.push(Json::object({{"text", "s" + std::to_string(i)}}));
  const Json sections = Json::object({{"next", eight}, {"done", Json(JsonArray{Json::object({{"text", "ok"}})})}});
  Json got = report_sections_json({"done", "progress", "next"}, sections, copy_all);
  ASSERT_EQ(got.size(), 3u);
  const JsonArray& items = *got.as_array();
  EXPECT_EQ(json_write(items[0]), R"({"key":"done","lines":[{"text":"ok"}]})");
  EXPECT_EQ(json_write(items[1]), R"({"key":"progress","lines":[]})");
  EXPECT_EQ(*items[2].find("key"), Json("next"));
  ASSERT_EQ(items[2].find("lines")->size(), kReportSectionMaxLines);
  EXPECT_EQ(items[2].find("lines")->as_array()->back(), Json::object({{"text", "s5"}}));
  EXPECT_EQ(seen, (std::vector<std::string>{R"([{"text":"ok"}]/6)", "missing", json_write(eight) + "/6"}));

  // A reply without a sections object gives every section empty.
  seen.clear();
  got = report_sections_json({"goal", "result"}, Json(JsonArray{Json("goal")}), copy_all);
  EXPECT_EQ(json_write(got), R"([{"key":"goal","lines":[]},{"key":"result","lines":[]}])");
  EXPECT_EQ(seen, (std::vector<std::string>{"missing", "missing"}));
}

TEST(HelpersJson, Passages) {
  EXPECT_EQ(json_write(passages_to_json({{1, "甲"}, {4294967295u, "b"}})),
            R"([{"page":1,"text":"甲"},{"page":4294967295,"text":"b"}])");
}

}  // namespace
}  // namespace qv
