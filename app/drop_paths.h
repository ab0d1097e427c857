// Paths dropped on the desktop window. The window takes the drag itself, so a
// drop never navigates the page; what arrives is a text/uri-list, of which only
// local `file:` URIs become paths.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qv::app {

// The local paths of a text/uri-list (RFC 2483): one URI per line, lines
// starting with "#" are comments, line ends CRLF or LF. "file:///p" and
// "file://localhost/p" give "/p" with percent escapes decoded; a URI of any
// other scheme or host, a malformed escape, or a decoded NUL drops that line.
std::vector<std::string> decode_uri_list(std::string_view list);

// The payload of the shell event "qv://drop": {"type": type, "paths": [...]}.
std::string drop_event_payload(std::string_view type, const std::vector<std::string>& paths);

}  // namespace qv::app
