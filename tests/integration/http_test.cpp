// The libcurl client against stub servers on loopback (tests/tools/http_stub.py): what
// arrives on the wire, time-outs, and certificate checks with a CA made for the test.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/linux/backends.h"
#include "translator/translator.h"
#include "integration/support/stub_process.h"
#include "support/files.h"

extern char** environ;

namespace nim {
namespace {

namespace fs = std::filesystem;

using test::slurp;
using test::spit;


// Builds the JSON array the stub reads from answers.json: one object with "status" and "body" keys
// per pair, in the order given, so the stub's first answer goes to the first request it receives.
// An empty list gives an empty array.
Json answers_json(const std::vector<std::pair<int, std::string>>& answers) {
  Json list = Json::array();
  for (const auto& [status, body] : answers) list.push_back({{"status", status}, {"body", body}});
  return list;
}

// The process's peak resident size in KiB since the last reset_peak_rss().
long peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  // -1 when the VmHWM line is absent or the file cannot be read; the memory test checks that
  // `before` is positive to catch this.
  return -1;
}
// On Linux, writing "5" to clear_refs resets the peak resident size to the current one, so a later
// peak_rss_kib() shows only the growth since this call. The temporary stream writes and closes at
// the end of the statement.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// One stub server process, ended by the destructor.
class Stub {
 public:
  // The port is whatever the started StubProcess reports; the test fixture treats a value of 0 or
  // less as a failed start.
  Stub(const fs::path& dir, const std::vector<std::string>& extra_args) : process_(args(dir, extra_args)) {}
  int port() const { return process_.port(); }

 private:
  static std::vector<std::string> args(const fs::path& dir, const std::vector<std::string>& extra) {
    // The command is python3 running the stub script from NIMBREL_TOOLS_DIR with --dir set to this
    // stub's folder. Options such as --tls or --hang are appended after it.
    std::vector<std::string> a = {"python3", std::string(NIMBREL_TOOLS_DIR) + "/http_stub.py", "--dir", dir.string()};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  testing_support::StubProcess process_;
};

// The raw bytes of one request as the stub received it.
struct Received {
  std::string request_line;
  std::vector<std::string> header_lines;
  std::string body;
  std::string peer;

