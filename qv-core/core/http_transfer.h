// Runs one prepared libcurl request on the calling thread while watching a stop
// condition. curl looks at its progress callback only about once a second on a
// quiet connection, which is too seldom for a closing program; here the request
// is driven in waits of at most kHttpStopPollMs and the condition is looked at
// between them. Every client of the core that waits on the network (the LLM
// service, the update feed, the offline components) runs its request here.
// Any thread; one call per handle at a time.
#pragma once

#include <curl/curl.h>

#include <functional>

namespace qv {

// Longest a request runs without its stop condition being looked at.
inline constexpr int kHttpStopPollMs = 250;

// What `curl_easy_perform` would give, with the handle's own time-outs and
// callbacks unchanged; CURLE_ABORTED_BY_CALLBACK (and `*stopped` set, when
// given) once `stop` says true before the request ended. An empty `stop`
// never stops.
CURLcode perform_until_stopped(CURL* handle, const std::function<bool()>& stop, bool* stopped = nullptr);

}  // namespace qv
