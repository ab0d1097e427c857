// Plain-words messages for failed background work: each builder turns one
// failure (a parse error, a copy error text, a job's error value) into a
// `LocalizedText` whose key the page shows in the interface language. The
// builders are pure: they read only their input and cannot fail.
#pragma once

#include <string_view>

#include "qv-core/core/api_error.h"
#include "qv-core/records/localized_text.h"
#include "qv-parser/parser.h"

namespace qv {

// The parse error in its own words ("msg.parse.*").
LocalizedText parse_error_message(const parser::ParseError& e);
// What the user is told about a failed parse ("msg.fail.*"), falling back to
// the error in its own words where nothing plainer applies.
LocalizedText parse_failure_message(const parser::ParseError& e);
// A failed verified copy, by the copy error's text without its code.
LocalizedText copy_failure_message(std::string_view text);
// Any failed job, by its error value: the first matching rule of the known
// causes (runtime, offline kit, cloud, network, space, permission, checksum,
// damage, engine), else the error's own shortened message and key.
LocalizedText job_failure_message(const ApiError& e);
// The message of a copy waiting for its unplugged drive.
LocalizedText device_gone_message();

// The error code stored on a file for a parse failure kind.
std::string_view parse_error_code(parser::ParseErrorKind kind);

}  // namespace qv
