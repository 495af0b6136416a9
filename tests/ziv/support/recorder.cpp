/*
 * Keeps the first status with a snapshot of the header, and appends body bytes after an implicit
 * 200.
 */
#include "ziv/support/recorder.h"

#include "vow/vow.h"

namespace ziv::testing {

void Recorder::WriteHeader(int code) {
  if (wrote_) return;
  wrote_ = true;
  status_ = code;
  sent_ = header_;
}

void Recorder::Write(std::string_view bytes) {
  if (fail_) throw vow::Failure("write: broken pipe");
  if (!wrote_) WriteHeader(200);
  body_ += bytes;
}

}  // namespace ziv::testing
