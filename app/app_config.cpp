/*
 * Joins the policy's directives into one string, with script-src put together first from the
 * digests and the nonce.
 */
#include "app/app_config.h"

namespace qv::app {

std::string content_security_policy(std::span<const std::string_view> script_hashes, std::string_view nonce,
                                    std::string_view connect) {
  std::string script = "'self'";
  for (auto h : script_hashes) {
    if (h.empty()) continue;
    script += ' ';
    // Digests go in as they come, so each must carry its own single quotes; the nonce comes bare
    // and is quoted below: abc gives 'self' 'nonce-abc'.
    script += h;
  }
  if (!nonce.empty()) {
    script += " 'nonce-";
    script += nonce;
    script += '\'';
  }
  std::string out;
  auto add = [&out](std::string_view directive, std::string_view sources) {
    if (!out.empty()) out += "; ";
    out += directive;
    out += ' ';
    out += sources;
  };
  add("default-src", "'self'");
  add("script-src", script);
  add("style-src", "'self' 'unsafe-inline'");
  add("img-src", "'self' data: blob:");
  add("font-src", "'self' data:");
  add("connect-src", connect);
  add("object-src", "'none'");
  add("base-uri", "'none'");
  add("form-action", "'none'");
  add("frame-src", "'none'");
  return out;
}

}  // namespace qv::app
