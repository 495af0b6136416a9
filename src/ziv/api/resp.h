// The writer that a handler's actions receive: it remembers the status and content
// type of what an action wrote by itself, so the request can be described afterwards.
#pragma once

#include <string>

#include "platform/http.h"
#include "ziv/reply.h"

namespace ziv {

class responser : public platform::ResponseWriter {
 public:
  explicit responser(platform::ResponseWriter& w) : ResponseWriter_(w) {}

  platform::Headers& Header() override { return ResponseWriter_.Header(); }
  // The first call records code and the Content-Type of that moment; every call is
  // passed on.
  void WriteHeader(int code) override;
  // WriteHeader(200) first when no status was written yet.
  void Write(std::string_view bytes) override;
  void Flush() override { ResponseWriter_.Flush(); }

  bool WroteHeader() const { return wroteHeader_; }
  int StatusCode() const { return statusCode_; }
  // A raw reply describing what was written: the recorded code, content type and the
  // code's reason phrase as message; no payload.
  ziv::Reply Reply() const;

 private:
  platform::ResponseWriter& ResponseWriter_;  // the server's writer this one wraps
  std::string contentType_;
  int statusCode_ = 0;
  bool wroteHeader_ = false;
};

}  // namespace ziv
