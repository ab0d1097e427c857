// The updater's common rules: release version texts and their order, the text
// a feed signature covers and its Ed25519 check, installer file names, and the
// deployment values (public key, feed address, current version) of this build.
// Pure functions apart from the environment read of the feed address; any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv-core/records/update_feed.h"

namespace qv {

struct UpdateVersion {
  uint64_t major = 0, minor = 0, patch = 0;
  friend auto operator<=>(const UpdateVersion&, const UpdateVersion&) = default;
};

// "1.9.0", also with surrounding white space, leading v/V and "+" signs; none
// for anything else (1.9, 1.9.0.1, 1.9.0-beta).
std::optional<UpdateVersion> parse_update_version(std::string_view text);

// Pairs of hexadecimal digits, either case; none for an odd length or another character.
std::optional<std::vector<uint8_t>> hex_decode(std::string_view text);

// An Ed25519 public key is this many bytes.
inline constexpr size_t kUpdateKeyBytes = 32;
// The update public key of a key text: exactly 64 hexadecimal digits. Anything
// else (an empty text, a stray character, a digit too few or too many) is no
// key, and a build without a key does not update itself.
std::optional<std::vector<uint8_t>> update_public_key(std::string_view key_text);

// The four lines a feed signature covers, without a final line feed.
std::string update_signed_message(std::string_view version, std::string_view sha256, uint64_t size);

// True when `sig` is a valid Ed25519 signature by `public_key` (32 bytes) of the feed's signed text.
bool verify_update_signature(const Feed& feed, const std::vector<uint8_t>& public_key);

// "morvanta-1.10.0-setup.exe" in the data folder's "updates"; none for a non-version.
std::optional<std::filesystem::path> installer_path(const std::filesystem::path& data_dir, std::string_view version);
inline constexpr std::string_view kUpdatesFolder = "updates";

// This program's version ("0.0.0" never: the build always names one).
std::string current_app_version();
// The public key text and the built-in feed address this build was made with.
std::string_view built_in_update_key();
std::string_view built_in_update_url();
// The feed address: QV_UPDATE_URL in a test build when set and not blank; else
// the library's `update_url` setting when it is an https address; else the
// built-in one (possibly empty: no address, no check).
std::string update_manifest_url(const std::optional<std::string>& library_setting);

}  // namespace qv
