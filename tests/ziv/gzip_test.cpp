/*
 * Checks the compressing response writer and the limited inflater. gzipWrapper takes a writer and
 * a request and returns a WrappedWriter, whose writer and close are both empty when the answer is
 * to go out uncompressed. Data written through it reaches the Recorder as gzip, and the stream is
 * complete only after close, so tests inflate the body after that call. Compressors come from a
 * shared pool whose size is compared before and after. The last test runs ziv::Gunzip on good,
 * oversized and damaged input.
 */
#include "ziv/api/gzip.h"

#include <gtest/gtest.h>

#include "ziv/support/recorder.h"
#include "gunzip.h"

namespace {

using ziv::testing::Recorder;
using ziv::dispatchtest::Gunzip;
using ziv::dispatchtest::Gzip;

platform::Request request(const char* method, const char* acceptEncoding) {
  platform::Request r;
  r.method = method;
  if (acceptEncoding) r.header.Add("Accept-Encoding", acceptEncoding);
  return r;
}

TEST(GzipWrapper, CompressesOnlyGetThatAcceptsGzip) {
  struct Row {
    const char* method;
    const char* accept;
    bool wrapped;
  } rows[] = {
      {"GET", "gzip, deflate", true},
      {"GET", "gzip;q=0", true},
      {"GET", "x-gzip", true},
      {"GET", "deflate, br", false},
      {"GET", nullptr, false},
      {"HEAD", "gzip", false},
      {"POST", "gzip", false},
      {"get", "gzip", false},
  };
  // The method is compared with case, so "get" is not wrapped, and x-gzip counts as accepting
  // gzip.
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.method) + " " + (row.accept ? row.accept : "-"));
    Recorder w;
    platform::Request r = request(row.method, row.accept);
    ziv::WrappedWriter ww = ziv::gzipWrapper(w, r);
    EXPECT_EQ(ww.writer != nullptr, row.wrapped);
    EXPECT_EQ(static_cast<bool>(ww.close), row.wrapped);
    EXPECT_EQ(w.Header().Get("Content-Encoding"), row.wrapped ? "gzip" : "");
    // An unwrapped answer has an empty close, and calling an empty std::function would throw.
    if (ww.close) ww.close();
  }
}

TEST(GzipWrapper, RoundTripAndNoContentLength) {
  Recorder w;
  platform::Request r = request("GET", "gzip");
  ziv::WrappedWriter ww = ziv::gzipWrapper(w, r);
  ASSERT_TRUE(ww.writer);
  // The length is set after wrapping, as a handler would do it. It counts uncompressed bytes, so
  // WriteHeader has to remove it or the client would wait for bytes that never come.
  w.Header().Set("Content-Length", "12345");
  ww.writer->WriteHeader(200);
  EXPECT_FALSE(w.Header().Has("Content-Length"));
  std::string big;
  for (int i = 0; i < 20000; ++i) big += "{\"code\": 200, \"n\": " + std::to_string(i) + "}\n";
  // The cut at 1000 bytes falls at an arbitrary place in the text, and both parts must still join
  // into one stream.
  ww.writer->Write(big.substr(0, 1000));
  ww.writer->Write(big.substr(1000));
  ww.close();
  EXPECT_EQ(w.Status(), 200);
  // The text is 508,890 bytes, so the compressed body must stay under 127,222.
  EXPECT_LT(w.Body().size(), big.size() / 4);
  EXPECT_EQ(Gunzip(w.Body()), big);
}

TEST(GzipWrapper, EmptyWritePassesStraightThrough) {
  Recorder w;
  platform::Request r = request("GET", "gzip");
  ziv::WrappedWriter ww = ziv::gzipWrapper(w, r);
  // The empty write reaches the inner writer as one write of no bytes. Closing afterwards must
  // still produce a valid gzip stream of empty text.
  ww.writer->Write("");
  EXPECT_EQ(w.Writes(), 1);
  EXPECT_EQ(w.Body(), "");
  ww.close();
  EXPECT_EQ(Gunzip(w.Body()), "");
}

