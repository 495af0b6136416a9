// A response writer that keeps what a handler wrote, for assertions in tests.
#pragma once

#include <string>
#include <string_view>

#include "platform/http.h"

namespace ziv::testing {

class Recorder : public platform::ResponseWriter {
 public:
  platform::Headers& Header() override { return header_; }
  void WriteHeader(int code) override;
  void Write(std::string_view bytes) override;

  // The status on the wire: the first WriteHeader, or 200 once anything was written.
  int Status() const { return status_; }
  bool WroteHeader() const { return wrote_; }
  const std::string& Body() const { return body_; }
  // The header fields as they were when the status was written.
  const platform::Headers& SentHeader() const { return sent_; }

  // From now on Write raises, as it does for a client that went away.
  void FailWrites() { fail_ = true; }

 private:
  platform::Headers header_;
  platform::Headers sent_;
  std::string body_;
  int status_ = 0;
  bool wrote_ = false;
  bool fail_ = false;
};

}  // namespace ziv::testing