  // Compares whole lines, so both the header name's case and its exact value ("Name: value", one
  // space) must match.
  bool has_header(const std::string& line) const {
    for (const auto& h : header_lines)
      if (h == line) return true;
    return false;
  }
  // Case-insensitive presence check by name only. The name and a copy of each line are lowercased,
  // and the ':' in the prefix keeps "content-type" from matching a longer header name that starts
  // with the same letters.
  bool has_header_named(std::string name) const {
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (auto h : header_lines) {
      for (auto& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (h.rfind(name + ":", 0) == 0) return true;
    }
    return false;
  }
};

class CurlHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    // Proxy variables are cleared so curl connects straight to the loopback stubs. The program's
    // own variables are also cleared, so every test starts from the defaults before setting what
    // it needs.
    for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy",
                          "NIMBREL_CA_FILE", "NIMBREL_HTTP_TIMEOUT_MS", kTranslateUrlEnv, kGeminiUrlEnv})
      unsetenv(v);
    http_ = linux_backend::make_curl_http_factory();
  }
  void TearDown() override {
    // Removes the variables that tests set with setenv, so a value such as a 700 ms time-out
    // cannot carry into the next test in the same process.
    for (const char* v : {"NIMBREL_CA_FILE", "NIMBREL_HTTP_TIMEOUT_MS", kTranslateUrlEnv, kGeminiUrlEnv}) unsetenv(v);
  }

  // A stub with its own folder of answers and recorded requests.
  std::unique_ptr<Stub> start_stub(const std::string& name, const std::vector<std::pair<int, std::string>>& answers,
                                   const std::vector<std::string>& extra_args = {}) {
    return start_stub_with(name, answers_json(answers), extra_args);
  }
  // Answers with the stub's further keys ("stall", "drop", "raw", "repeat", "no_length").
  std::unique_ptr<Stub> start_stub_with(const std::string& name, const Json& answers,
                                   const std::vector<std::string>& extra_args = {}) {
    // Each stub gets its own subfolder of the temporary directory, named after `name`. The stub
    // reads its answers from answers.json in that folder, and received() and request_exists() look
    // there for the recorded requests.
    const fs::path d = dir_ / name;
    fs::create_directories(d);
    spit(d / "answers.json", answers.dump());
    auto stub = std::make_unique<Stub>(d, extra_args);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros cannot be used in a function that
    // returns a value. On a failed start the stub is still returned and the test goes on with a
    // bad port.
    EXPECT_GT(stub->port(), 0) << "stub did not start";
    return stub;
  }

  // Splits the recorded request-n.txt (n counts from 0) at the first blank line. Before it, the
  // first CRLF-separated line is the request line and the rest are header lines; everything after
  // it is the body. With no blank line (a missing or cut-off file), an empty Received comes back
  // and its peer is left empty too.
  Received received(const std::string& name, int n) {
    const fs::path base = dir_ / name / ("request-" + std::to_string(n));
    Received r;
    const std::string raw = slurp(base.string() + ".txt");
    const std::size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos) return r;
    r.body = raw.substr(end + 4);
    std::string head = raw.substr(0, end);
    std::size_t pos = 0;
    bool first = true;
    // Trace for the head "GET / HTTP/1.1\r\nHost: a" (23 bytes): eol=14 gives the request line and
    // pos becomes 16. The next find fails, so eol=23 and the header is "Host: a". pos becomes 25
    // and the loop ends.
    while (pos <= head.size()) {
      std::size_t eol = head.find("\r\n", pos);
      if (eol == std::string::npos) eol = head.size();
      (first ? r.request_line : r.header_lines.emplace_back()) = head.substr(pos, eol - pos);
      first = false;
      pos = eol + 2;
    }
    // The peer recorded for each request lets a test tell whether two requests came over the same
    // connection.
    r.peer = slurp(base.string() + ".peer");
    return r;
  }
  bool request_exists(const std::string& name, int n) {
    return fs::exists(dir_ / name / ("request-" + std::to_string(n) + ".txt"));
  }

  // Makes a CA, a server certificate it signs for `alt_names`, in `name`.{pem,key}.
  void make_ca(const std::string& ca) {
    const std::string cnf = (dir_ / "openssl.cnf").string();
    spit(cnf,
               "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = Nimbrel Test CA\n"
               "[v3_ca]\nbasicConstraints = critical, CA:TRUE\nkeyUsage = critical, keyCertSign, cRLSign\n"
               "subjectKeyIdentifier = hash\n");
    // The v3_ca extensions make this a self-signed CA certificate that may sign others. -nodes
    // leaves the key unencrypted so openssl does not prompt. The certificate uses a P-256 key and
    // is valid for two days.
    run("openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -config " + cnf +
        " -extensions v3_ca -keyout " + path(ca + ".key") + " -out " + path(ca + ".pem"));
  }
  void make_server_cert(const std::string& ca, const std::string& name, const std::string& alt_names) {
    const std::string ext = path(name + ".ext");
    // subjectAltName holds the names and addresses that the client checks the host against.
    // extendedKeyUsage serverAuth lets the certificate serve TLS.
    spit(ext,
               "basicConstraints = CA:FALSE\nkeyUsage = critical, digitalSignature\n"
               "extendedKeyUsage = serverAuth\nsubjectAltName = " + alt_names + "\n");
    run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=nimbrel-test -keyout " +
        path(name + ".key") + " -out " + path(name + ".csr"));
    // Each signed certificate takes the next serial from serial_, so two certificates from the
    // same CA in one test never share a serial.
    run("openssl x509 -req -days 2 -set_serial " + std::to_string(++serial_) + " -in " + path(name + ".csr") +
        " -CA " + path(ca + ".pem") + " -CAkey " + path(ca + ".key") + " -extfile " + ext + " -out " +
        path(name + ".pem"));
  }
  std::string path(const std::string& file) const { return (dir_ / file).string(); }
  void run(const std::string& command) {
    // Output is discarded, and a non-zero exit fails the test showing the command. The ASSERT only
    // returns from run(), so callers must check HasFatalFailure() themselves.
    ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
  }

  Result<HttpResponse> get(const std::string& url, std::size_t max_body = 0) {
    HttpRequest r;
    r.url = url;
    r.max_body_bytes = max_body;
    // Each call gets a fresh client from the factory, so no client state carries between calls
    // made through this helper.
    return http_->create()->send(r);
  }
  std::string origin(int port, const char* scheme = "http") const {
    // No trailing slash; callers append the path.
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port);
  }

  test::TempDir dir_;
  std::unique_ptr<HttpClientFactory> http_;
  // Certificate serials issued so far in this test; incremented before use.
  int serial_ = 0;
};