TEST(GzipWrapper, CompressorsAreReusedCleanly) {
  // A compressor taken back from the pool starts a new, independent stream.
  for (const char* text : {"first answer", "second, longer answer", "third"}) {
    SCOPED_TRACE(text);
    Recorder w;
    platform::Request r = request("GET", "gzip");
    ziv::WrappedWriter ww = ziv::gzipWrapper(w, r);
    // The count is read after wrapping, when this writer's compressor is already out of the pool,
    // so giving it back adds exactly one.
    size_t idle = ziv::gzipPoolSize();
    ww.writer->Write(text);
    ww.close();
    EXPECT_EQ(ziv::gzipPoolSize(), idle + 1);
    EXPECT_EQ(Gunzip(w.Body()), text);
  }
}

TEST(GzipWrapper, WriterDroppedWithoutCloseReturnsCompressor) {
  // Declared outside the block so that it outlives the writer. Inside, ww is destroyed before r
  // and w, being declared last.
  size_t idle;
  {
    Recorder w;
    platform::Request r = request("GET", "gzip");
    ziv::WrappedWriter ww = ziv::gzipWrapper(w, r);
    idle = ziv::gzipPoolSize();
  }
  EXPECT_EQ(ziv::gzipPoolSize(), idle + 1);
}

TEST(GzipWrapper, OutputErrorsAreReportedOnStandardError) {
  Recorder w;
  platform::Request r = request("GET", "gzip");
  ziv::WrappedWriter ww = ziv::gzipWrapper(w, r);
  ww.writer->Write("some body");
  // Output fails from here on, so close meets the error both when flushing and when finishing the
  // stream. Each step reports its own line, and close returns without raising.
  w.FailWrites();
  ::testing::internal::CaptureStderr();
  ww.close();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("ziv.api.gz.Flush(): write: broken pipe\n"), std::string::npos) << err;
  EXPECT_NE(err.find("ziv.api.gz.Close(): write: broken pipe\n"), std::string::npos) << err;
}

TEST(Gunzip, InflatesWithinTheLimitOnly) {
  using Outcome = ziv::Gunzipped::Outcome;
  std::string body;
  for (int i = 0; i < 5000; ++i) body += "{\"span\": " + std::to_string(i) + "}\n";
  const std::string packed = Gzip(body), other = Gzip("second member");
  // The 8,388,608 zero bytes pack very small, so the limit must apply to the inflated size and not
  // to the size of the input.
  const std::string zeros = Gzip(std::string(8u << 20, '\0'));  // 8 MiB in a few KiB
  struct Case {
    std::string name, in;
    size_t limit;
    Outcome outcome;
    std::string bytes, error;
  };
  // The limit is inclusive: the body inflates to 73,890 bytes, which passes at that limit and is
  // too large at 73,889. Members laid end to end inflate to their joined text, which is why
  // trailing "xyz" is read as a further member and fails on its header. Every outcome but kDone
  // leaves bytes empty.
  const Case cases[] = {
      {"one member", packed, body.size(), Outcome::kDone, body, ""},
      {"two members", packed + other, 1u << 20, Outcome::kDone, body + "second member", ""},
      {"empty text", Gzip(""), 0, Outcome::kDone, "", ""},
      {"one byte over", packed, body.size() - 1, Outcome::kTooLarge, "", ""},
      {"a small body inflating far", zeros, 1u << 20, Outcome::kTooLarge, "", ""},
      {"cut short", packed.substr(0, packed.size() / 2), 1u << 20, Outcome::kCorrupt, "",
       "gzip: unexpected end of data"},
      {"no gzip", body, 1u << 20, Outcome::kCorrupt, "", "gzip: incorrect header check"},
      {"nothing", "", 1u << 20, Outcome::kCorrupt, "", "gzip: empty body"},
      {"trailing bytes", packed + "xyz", 1u << 20, Outcome::kCorrupt, "", "gzip: incorrect header check"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ziv::Gunzipped got = ziv::Gunzip(c.in, c.limit);
    EXPECT_EQ(got.outcome, c.outcome);
    EXPECT_EQ(got.bytes, c.bytes);
    EXPECT_EQ(got.error, c.error);
  }
}

}  // namespace
