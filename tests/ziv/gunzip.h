// Inflating gzip answers in tests of the compressing writer, and compressing request
// bodies with it.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <string_view>

#include "ziv/api/gzip.h"
#include "ziv/support/recorder.h"

namespace ziv::dispatchtest {

// Inflates a complete gzip stream; fails the test when it is not one.
inline std::string Gunzip(const std::string& in) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[8192];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
    if (rc == Z_BUF_ERROR) break;
  }
  EXPECT_EQ(rc, Z_STREAM_END) << "not a complete gzip stream";
  inflateEnd(&z);
  return out;
}

// text compressed by the service's own gzip writer.
inline std::string Gzip(std::string_view text) {
  ziv::testing::Recorder w;
  platform::Request r;
  r.method = "GET";
  r.header.Add("Accept-Encoding", "gzip");
  ziv::WrappedWriter ww = ziv::gzipWrapper(w, r);
  ww.writer->Write(text);
  ww.close();
  return w.Body();
}

}  // namespace ziv::dispatchtest
