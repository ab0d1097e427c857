// The request runs on a multi handle of its own, so the wait for the socket can
// be cut into slices; curl still keeps the request's own time-outs.
#include "qv-core/core/http_transfer.h"

namespace qv {

CURLcode perform_until_stopped(CURL* handle, const std::function<bool()>& stop, bool* stopped) {
  if (stopped) *stopped = false;
  if (!stop) return curl_easy_perform(handle);
  CURLM* multi = curl_multi_init();
  if (!multi) return CURLE_OUT_OF_MEMORY;
  if (curl_multi_add_handle(multi, handle) != CURLM_OK) {
    curl_multi_cleanup(multi);
    return CURLE_FAILED_INIT;
  }
  CURLcode result = CURLE_OK;
  CURLMcode mc = CURLM_OK;
  bool ended = false;
  for (;;) {
    int running = 0;
    mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) break;
    if (running == 0) {
      ended = true;
      break;
    }
    if (stop()) {
      if (stopped) *stopped = true;
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    mc = curl_multi_poll(multi, nullptr, 0, kHttpStopPollMs, nullptr);
    if (mc != CURLM_OK) break;
  }
  if (mc != CURLM_OK) result = mc == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_RECV_ERROR;
  if (ended) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == handle) result = msg->data.result;
    }
  }
  curl_multi_remove_handle(multi, handle);
  curl_multi_cleanup(multi);
  return result;
}

}  // namespace qv
