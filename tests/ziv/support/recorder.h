// A response writer that keeps what a handler wrote, for assertions in tests of
// replies, handlers, writer wrappers and cross-origin procedures that need no server.
#pragma once

#include <string>
#include <string_view>

#include "platform/http.h"
#include "vow/vow.h"

namespace ziv::testing {

class Recorder : public platform::ResponseWriter {
 public:
  platform::Headers& Header() override { return header_; }
  // The first call fixes the status and the header sent with it; later calls change
  // nothing.
  void WriteHeader(int code) override {
    if (wrote_) return;
    wrote_ = true;
    status_ = code;
    sent_ = header_;
  }
  void Write(std::string_view bytes) override {
    ++writes_;
    if (fail_) throw vow::Failure("write: broken pipe");
    if (!wrote_) WriteHeader(200);
    body_ += bytes;
  }

  // The status on the wire: the first WriteHeader, or 200 once anything was written;
  // 0 while nothing was.
  int Status() const { return status_; }
  bool WroteHeader() const { return wrote_; }
  const std::string& Body() const { return body_; }
  // The header fields as they were when the status was written.
  const platform::Headers& SentHeader() const { return sent_; }
  // Calls of Write, empty and failed ones included.
  int Writes() const { return writes_; }

  // From now on Write raises, as it does for a client that went away.
  void FailWrites() { fail_ = true; }

 private:
  platform::Headers header_;
  platform::Headers sent_;
  std::string body_;
  int status_ = 0;
  int writes_ = 0;
  bool wrote_ = false;
  bool fail_ = false;
};

}  // namespace ziv::testing
