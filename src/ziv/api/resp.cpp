/*
 * Captures the first status and Content-Type on their way to the wrapped writer; later WriteHeader
 * calls are still forwarded but leave the record, and so Reply(), unchanged.
 */
#include "ziv/api/resp.h"

namespace ziv {

void responser::WriteHeader(int code) {
  if (!wroteHeader_) {
    wroteHeader_ = true;
    statusCode_ = code;
    contentType_ = ResponseWriter_.Header().Get("Content-Type");
  }
  ResponseWriter_.WriteHeader(code);
}

void responser::Write(std::string_view bytes) {
  if (!wroteHeader_) WriteHeader(200);
  ResponseWriter_.Write(bytes);
}

ziv::Reply responser::Reply() const {
  return RawReply(statusCode_)
      .WithMimeType(contentType_)
      .WithHelp(std::string(platform::StatusText(statusCode_)));
}

}  // namespace ziv