TEST_F(CurlHttp, GoogleGetArrivesWithTheEncodedQuery) {
  auto stub = start_stub("google", {{200, R"([[["Hello & goodbye","Hola & adiós"]],null,"es"])"}});
  // Points the translator at the stub's origin in place of the real service.
  setenv(kTranslateUrlEnv, origin(stub->port()).c_str(), 1);

  // The target "Inglés" becomes tl=en. The text reaches the query with its trailing newline
  // intact: spaces as '+', '&' as %26, 'ó' as its UTF-8 bytes %C3%B3, and the newline as %0A.
  auto r = translate_google(*http_, "Hola & adiós\n", "Inglés");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "Hello & goodbye");

  const Received got = received("google", 0);
  EXPECT_EQ(got.request_line, "GET /translate_a/single?client=gtx&sl=auto&tl=en&dt=t&q=Hola+%26+adi%C3%B3s%0A HTTP/1.1");
  EXPECT_TRUE(got.has_header("Host: 127.0.0.1:" + std::to_string(stub->port())));
  EXPECT_FALSE(got.has_header_named("content-type"));
  EXPECT_TRUE(got.body.empty());
  EXPECT_FALSE(request_exists("google", 1));
}

TEST_F(CurlHttp, GeminiPostsTheExactHeadersAndBodyOverOneConnection) {
  auto stub = start_stub("gemini", {{429, R"({"error":{"message":"quota"}})"},
                                    {200, R"({"candidates":[{"content":{"parts":[{"text":" Hi \"there\"\n"}]}}]})"}});
  setenv(kGeminiUrlEnv, (origin(stub->port()) + "/").c_str(), 1);
  // Over 1 MiB, where curl would otherwise ask for "100-continue" and wait for it.
  const std::string field = "Hola \"tú\"\\\n" + std::string(1100 * 1024, 'x');

  // The key is sent trimmed ("KEY-123"), and the style "formal" appears in the prompt as "formal y
  // educado", as the expected body built below shows.
  auto r = translate_gemini(*http_, "  KEY-123  ", "Inglés", "formal", field);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "Hi \"there\"");

  // The expected body is rebuilt with the translator's own helpers, so the test checks the exact
  // bytes without a hand-written copy of the JSON.
  const std::string body = gemini_request_body(gemini_prompt("Inglés", "formal y educado", field));
  const char* const lines[] = {"POST /v1beta/models/gemini-flash-latest:generateContent HTTP/1.1",
                               "POST /v1beta/models/gemini-flash-lite-latest:generateContent HTTP/1.1"};
  for (int n = 0; n < 2; ++n) {
    const Received got = received("gemini", n);
    EXPECT_EQ(got.request_line, lines[n]);
    EXPECT_TRUE(got.has_header("x-goog-api-key: KEY-123"));
    EXPECT_TRUE(got.has_header("content-type: application/json"));
    EXPECT_TRUE(got.has_header("Content-Length: " + std::to_string(body.size())));
    EXPECT_FALSE(got.has_header_named("expect"));
    EXPECT_EQ(got.body, body);
    // The key travels only in its header, never in the URL.
    EXPECT_EQ(got.request_line.find("KEY"), std::string::npos);
  }
  EXPECT_EQ(received("gemini", 0).peer, received("gemini", 1).peer) << "the second model reuses the connection";
  EXPECT_FALSE(request_exists("gemini", 2));
}

TEST_F(CurlHttp, StatusAndBodyComeBackAndTheBodyLimitAbortsTheTransfer) {
  auto stub = start_stub("plain", {{404, R"({"error":"none"})"}, {200, std::string(5000, 'a')}});
  auto r = get(origin(stub->port()) + "/x");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, R"({"error":"none"})");
  EXPECT_FALSE(r->body_error);

  // With a 100-byte limit and a 5000-byte body, the send still succeeds with status 200. The
  // overflow is reported through body_error and an empty body, not through a failed Result.
  auto limited = get(origin(stub->port()) + "/big", 100);
  ASSERT_TRUE(limited.ok()) << limited.error();
  EXPECT_EQ(limited->status, 200);
  EXPECT_TRUE(limited->body.empty());
  EXPECT_EQ(limited->body_error,
            "error reading the response body (" + origin(stub->port()) + "/big): it exceeds 100 bytes");
}

