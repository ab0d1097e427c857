// The embedded PowerShell verifier of the shipped VC++ runtime installer: checks
// the file's SHA-256, WinTrust, the Authenticode signer and its certificate
// chain, and only then starts it. Constant text; any thread.
#pragma once

#include <string_view>

namespace qv {

// The script as stored, with its UTF-8 byte-order mark.
std::string_view vcredist_verifier_script_stored();
// The script as handed to PowerShell: without the byte-order mark.
std::string_view vcredist_verifier_script();

}  // namespace qv
