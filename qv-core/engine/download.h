// Bringing the offline components into place: a file already there and
// verified is kept, a kit on a drive is copied from, and only then is the file
// downloaded over HTTPS from its address and the mirrors of its source. A
// download grows a `<dest>.part` that survives a pause or an exit and is
// continued with a range request; only a file whose size and digest match
// takes the `dest` name, and an empty `<dest>.ok` beside it says so.
//
// Runs on the installation job's worker thread; takes the progress lock only
// inside the progress updates, never across network or disk work.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "qv-core/commands/command_services.h"
#include "qv-core/engine/manifest.h"

namespace qv {

struct CoreState;

// A source prefix and the mirror prefix that serves the same files.
struct MirrorRule {
  std::string source_prefix;
  std::string mirror_prefix;
};

// Where components may come from and how the client behaves. The product
// passes `product_download_policy()`; the tests point it at a loopback peer.
struct DownloadPolicy {
  std::vector<std::string> trusted_hosts;    // lower case
  std::vector<std::string> trusted_domains;  // a host ending in "." + domain is trusted
  uint16_t port = 443;                       // the only port an address may name
  std::vector<MirrorRule> mirrors;           // tried in this order after the address itself
  std::string ca_bundle;                     // empty: the system's certificate store
  std::chrono::seconds connect_timeout{10};
  // A read that brings no byte for this long fails; the whole transfer has no limit.
  std::chrono::seconds read_timeout{60};
};

// The fixed sources of the runtime, the packages and the models, and their mirrors.
const DownloadPolicy& product_download_policy();

// An https address on the allowed port whose host is trusted.
bool is_trusted_download_url(std::string_view url, const DownloadPolicy& policy = product_download_policy());
// The address, then one mirror address per rule whose source prefix begins it.
std::vector<std::string> download_candidates(const std::string& url,
                                             const DownloadPolicy& policy = product_download_policy());

// Every item in place and verified, in order: `total` caps the bytes counted as
// done. "E_CANCELLED" when a pause or the close ends a transfer (the `.part`
// stays), "E_NETWORK" when every candidate of an item failed, "E_IO" for the
// disk.
Answer<void> fetch_engine_files(CoreState& core, const std::vector<DownloadItem>& items, uint64_t total,
                                const std::vector<std::string>& kits,
                                const DownloadPolicy& policy = product_download_policy());

// The download failure's message when kits were found: what is wrong with the
// first kit that should have held the file named `name`.
std::string kit_download_error_text(const std::vector<std::string>& kits, const std::string& name,
                                    const std::string& err);

}  // namespace qv