// A 429 whose body never comes: the status is the answer, at once, not a time-out after 30 s.
// A body that stalls after a 200 still ends by the time-out, as a network error.
TEST_F(CurlHttp, ErrorStatusIsReportedWithoutWaitingForItsBody) {
  auto stub = start_stub_with("stall", Json::array({{{"status", 429}, {"body", std::string(1000, 'x')}, {"stall", true}},
                                                {{"status", 200}, {"body", "[[[\"x\"]]]"}, {"stall", true}}}));
  setenv(kTranslateUrlEnv, origin(stub->port()).c_str(), 1);

  auto start = std::chrono::steady_clock::now();
  auto r = translate_google(*http_, "hola", "Inglés");
  // Ten seconds is far below the 30 s wait named above, so passing shows the 429 was reported
  // without reading its body.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Google Translate 429 Too Many Requests");

  // A 700 ms time-out for the second, stalled 200. The 650 ms lower bound leaves room for timer
  // slack.
  setenv("NIMBREL_HTTP_TIMEOUT_MS", "700", 1);
  start = std::chrono::steady_clock::now();
  auto stalled = translate_google(*http_, "hola", "Inglés");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(650));
  ASSERT_FALSE(stalled.ok());
  EXPECT_EQ(stalled.error().rfind("Error de red: error sending request for url (" + origin(stub->port()) +
                                      "/translate_a/single): Operation timed out after ",
                                  0),
            0u)
      << stalled.error();
}

// The first model's 429 leaves the connection open; the server reads the second request on it
// and closes. libcurl would send that request once more on a new connection: the second model
// would be asked twice and its second answer pasted.
TEST_F(CurlHttp, AModelIsNeverAskedTwiceWhenTheKeptConnectionDrops) {
  auto stub = start_stub_with("drop", Json::array({{{"status", 429}, {"body", R"({"error":{"message":"quota"}})"}},
                                               {{"drop", true}},
                                               {{"status", 200}, {"body", R"({"candidates":[{"content":{"parts":[{"text":"again"}]}}]})"}}}));
  setenv(kGeminiUrlEnv, origin(stub->port()).c_str(), 1);

  auto r = translate_gemini(*http_, "KEY", "Inglés", "casual", "hola");
  // Prints the translated text if the call unexpectedly succeeds.
  ASSERT_FALSE(r.ok()) << *r;
  EXPECT_EQ(r.error(), "Error de red: error sending request for url (" + origin(stub->port()) +
                           "/v1beta/models/gemini-flash-lite-latest:generateContent): the connection closed before "
                           "an answer came; the request is not sent again");
  EXPECT_EQ(received("drop", 0).request_line, "POST /v1beta/models/gemini-flash-latest:generateContent HTTP/1.1");
  EXPECT_EQ(received("drop", 1).request_line, "POST /v1beta/models/gemini-flash-lite-latest:generateContent HTTP/1.1");
  EXPECT_EQ(received("drop", 0).peer, received("drop", 1).peer);
  EXPECT_FALSE(request_exists("drop", 2));
}

