// OCR of a file: one "ocr" request per page to the engine, within the limits
// that bound the work of one file (pages, size, rendered pixels), the engine's
// per-page time-out put into the system's own words. Stores nothing.
//
// Runs on worker threads and in mail indexing; holds no database lock. While
// it runs, `ocr_active` holds back document embedding and the idle stop.
#pragma once

#include <filesystem>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "qv-core/commands/command_services.h"

namespace qv {

struct CoreState;

// A scanned document of more pages than this waits too long for one job.
inline constexpr uint32_t kOcrMaxPages = 50;
// Larger files are refused before any page is rendered.
inline constexpr uint64_t kOcrMaxFileBytes = 64ull << 20;
// Rendering memory over all pages of one file.
inline constexpr uint64_t kOcrMaxPixels = 48'000'000;
inline constexpr int64_t kOcrPageBudgetMs = 60'000;
inline constexpr std::chrono::seconds kOcrPageTimeout{75};

struct OcrPage {
  uint32_t page = 0;
  std::string text;
};

// The folder the engine reads the files it is handed from (ocr-copy/ of the
// data folder), made when missing: the engine's confinement lets it read
// there and not in the person's folders.
std::filesystem::path ocr_copy_folder(const std::filesystem::path& data_dir);
// The texts of pages 1..max(pages, 1), or the first failure (pages read are dropped).
Answer<std::vector<OcrPage>> ocr_file(CoreState& core, const std::string& path, uint32_t pages);

}  // namespace qv
