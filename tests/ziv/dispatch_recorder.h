// A response writer that keeps everything written to it, for tests of writer wrappers
// and cross-origin procedures that need no server.
#pragma once

#include <string>

#include "platform/http.h"

namespace ziv::dispatchtest {

class Recorder : public platform::ResponseWriter {
 public:
  platform::Headers& Header() override { return header; }
  void WriteHeader(int c) override {
    if (code == 0) code = c;
    ++writeHeaderCalls;
  }
  void Write(std::string_view bytes) override {
    if (failWrites) throw std::runtime_error("connection reset by peer");
    if (code == 0) code = 200;
    body.append(bytes);
    ++writes;
  }

  platform::Headers header;
  std::string body;
  int code = 0;
  int writeHeaderCalls = 0;
  int writes = 0;
  bool failWrites = false;
};

}  // namespace ziv::dispatchtest