// Where the connection breaks decides the message: inside the headers nothing was answered
// (a network error); inside the body the answer cannot be read.
TEST_F(CurlHttp, ABrokenConnectionIsANetworkErrorBeforeTheBodyAndAnInvalidAnswerInIt) {
  struct Case {
    const char* label;
    std::string raw;
    std::string message_start;
  };
  const std::string google = "/translate_a/single): ";
  // Each raw reply is cut off at a different point: inside the status line, inside the headers, or
  // partway through a body shorter than its Content-Length.
  const Case cases[] = {
      {"inside the status line", "HTTP/1.1 20", "Error de red: error sending request for url ("},
      {"inside the headers", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nContent-Ty", "Error de red: error sending request for url ("},
      {"inside the body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n[[[\"x", "Respuesta inválida: error reading the response body ("},
  };
  for (const Case& c : cases) {
    // The label, spaces included, is also the stub's folder name.
    auto stub = start_stub_with(c.label, Json::array({{{"raw", c.raw}}}));
    setenv(kTranslateUrlEnv, origin(stub->port()).c_str(), 1);
    auto r = translate_google(*http_, "hola", "Inglés");
    ASSERT_FALSE(r.ok()) << c.label;
    // rfind(prefix, 0) == 0 is a prefix test: it matches only at position 0.
    EXPECT_EQ(r.error().rfind(c.message_start + origin(stub->port()) + google, 0), 0u) << c.label << ": " << r.error();
  }
}

// Both services' bodies stop at their bound, and a body under it costs memory in proportion
// to its size however deeply it nests (the JSON reader keeps the raw text of a run of
// brackets, and copies it into its error text: up to about four times the body). Built as
// a whole value, 5 MiB of "[" took 520 MB. The peak resident size is read before and after.
TEST_F(CurlHttp, AnswerBodiesAreBoundedAndReadInBoundedMemory) {
  struct Case {
    const char* label;
    Json answer;
    std::string message_end;
  };
  const std::string over = "it exceeds " + std::to_string(kMaxAnswerBytes) + " bytes";
  const Case cases[] = {
      {"50 MiB, no length", {{"status", 200}, {"body", "["}, {"repeat", 50 << 20}, {"no_length", true}}, over},
      {"50 MiB, length given", {{"status", 200}, {"body", "["}, {"repeat", 50 << 20}}, over},
      {"15 MiB of nesting", {{"status", 200}, {"body", "["}, {"repeat", 15 << 20}},
       "unexpected end of input; expected '[', '{', or a literal"},
  };
  for (const bool gemini : {false, true}) {
    for (const Case& c : cases) {
      const std::string label = std::string(gemini ? "gemini " : "google ") + c.label;
      auto stub = start_stub_with(label, Json::array({c.answer}));
      setenv(gemini ? kGeminiUrlEnv : kTranslateUrlEnv, origin(stub->port()).c_str(), 1);
      // Reset before each case, so one case's peak cannot hide the next case's growth.
      reset_peak_rss();
      const long before = peak_rss_kib();
      auto r = gemini ? translate_gemini(*http_, "KEY", "Inglés", "casual", "hola") : translate_google(*http_, "hola", "Inglés");
      const long grown = peak_rss_kib() - before;
      ASSERT_FALSE(r.ok()) << label;
      EXPECT_EQ(r.error().rfind("Respuesta inválida: ", 0), 0u) << label << ": " << r.error();
      EXPECT_TRUE(r.error().ends_with(c.message_end)) << label << ": " << r.error();
      EXPECT_GT(before, 0);
      // kMaxAnswerBytes / 1024 converts the bound to KiB, the unit of VmHWM. Six times that leaves
      // room above the roughly fourfold cost described above, while a whole-value parse like the
      // 520 MB one would exceed it.
      EXPECT_LT(grown, 6 * static_cast<long>(kMaxAnswerBytes / 1024)) << label << ": the peak grew by " << grown << " KiB";
      // Reports the growth even when the check passes, so the figures show up in the test output.
      std::printf("%s: peak resident size grew by %ld KiB\n", label.c_str(), grown);
    }
  }
}

TEST_F(CurlHttp, RefusedRequestsNeverLeaveTheProcess) {
  // Neither address may be contacted: the check comes before any connection.
  auto remote = get("http://192.0.2.1/x");
  ASSERT_FALSE(remote.ok());
  EXPECT_EQ(remote.error(), "error building request: plain http is allowed only to loopback hosts (http://192.0.2.1/x)");

  auto stub = start_stub("refused", {{200, "{}"}});
  HttpRequest bad_key;
  bad_key.method = "POST";
  bad_key.url = origin(stub->port()) + "/p";
  // The CRLF in the value would start a second header line. The client rejects the value, and
  // request_exists confirms that nothing reached the stub.
  bad_key.headers = {{"x-goog-api-key", "SECRET\r\nX-Injected: 1"}};
  auto r = http_->create()->send(bad_key);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "error building request: invalid value for header \"x-goog-api-key\"");
  EXPECT_FALSE(request_exists("refused", 0));
}

TEST_F(CurlHttp, ClosedPortIsASendFailure) {
  // A port that was just free: bind, read it, close.
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // `a` is zeroed, so its port is 0 and the kernel picks a free one; getsockname reads back which.
  // Closing without listen() leaves nothing accepting on that port, so connecting is refused.
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  setenv(kTranslateUrlEnv, origin(ntohs(a.sin_port)).c_str(), 1);

  auto r = translate_google(*http_, "hola", "Inglés");
  ASSERT_FALSE(r.ok());
  const std::string prefix =
      "Error de red: error sending request for url (" + origin(ntohs(a.sin_port)) + "/translate_a/single): ";
  EXPECT_EQ(r.error().rfind(prefix, 0), 0u) << r.error();
  EXPECT_NE(r.error().find("Couldn't connect to server"), std::string::npos) << r.error();
}

TEST_F(CurlHttp, ServerThatNeverAnswersEndsByTheTimeOut) {
  // No answers are queued, and --hang is passed to the stub.
  auto stub = start_stub("hang", {}, {"--hang"});
  setenv("NIMBREL_HTTP_TIMEOUT_MS", "700", 1);
  setenv(kTranslateUrlEnv, origin(stub->port()).c_str(), 1);

  const auto start = std::chrono::steady_clock::now();
  auto r = translate_google(*http_, "hola", "Inglés");
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Error de red: error sending request for url (" + origin(stub->port()) +
                                "/translate_a/single): Operation timed out after ",
                            0),
            0u)
      << r.error();
  // The 650 ms lower bound allows slack under the 700 ms setting; the 5 s upper bound shows the
  // configured time-out, not some longer default, ended the wait.
  EXPECT_GE(elapsed, std::chrono::milliseconds(650));
  EXPECT_LT(elapsed, std::chrono::seconds(5));
}

