// The HTTPS client on libcurl: one easy handle per client, so the requests of one client
// may reuse its connection.
#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>

#include "common/files.h"
#include "platform/linux/backends.h"

namespace nim::linux_backend {
namespace {

// Every request is bounded, so a hanging server cannot keep a flow busy for ever.
constexpr long kConnectTimeoutMs = 10'000;
constexpr long kTotalTimeoutMs = 30'000;
// Tests shorten both bounds with this variable; it can only lower them.
constexpr const char* kTimeoutEnv = "NIMBREL_HTTP_TIMEOUT_MS";
// A PEM file of further trusted CAs (tests of HTTPS on loopback); the system's stay trusted.
constexpr const char* kCaFileEnv = "NIMBREL_CA_FILE";

long timeout_override() {
  const char* v = std::getenv(kTimeoutEnv);
  if (v == nullptr || *v == '\0') return 0;
  long ms = 0;
  for (const char* p = v; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9' || ms > kTotalTimeoutMs) return 0;
    ms = ms * 10 + (*p - '0');
  }
  return ms;
}

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One transfer's state, shared with libcurl's callbacks.
struct Transfer {
  CURL* handle = nullptr;
  std::string body;
  std::size_t limit = 0;  // 0: none
  bool over_limit = false;
  bool skip_error_body = false;
  bool send_once = false;
  bool headers_in = false;         // the final answer's header block has ended
  bool stopped_at_status = false;  // ended after the headers, by skip_error_body
  int attempts = 0;
};

size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->limit != 0 && t->body.size() + n > t->limit) {
    t->over_limit = true;
    return 0;  // aborts the transfer
  }
  // Grown by doubling, but never past the limit, so a body near it costs the limit once.
  if (t->body.size() + n > t->body.capacity()) {
    std::size_t want = std::max(t->body.size() + n, 2 * t->body.capacity());
    if (t->limit != 0) want = std::min(want, t->limit);
    t->body.reserve(want);
  }
  t->body.append(data, n);
  return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  const bool blank_line = n == 0 || (n <= 2 && (data[0] == '\r' || data[0] == '\n'));
  if (!blank_line || t->headers_in) return n;
  long status = 0;
  curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 100 && status <= 199) return n;  // an interim answer; the final one follows
  t->headers_in = true;
  if (t->skip_error_body && (status < 200 || status > 299)) {
    t->stopped_at_status = true;
    return 0;  // ends the transfer before the body
  }
  return n;
}

