// gzip compression of an endpoint's answers, for GET requests that accept gzip.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http.h"

namespace ziv {

// The writer an output wrapper hands back (nullptr: keep the original writer) and the
// step that the dispatcher runs when the request has ended (may be empty).
struct WrappedWriter {
  std::unique_ptr<platform::ResponseWriter> writer;
  std::function<void()> close;
};
using OutputWrapper =
    std::function<WrappedWriter(platform::ResponseWriter&, const platform::Request&)>;

namespace detail {
class gzCompressor;
}

// Sends everything written through a pooled gzip compressor to the wrapped writer.
class gzResponseWriter : public platform::ResponseWriter {
 public:
  gzResponseWriter(std::unique_ptr<detail::gzCompressor> z, platform::ResponseWriter& w);
  ~gzResponseWriter() override;

  platform::Headers& Header() override { return ResponseWriter_.Header(); }
  // Drops Content-Length (the uncompressed length would be wrong), then passes on.
  void WriteHeader(int code) override;
  // A non-empty block is compressed; an empty one goes straight to the wrapped writer.
  // Raises when the wrapped writer does.
  void Write(std::string_view bytes) override;

  // Flushes and closes the gzip stream and gives the compressor back to the pool.
  // Errors are reported on standard error ("ziv.api.gz.Flush():", "ziv.api.gz.Close():").
  void Close();

 private:
  std::unique_ptr<detail::gzCompressor> Writer_;  // back to the pool on Close or here
  platform::ResponseWriter& ResponseWriter_;  // the wrapped writer the compressed bytes go to
};

// The output wrapper that EnableGZIP installs: compresses when the method is exactly
// GET and Accept-Encoding contains "gzip" anywhere; sets Content-Encoding then.
WrappedWriter gzipWrapper(platform::ResponseWriter& w, const platform::Request& r);

// Number of idle compressors in the pool (for tests of reuse).
size_t gzipPoolSize();

// A gzip request body inflated by Gunzip.
struct Gunzipped {
  enum class Outcome {
    kDone,      // bytes holds the whole inflated body
    kTooLarge,  // the body inflates to more than the limit; bytes is empty
    kCorrupt,   // the body is no gzip data, or is cut short; error says why
  };
  Outcome outcome = Outcome::kDone;
  std::string bytes;
  std::string error;
};

// Inflates `in`, gzip data of one member or several written one after another (as
// concatenated gzip files are read), stopping as soon as more than `limit` bytes would
// come out, so that a small body cannot take unbounded memory. Thread-safe.
Gunzipped Gunzip(std::string_view in, size_t limit);

}  // namespace ziv