TEST_F(CurlHttp, HttpsOnLoopbackTrustsTheAddedCaAndChecksTheHost) {
  make_ca("ca");
  make_ca("other-ca");
  make_server_cert("ca", "server", "IP:127.0.0.1, DNS:localhost");
  make_server_cert("ca", "wrong-host", "DNS:other.invalid");
  // run() returns only from itself on failure, so the test stops here if any openssl step failed.
  if (HasFatalFailure()) return;

  // A failed handshake sends no request, so the first answer, {"ok":1}, goes to the first trusted
  // request and the second to the localhost one.
  auto good = start_stub("tls", {{200, "{\"ok\":1}"}, {200, "{}"}, {200, "{}"}},
                         {"--tls", path("server.pem"), path("server.key")});
  const std::string url = origin(good->port(), "https") + "/x";

  // With no CA file set, the test CA is not trusted and verification fails.
  auto untrusted = get(url);
  ASSERT_FALSE(untrusted.ok());
  EXPECT_NE(untrusted.error().find("SSL certificate problem"), std::string::npos) << untrusted.error();

  // A CA file naming a CA that did not sign the server certificate still fails verification.
  setenv("NIMBREL_CA_FILE", path("other-ca.pem").c_str(), 1);
  auto other = get(url);
  ASSERT_FALSE(other.ok());
  EXPECT_NE(other.error().find("SSL certificate problem"), std::string::npos) << other.error();

  setenv("NIMBREL_CA_FILE", path("ca.pem").c_str(), 1);
  auto trusted = get(url);
  ASSERT_TRUE(trusted.ok()) << trusted.error();
  EXPECT_EQ(trusted->status, 200);
  EXPECT_EQ(trusted->body, "{\"ok\":1}");
  // This works because the certificate's subjectAltName also lists DNS:localhost.
  auto by_name = get("https://localhost:" + std::to_string(good->port()) + "/x");
  EXPECT_TRUE(by_name.ok()) << by_name.error();

  auto mismatch = start_stub("tls-host", {{200, "{}"}}, {"--tls", path("wrong-host.pem"), path("wrong-host.key")});
  auto wrong = get(origin(mismatch->port(), "https") + "/x");
  ASSERT_FALSE(wrong.ok());
  EXPECT_NE(wrong.error().find("no alternative certificate subject name matches"), std::string::npos) << wrong.error();
  // The host check fails during the handshake, before any request is sent.
  EXPECT_FALSE(request_exists("tls-host", 0));

  setenv("NIMBREL_CA_FILE", path("missing.pem").c_str(), 1);
  auto missing = get(url);
  ASSERT_FALSE(missing.ok());
  // An unreadable CA path gets an error of its own, separate from a certificate problem.
  EXPECT_NE(missing.error().find("cannot read the CA file"), std::string::npos) << missing.error();
}

}  // namespace
}  // namespace nim
