// A stand-in for the user-management service: a real HTTPS server on a loopback port
// whose certificate is issued at start-up by a test certificate authority. It answers
// the login form and login calls with a canned envelope, records every request it
// receives, and can be told to refuse, answer another HTTP status, answer garbage,
// redirect, or stall.
//
//   testsupport::TrustTestAuthority();          // once per process, before any call
//   testsupport::FakeUMS ums;
//   ums.Set("/api/um/login", UmsAnswer::Ok(R"({"code":401,"mesg":"wrong password"})"));
//   ... utils::SetUMS(ums.BaseURL()) and call the service ...
//   EXPECT_EQ(ums.Calls().at(0).Form()["realm"], ...);
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

using FormValues = std::map<std::string, std::vector<std::string>>;

// Form decoding (blanks as "+", percent escapes) of a query or a form body; written
// here on its own so that tests do not check the client's encoder with itself.
FormValues ParseForm(std::string_view text);

// One request as the fake received it.
struct UmsCall {
  std::string method;
  std::string path;   // target without the query
  std::string query;  // raw query, without "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header (name in any case), or "".
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  FormValues Query() const { return ParseForm(query); }
  FormValues Form() const { return ParseForm(body); }
};

// How the fake answers one path.
struct UmsAnswer {
  int status = 200;
  std::string body;
  std::string location;  // sent as Location when not empty (for redirects)
  // Waits this long before answering (or until the fake stops).
  std::chrono::milliseconds delay{0};

  // 200 with body.
  static UmsAnswer Ok(std::string body);
  // Another status, with body.
  static UmsAnswer Status(int status, std::string body = "");
  // status with a Location header.
  static UmsAnswer Redirect(int status, std::string location);
  // body, after a delay.
  static UmsAnswer Stall(std::chrono::milliseconds delay, std::string body = "");
};

// The PEM file of the process's test certificate authority, made on first use.
const std::string& TestAuthorityFile();

// Points SSL_CERT_FILE at the test authority, so that HTTPS clients that honour it
// trust the fakes (and nothing else). Call before any thread starts.
void TrustTestAuthority();

class FakeUMS {
 public:
  enum class Issuer {
    kTestAuthority,     // trusted once TrustTestAuthority() ran
    kUnknownAuthority,  // a certificate authority of its own that nobody trusts
  };

  // The login form envelope answered at "/api/um/login/spec" until Set changes it.
  static constexpr std::string_view kLoginSpec =
      R"({"code":200,"data":{"auths":[{"id":1,"type":"password","extra":"dropped","args":[)"
      R"({"id":"username","icon":"user","type":"text","label":"User","hint":"your name"},)"
      R"({"id":"password","icon":"","type":"password","label":"Password","hint":""}]}],)"
      R"("mfa":2,"theme":"dark"}})";
  // The login answer envelope answered at "/api/um/login" until Set changes it.
  static constexpr std::string_view kLoginOk =
      R"({"code":200,"data":{"id":4242,"token":"ums-token-1","name":"Alice"}})";

  explicit FakeUMS(Issuer issuer = Issuer::kTestAuthority);
  ~FakeUMS();
  FakeUMS(const FakeUMS&) = delete;
  FakeUMS& operator=(const FakeUMS&) = delete;

  // "https://127.0.0.1:<port>"
  std::string BaseURL() const;
  int Port() const { return port_; }

  // Answers path (without query) this way from now on. Unknown paths get 404.
  void Set(std::string path, UmsAnswer answer);
  // Every request received so far, in arrival order.
  std::vector<UmsCall> Calls() const;

 private:
  struct Tls;
  void acceptLoop();
  void serve(int fd);
  UmsAnswer answerFor(const std::string& path) const;

  std::unique_ptr<Tls> tls_;
  int listenFd_ = -1;
  int port_ = 0;
  std::thread acceptor_;

  mutable std::mutex mu_;
  std::condition_variable stopped_;                // signalled when stop_ is set
  bool stop_ = false;                              // guarded by mu_
  std::map<std::string, UmsAnswer> answers_;       // guarded by mu_
  std::vector<UmsCall> calls_;                     // guarded by mu_
  std::vector<std::thread> workers_;               // guarded by mu_
};

}  // namespace testsupport