// Called before each time the request goes out. libcurl sends it again on a new connection
// when a reused one closed without an answer; a request that asks for work (a model's
// rewrite) must not be done twice, so the second time aborts.
int before_request(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  if (++t->attempts > 1 && t->send_once) return CURL_PREREQFUNC_ABORT;
  return CURL_PREREQFUNC_OK;
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  bool add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

struct EasyCleanup {
  void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
};
struct MultiCleanup {
  void operator()(CURLM* m) const noexcept { curl_multi_cleanup(m); }
};

class CurlClient final : public HttpClient {
 public:
  explicit CurlClient(std::stop_token stop)
      : handle_(curl_easy_init()), multi_(curl_multi_init()), stop_(std::move(stop)) {}
  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;

  Result<HttpResponse> send(const HttpRequest& request) override {
    if (Status s = check_request(request); !s) return std::move(s).take_error();
    const std::string prefix = "error sending request for url (" + request.url + "): ";
    if (handle_ == nullptr || multi_ == nullptr) return err(prefix + "the client could not be created");

    // Options from an earlier request do not carry over; the connection cache does.
    CURL* h = handle_.get();
    curl_easy_reset(h);
    const std::string url = request_url(request);
    char error_text[CURL_ERROR_SIZE] = {};
    Transfer t;
    t.handle = h;
    t.limit = request.max_body_bytes;
    t.skip_error_body = request.skip_error_body;
    t.send_once = request.method != "GET" && request.method != "HEAD";

    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    long total = request.total_timeout_ms > 0 ? request.total_timeout_ms : kTotalTimeoutMs;
    long connect = kConnectTimeoutMs;
    if (const long shorter = timeout_override(); shorter > 0) {
      total = std::min(total, shorter);
      connect = std::min(connect, shorter);
    }
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connect);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, total);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, before_request);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
    // A proxy's own answer to CONNECT is no header block of the service's answer.
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (request.max_body_bytes != 0)
      curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body_bytes));

    std::string ca_bundle;
    if (const char* extra = std::getenv(kCaFileEnv); extra != nullptr && *extra != '\0') {
      auto extra_pem = read_file(extra);
      if (!extra_pem) return err(prefix + "cannot read the CA file " + extra + ": " + extra_pem.error());
      // CAINFO_BLOB replaces the default bundle: put the default bundle in front.
      char* default_path = nullptr;
      if (curl_easy_getinfo(h, CURLINFO_CAINFO, &default_path) == CURLE_OK && default_path != nullptr) {
        if (auto system_pem = read_file(default_path)) ca_bundle = *system_pem + "\n";
      }
      ca_bundle += *extra_pem;
      curl_blob blob{ca_bundle.data(), ca_bundle.size(), CURL_BLOB_COPY};
      curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    }

    HeaderList headers;
    for (const auto& [name, value] : request.headers)
      if (!headers.add(name + ": " + value)) return err(prefix + "out of memory");
    if (request.method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
      if (request.method == "POST")
        curl_easy_setopt(h, CURLOPT_POST, 1L);
      else
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
      // No "Expect: 100-continue" round trip before larger bodies.
      if (!headers.add("Expect:")) return err(prefix + "out of memory");
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);

    const CURLcode code = perform();
    // The stack buffer must not outlive this call inside the handle.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    if (code != CURLE_OK && !t.stopped_at_status && stop_.stop_requested()) return err(prefix + "the program is ending");
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (code == CURLE_OK || t.stopped_at_status) {
      if (t.stopped_at_status) t.body.clear();
      return HttpResponse{static_cast<int>(status), std::move(t.body), std::nullopt};
    }
    const std::string detail = error_text[0] != '\0' ? std::string(error_text) : curl_easy_strerror(code);
    if (code == CURLE_ABORTED_BY_CALLBACK && t.attempts > 1)
      return err(prefix + "the connection closed before an answer came; the request is not sent again");
    // Once the headers are in, a failure is the body's, save the time-out, which is always a
    // failure of the request (the flow's bound).
    const bool body_failure = t.over_limit || code == CURLE_FILESIZE_EXCEEDED || (t.headers_in && code != CURLE_OPERATION_TIMEDOUT);
    if (!body_failure) return err(prefix + detail);
    const std::string body_prefix = "error reading the response body (" + request.url + "): ";
    HttpResponse broken{static_cast<int>(status), {}, std::nullopt};
    if (t.over_limit || code == CURLE_FILESIZE_EXCEEDED)
      broken.body_error = body_prefix + "it exceeds " + std::to_string(request.max_body_bytes) + " bytes";
    else
      broken.body_error = body_prefix + detail;
    return broken;
  }

 private:
  // The transfer on the client's multi handle, so that a stop wakes its wait at once
  // rather than at libcurl's next progress check.
  CURLcode perform() {
    CURL* h = handle_.get();
    CURLM* m = multi_.get();
    if (stop_.stop_requested()) return CURLE_ABORTED_BY_CALLBACK;
    if (curl_multi_add_handle(m, h) != CURLM_OK) return CURLE_FAILED_INIT;
    std::stop_callback wake(stop_, [m] { curl_multi_wakeup(m); });
    CURLcode result = CURLE_OK;
    bool done = false;
    while (!done) {
      int running = 0;
      if (curl_multi_perform(m, &running) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
          result = msg->data.result;
          done = true;
        }
      }
      if (done) break;
      if (stop_.stop_requested()) {
        result = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      if (curl_multi_poll(m, nullptr, 0, 1000, nullptr) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
    }
    curl_multi_remove_handle(m, h);
    return result;
  }

  std::unique_ptr<CURL, EasyCleanup> handle_;
  std::unique_ptr<CURLM, MultiCleanup> multi_;
  std::stop_token stop_;
};

class CurlFactory final : public HttpClientFactory {
 public:
  explicit CurlFactory(std::stop_token stop) : stop_(std::move(stop)) { global_init_once(); }
  std::unique_ptr<HttpClient> create() override { return std::make_unique<CurlClient>(stop_); }

 private:
  std::stop_token stop_;
};

}  // namespace

std::unique_ptr<HttpClientFactory> make_curl_http_factory(std::stop_token stop) {
  return std::make_unique<CurlFactory>(std::move(stop));
}

}  // namespace nim::linux_backend
