/*
 * Compresses answers on their way to the client and inflates gzip request bodies. gzipWrapper
 * borrows a compressor from a process-wide pool, points it at the response writer and returns a
 * gzResponseWriter with its close step. Bytes written there run through deflate and reach the
 * wrapped writer in blocks of up to 16 KiB. Close ends the gzip stream and gives the compressor
 * back; destruction without Close gives it back too, but writes no trailer. Gunzip shares none of
 * this state and inflates a complete buffer in one call.
 */
#include "ziv/api/gzip.h"

#include <zlib.h>

#include <climits>
#include <mutex>
#include <vector>

#include "vow/vow.h"

namespace ziv {

namespace {
// The gzip format's default compression level.
constexpr int kCompressionLevel = -1;
constexpr int kGzipWindowBits = 15 + 16;  // 32 KiB window, gzip framing
constexpr size_t kChunk = 16 * 1024;
}  // namespace

namespace detail {

// One z_stream, owned for its whole life. Bound to a writer per request.
class gzCompressor {
 public:
  gzCompressor() {
    int rc = deflateInit2(&z_, kCompressionLevel, Z_DEFLATED, kGzipWindowBits, 8,
                          Z_DEFAULT_STRATEGY);
    vow::Assert(rc == Z_OK, "gzip: deflateInit2: %d", rc);
  }
  ~gzCompressor() { deflateEnd(&z_); }
  gzCompressor(const gzCompressor&) = delete;
  gzCompressor& operator=(const gzCompressor&) = delete;

  // Starts a fresh gzip stream into out.
  void Reset(platform::ResponseWriter* out) {
    // deflateReset keeps the memory and parameters set up by deflateInit2, so a reused compressor
    // starts a new stream without allocating again.
    deflateReset(&z_);
    out_ = out;
    // Errors stick, so one left from the previous request would make the first write of this one
    // fail.
    err_.clear();
  }

  void Write(std::string_view bytes) { run(bytes, Z_NO_FLUSH); }
  // Both report failures as text (empty on success); a write error sticks.
  std::string Flush() { return guarded(Z_SYNC_FLUSH); }
  std::string Close() { return guarded(Z_FINISH); }

 private:
  // Turns a raised error into text, so that ending a stream does not throw. After an earlier
  // failure deflate is not called again and the first error is returned.
  std::string guarded(int mode) {
    if (!err_.empty()) return err_;
    try {
      run({}, mode);
    } catch (const std::exception& e) {
      if (err_.empty()) err_ = e.what();
    }
    return err_;
  }

  void run(std::string_view in, int mode) {
    vow::Assert(err_.empty(), "%s", err_);
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    unsigned char buf[kChunk];
    for (;;) {
      z_.next_out = buf;
      z_.avail_out = sizeof buf;
      int rc = deflate(&z_, mode);
      if (rc == Z_STREAM_ERROR) {
        err_ = "gzip: deflate stream error";
        vow::Assert(false, "%s", err_);
      }
      size_t have = sizeof buf - z_.avail_out;
      if (have > 0) {
        try {
          out_->Write(std::string_view(reinterpret_cast<char*>(buf), have));
        } catch (const std::exception& e) {
          // Recorded before rethrowing, so that a later Flush or Close returns this text instead
          // of writing to the failed writer again.
          err_ = e.what();
          throw;
        }
      }
      // Done when zlib neither has input left nor filled the whole buffer.
      if (mode == Z_FINISH ? rc == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out != 0)) {
        break;
      }
      // No input was used and no output came out, so repeating the same call could loop forever.
      if (rc == Z_BUF_ERROR && have == 0) break;
    }
  }

  z_stream z_{};
  platform::ResponseWriter* out_ = nullptr;
  std::string err_;
};

}  // namespace detail

