// A real server on an ephemeral port for the duration of a test.
#pragma once

#include <utility>

#include "platform/server.h"

namespace platform::testing {

class Serving {
 public:
  explicit Serving(Handler handler, ServerSettings settings = {}, DispatchFilter dispatch = {})
      : server_(std::move(settings), std::move(handler), std::move(dispatch)) {
    server_.Start();
  }
  int Port() const { return server_.Port(); }
  Server& Get() { return server_; }

 private:
  Server server_;
};

}  // namespace platform::testing
