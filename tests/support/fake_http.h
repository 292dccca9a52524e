#pragma once
// A recording HTTP client: every request that would go on the wire is kept, and each is
// answered from a scripted queue. Requests that the real clients refuse before sending
// (`check_request`) are refused here too, and are not recorded.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shell/http.h"

namespace nim {

struct RecordedRequest {
  int client = 0;       // which created client sent it, from 0
  std::string method;
  std::string url;      // with the encoded query, as sent
  Pairs headers;
  std::string body;
  std::size_t max_body_bytes = 0;
  long total_timeout_ms = 0;
  bool skip_error_body = false;
};

class FakeHttp final : public HttpClientFactory {
 public:
  // Queues an answer with this status and body.
  void answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    script_.emplace_back(HttpResponse{status, std::move(body), std::nullopt});
  }
  // Queues an answer whose status and headers came but whose body broke off.
  void answer_broken_body(int status, std::string description) {
    std::lock_guard lock(mu_);
    script_.emplace_back(HttpResponse{status, "", std::move(description)});
  }
  // Queues a send failure with the client's description.
  void fail(std::string description) {
    std::lock_guard lock(mu_);
    script_.emplace_back(err(std::move(description)));
  }

  // Runs as each request arrives, before its answer: what the desktop does meanwhile.
  void on_request(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
  }

  std::unique_ptr<HttpClient> create() override {
    std::lock_guard lock(mu_);
    return std::make_unique<Client>(*this, clients_++);
  }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  int clients_created() const {
    std::lock_guard lock(mu_);
    return clients_;
  }
  std::size_t answers_left() const {
    std::lock_guard lock(mu_);
    return script_.size();
  }

 private:
  class Client final : public HttpClient {
   public:
    Client(FakeHttp& owner, int id) : owner_(owner), id_(id) {}
    Result<HttpResponse> send(const HttpRequest& request) override { return owner_.handle(id_, request); }

   private:
    FakeHttp& owner_;
    int id_;
  };

  Result<HttpResponse> handle(int client, const HttpRequest& request) {
    if (Status s = check_request(request); !s) return std::move(s).take_error();
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      hook = hook_;
    }
    if (hook) hook();
    std::lock_guard lock(mu_);
    requests_.push_back({client, request.method, request_url(request), request.headers, request.body,
                         request.max_body_bytes, request.total_timeout_ms, request.skip_error_body});
    if (script_.empty()) return err("fake http: no scripted answer");
    Result<HttpResponse> next = std::move(script_.front());
    script_.pop_front();
    if (!next) return next;
    // As the real client: an error status ends the transfer before the body, and a body
    // over the limit is not read on.
    if (request.skip_error_body && (next->status < 200 || next->status > 299)) next->body.clear();
    if (request.max_body_bytes != 0 && next->body.size() > request.max_body_bytes) {
      next->body.clear();
      next->body_error = "the body exceeds " + std::to_string(request.max_body_bytes) + " bytes";
    }
    return next;
  }

  mutable std::mutex mu_;
  std::deque<Result<HttpResponse>> script_;
  std::function<void()> hook_;
  std::vector<RecordedRequest> requests_;
  int clients_ = 0;
};

}  // namespace nim