namespace {

// Idle compressors, used as a stack: the one returned last goes out first. Whoever takes one must
// call Reset before writing, because it may come back in the middle of a stream.
class gzPool {
 public:
  std::unique_ptr<detail::gzCompressor> Get() {
    {
      std::scoped_lock lock(mu_);
      if (!free_.empty()) {
        auto z = std::move(free_.back());
        free_.pop_back();
        return z;
      }
    }
    // Built after the lock is released, so that zlib's allocations do not hold up other threads.
    return std::make_unique<detail::gzCompressor>();
  }
  void Put(std::unique_ptr<detail::gzCompressor> z) {
    std::scoped_lock lock(mu_);
    free_.push_back(std::move(z));
  }
  size_t Size() {
    std::scoped_lock lock(mu_);
    return free_.size();
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<detail::gzCompressor>> free_;  // guarded by mu_
};

gzPool& pool() {
  static gzPool* p = new gzPool;  // never destroyed: requests may end during exit
  return *p;
}

}  // namespace

gzResponseWriter::gzResponseWriter(std::unique_ptr<detail::gzCompressor> z,
                                   platform::ResponseWriter& w)
    : Writer_(std::move(z)), ResponseWriter_(w) {}

gzResponseWriter::~gzResponseWriter() {
  if (Writer_) pool().Put(std::move(Writer_));
}

void gzResponseWriter::WriteHeader(int code) {
  ResponseWriter_.Header().Del("Content-Length");
  ResponseWriter_.WriteHeader(code);
}

void gzResponseWriter::Write(std::string_view bytes) {
  // Tested before the check for a closed stream, so an empty write is still accepted after Close.
  if (bytes.empty()) {
    ResponseWriter_.Write(bytes);
    return;
  }
  vow::Assert(Writer_ != nullptr, "gzip: write after close");
  Writer_->Write(bytes);
}

void gzResponseWriter::Close() {
  // Writer_ is null once the compressor has gone back, which makes a second Close harmless and
  // keeps the destructor from returning it twice.
  if (!Writer_) return;
  std::string err = Writer_->Flush();
  if (!err.empty()) vow::LogText("ziv.api.gz.Flush(): " + err);
  err = Writer_->Close();
  if (!err.empty()) vow::LogText("ziv.api.gz.Close(): " + err);
  pool().Put(std::move(Writer_));
}

WrappedWriter gzipWrapper(platform::ResponseWriter& w, const platform::Request& r) {
  if (r.method != "GET" || r.header.Get("Accept-Encoding").find("gzip") == std::string::npos) {
    return {};
  }
  std::unique_ptr<detail::gzCompressor> z = pool().Get();
  z->Reset(&w);
  w.Header().Set("Content-Encoding", "gzip");
  auto gw = std::make_unique<gzResponseWriter>(std::move(z), w);
  // The close step holds a plain pointer to the writer that the same result owns, so it has to run
  // before that writer is destroyed.
  gzResponseWriter* raw = gw.get();
  return {std::move(gw), [raw] { raw->Close(); }};
}

size_t gzipPoolSize() { return pool().Size(); }

Gunzipped Gunzip(std::string_view in, size_t limit) {
  // avail_in is a 32-bit count; a larger size would be cut off by the cast below.
  vow::Assert(in.size() <= UINT_MAX, "gzip: body of %d bytes too large to inflate at once", in.size());
  Gunzipped out;
  z_stream z{};
  int rc = inflateInit2(&z, kGzipWindowBits);
  vow::Assert(rc == Z_OK, "gzip: inflateInit2: %d", rc);
  struct inflateEnder {
    z_stream& z;
    ~inflateEnder() { inflateEnd(&z); }
  } ender{z};
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  const auto corrupt = [&](std::string why) {
    out.outcome = Gunzipped::Outcome::kCorrupt;
    out.bytes.clear();
    out.error = "gzip: " + why;
    return out;
  };
  unsigned char buf[kChunk];
  for (;;) {
    z.next_out = buf;
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    const size_t have = sizeof buf - z.avail_out;
    // The subtraction cannot wrap, because this check keeps out.bytes within limit. With a limit
    // of 20000, a first chunk of 16384 leaves 3616, so a second chunk of 3617 bytes gives
    // kTooLarge.
    if (have > limit - out.bytes.size()) {
      out.outcome = Gunzipped::Outcome::kTooLarge;
      out.bytes.clear();
      return out;
    }
    out.bytes.append(reinterpret_cast<const char*>(buf), have);
    switch (rc) {
      case Z_OK:
        continue;
      case Z_STREAM_END:
        // With input left over, the reset below keeps the read position and the next member's
        // output is appended. Trailing bytes that form no gzip member therefore make the whole
        // body corrupt.
        if (z.avail_in == 0) return out;
        // Another member follows.
        vow::Assert(inflateReset(&z) == Z_OK, "gzip: inflateReset failed");
        continue;
      case Z_BUF_ERROR:  // no progress: the input ended inside a member
        return corrupt(in.empty() ? "empty body" : "unexpected end of data");
      // Raised rather than reported as corrupt, since running out of memory says nothing about the
      // body.
      case Z_MEM_ERROR:
        throw vow::Failure("gzip: out of memory");
      default:
        return corrupt(z.msg != nullptr ? z.msg : "invalid data");
    }
  }
}

}  // namespace ziv
