// A small HTTP/1.1 client over a real loopback socket for the platform tests. It sends
// raw bytes (so tests can send anything, also garbage) and reads answers with a time
// limit, so that a misbehaving server fails a test instead of hanging it.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform::testing {

struct Reply {
  int status = 0;
  std::map<std::string, std::string> header;  // names lower-cased; values of repeats joined by ", "
  std::string body;
  bool chunked = false;
  bool keepAlive = false;

  std::string Header(const std::string& lowerName) const {
    auto it = header.find(lowerName);
    return it == header.end() ? std::string() : it->second;
  }
  bool Has(const std::string& lowerName) const { return header.count(lowerName) > 0; }
};

enum class Body { kExpected, kNone };  // kNone: the answer to a HEAD request

class Client {
 public:
  explicit Client(int port, const std::string& host = "127.0.0.1");
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void Send(std::string_view raw);
  // One answer; nullopt when the connection closed or nothing complete came in time.
  std::optional<Reply> Read(std::chrono::milliseconds limit = std::chrono::seconds(5), Body body = Body::kExpected);
  // The raw bytes that arrive within limit (up to the close).
  std::string ReadRaw(std::chrono::milliseconds limit);
  // True when the server closes the connection within limit.
  bool WaitClosed(std::chrono::milliseconds limit);
  // The local port of this client's socket.
  int LocalPort() const;

  // Sends "<method> <target> HTTP/1.1" with Host, the extra header lines and the body
  // (with Content-Length when non-empty) and reads the answer.
  std::optional<Reply> Do(const std::string& method, const std::string& target, const std::string& headers = "",
                          const std::string& body = "");

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// GET in a connection of its own.
std::optional<Reply> Get(int port, const std::string& target, const std::string& headers = "");

}  // namespace platform::testing
