// The Office Open XML container shared by the DOCX, PPTX and XLSX readers: a ZIP
// archive read from memory with guards on member count and sizes before anything
// is inflated, bounded member reads, relationships and core properties.
//
// Thread-safety: a Package belongs to one parse and one thread.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv-parser/budget.h"
#include "qv-parser/parser.h"

struct zip;

namespace qv::parser {

struct Relationship {
  std::string rel_type;
  std::string target;  // resolved part name
};

// Relationship Id -> relationship. Readers look up by Id; a search by type takes
// the first match met.
using Relationships = std::map<std::string, Relationship>;

struct CoreProperties {
  std::optional<std::string> title;
  std::optional<std::string> author;
};

class Package {
 public:
  Package(Package&&) noexcept;
  Package& operator=(Package&&) noexcept;
  ~Package();

 private:
  struct Deleter {
    void operator()(zip* z) const;
  };
  explicit Package(zip* z);
  std::unique_ptr<zip, Deleter> zip_;
  friend ParseResult<Package> open_package(std::string_view, const ParseLimits&, ParseBudget&);
  friend ParseResult<std::optional<std::string>> read_member(Package&, std::string_view, const ParseLimits&,
                                                             ParseBudget&);
};

// True for the compound-file signature: a password-protected Office document.
bool is_compound_file(std::string_view bytes);

// Opens the archive over `bytes` (which must outlive the package), refusing too
// many members or declared sizes over the limits before inflating anything.
ParseResult<Package> open_package(std::string_view bytes, const ParseLimits& limits, ParseBudget& budget);

// The member's text (UTF-8), or none when there is no member of that exact name.
ParseResult<std::optional<std::string>> read_member(Package& pkg, std::string_view name, const ParseLimits& limits,
                                                    ParseBudget& budget);

// read_member, then check_xml on the text when it exists.
ParseResult<std::optional<std::string>> read_xml_member(Package& pkg, std::string_view name,
                                                        const ParseLimits& limits, ParseBudget& budget);

// The relationships of a part; empty when the part has none.
ParseResult<Relationships> read_relationships(Package& pkg, std::string_view source_part, const ParseLimits& limits,
                                              ParseBudget& budget);

// Title and author of docProps/core.xml, charged like body text.
ParseResult<CoreProperties> read_core_properties(Package& pkg, const ParseLimits& limits, ParseBudget& budget);

// The last step of every Office reader: the core properties read, then the
// document built from the pages.
ParseResult<ParsedDocument> finish_office_document(Package& pkg, std::vector<std::string> pages,
                                                   const ParseLimits& limits, ParseBudget& budget);

// word/document.xml -> word/_rels/document.xml.rels; "" -> _rels/.rels.
std::string relationships_part_name(std::string_view part);

// Resolves a relationship target against its source part; never climbs above
// the package root.
std::string resolve_target(std::string_view source_part, std::string_view target);

}  // namespace qv::parser
