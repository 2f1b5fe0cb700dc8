#include "fakes/http_call.h"

#include <curl/curl.h>

namespace fakes {
namespace {

size_t Append(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

}  // namespace

base::Result<HttpAnswer> SendHttp(const HttpCall& call) {
  CURL* e = curl_easy_init();
  if (!e) return base::Err("curl_easy_init failed");
  HttpAnswer answer;
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  if (!call.content_type.empty()) {
    headers = curl_slist_append(headers, ("Content-Type: " + call.content_type).c_str());
  }
  curl_easy_setopt(e, CURLOPT_URL, call.url.c_str());
  if (!call.unix_socket.empty()) {
    curl_easy_setopt(e, CURLOPT_UNIX_SOCKET_PATH, call.unix_socket.c_str());
  }
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT, static_cast<long>(call.timeout.count()));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  if (!call.body.empty() || call.method == "POST" || call.method == "PUT") {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, call.body.data());
  }
  if (call.method != "GET") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &answer.body);
  CURLcode rc = curl_easy_perform(e);
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &answer.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(e);
  if (rc != CURLE_OK) return base::Err(curl_easy_strerror(rc));
  return answer;
}

}  // namespace fakes
