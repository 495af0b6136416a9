/*
 * Answers requests with files and directory listings from disk. ServeFile and FileServer both end
 * in serveFile, which opens the path through openConfined, settles redirects and picks between an
 * index page, a listing and a regular file. A regular file goes to serveContent, which first
 * applies the conditional headers, then works out the byte ranges, and writes the body last. One
 * descriptor carries the open file from the status check to the last byte, so size, date and
 * content come from the same file. The content type table is the only state shared between threads
 * of requests, and it stays constant once built.
 */
#include "platform/file_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <unordered_map>

#include "platform/fd.h"
#include "platform/form.h"
#include "platform/response.h"
#include "vow/text.h"
#include "vow/vow.h"

namespace platform {

// Splits at "/" and keeps a stack of segments: "a//b/../c" pushes a and b, pops b, pushes c and
// gives "a/c". The segments are views into p, so nothing is copied until the join. A trailing "/"
// is lost, which is why serveFile looks at r.path for it.
std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The bound includes p.size() so that the segment after a final "/" is visited too; it is empty
  // and dropped.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      // A ".." already on the stack can't be cancelled by another one: "../../x" keeps both. In a
      // rooted path a ".." with nothing to pop vanishes, so "/../x" gives "/x".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

namespace {

using MimeTable = std::unordered_map<std::string, std::string>;

// Built once, on the first lookup. Initialisation of a function's static is thread-safe, and the
// table is only read afterwards, so callers need no lock.
const MimeTable& mimeTable() {
  static const MimeTable kTable = [] {
    MimeTable t;
    // The system's table first; the built-in web types below win over it.
    std::ifstream in("/etc/mime.types");
    std::string line;
    // Each line holds a type followed by its extensions without dots, so "image/png png" stores
    // ".png". A type with no extensions adds nothing, and a word starting with "#" ends the line.
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream words(line);
      std::string type, ext;
      if (!(words >> type)) continue;
      if (type.starts_with("text/")) type += "; charset=utf-8";
      while (words >> ext) {
        if (ext[0] == '#') break;
        // Keys are stored in lower case because TypeByExtension falls back to a lower-case lookup.
        // A later line for the same extension replaces the earlier one.
        t["." + vow::ToLowerASCII(ext)] = type;
      }
    }
    static const std::pair<const char*, const char*> kBuiltin[] = {
        {".avif", "image/avif"},
        {".css", "text/css; charset=utf-8"},
        {".gif", "image/gif"},
        {".htm", "text/html; charset=utf-8"},
        {".html", "text/html; charset=utf-8"},
        {".ico", "image/vnd.microsoft.icon"},
        {".jpeg", "image/jpeg"},
        {".jpg", "image/jpeg"},
        {".js", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".pdf", "application/pdf"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".txt", "text/plain; charset=utf-8"},
        {".wasm", "application/wasm"},
        {".webp", "image/webp"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".xml", "text/xml; charset=utf-8"},
    };
    for (const auto& [ext, type] : kBuiltin) t[ext] = type;
    return t;
  }();
  return kTable;
}

// Looks for ".." as a whole segment, so "a..b" passes while "a/../b" does not. A backslash counts
// as a separator as well. The first search lets ordinary paths return without splitting.
bool containsDotDot(std::string_view v) {
  if (v.find("..") == std::string_view::npos) return false;
  size_t i = 0;
  while (i <= v.size()) {
    size_t j = v.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = v.size();
    if (v.substr(i, j - i) == "..") return true;
    i = j + 1;
  }
  return false;
}

// Gives the last segment for relative redirects: "/docs/" gives "docs". An empty path gives "."
// and a path of slashes gives "/".
std::string baseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return ".";
  if (p == "/") return "/";
  auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// Location stays relative, so the client resolves it against the URL it asked for, and any prefix
// removed before this handler ran is kept.
void localRedirect(ResponseWriter& w, const Request& r, std::string newPath) {
  if (!r.rawQuery.empty()) newPath += "?" + r.rawQuery;
  w.Header().Set("Location", newPath);
  w.WriteHeader(301);
}

// Follows links and requires the path to exist. On failure errno is left as realpath set it, which
// openConfined reads. The buffer must have PATH_MAX bytes, as realpath is told no size.
std::optional<std::string> realPath(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

// Both paths must already be resolved. The check for "/" after the prefix keeps "/srv/www2" out of
// "/srv/www". Root "/" is handled first because its own slash is the separator, so "/etc" has none
// at index 1.
bool within(const std::string& path, const std::string& root) {
  if (root == "/") return true;
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          path[root.size()] == '/');
}

// A name that can't exist, for instance one too long or one passing through a regular file, is
// answered like a missing one.
void openError(ResponseWriter& w, int err) {
  if (err == ENOENT || err == ENOTDIR || err == ELOOP || err == ENAMETOOLONG) {
    return Error(w, "404 page not found", 404);
  }
  if (err == EACCES || err == EPERM) return Error(w, "403 Forbidden", 403);
  Error(w, "500 Internal Server Error", 500);
}

// The outcome of one conditional header. kNone means the header is absent, doesn't apply or, for
// most dates, can't be read; checkPreconditions then moves on to the next rule.
enum class Cond { kNone, kTrue, kFalse };

// HTTP dates have whole seconds, so the fraction is dropped. Otherwise a file changed at 10.7 s
// would look newer than the 10 s the client was told.
long long modSeconds(const struct stat& st) { return static_cast<long long>(st.st_mtim.tv_sec); }

std::string_view trimOWS(std::string_view s) { return vow::TrimASCII(s, " \t"); }

Cond checkIfMatch(const Request& r) {
  auto im = r.header.Get("If-Match");
  if (im.empty()) return Cond::kNone;
  // Files carry no entity tag, so only "*" can match.
  std::string_view v(im);
  // Walks the comma-separated list, so in a list of a quoted tag and then "*" the second item
  // still matches. A list with other items only ends in kFalse, which becomes a 412.
  while (!v.empty()) {
    auto comma = v.find(',');
    auto item = trimOWS(v.substr(0, comma));
    if (item == "*") return Cond::kTrue;
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  return Cond::kFalse;
}

// The reverse of checkIfMatch: "*" fails because the file exists. Any other list gives kTrue, as
// no tag in it can equal one of ours, and that also switches If-Modified-Since off.
Cond checkIfNoneMatch(const Request& r) {
  auto inm = r.header.Get("If-None-Match");
  if (inm.empty()) return Cond::kNone;
  std::string_view v(inm);
  while (!v.empty()) {
    auto comma = v.find(',');
    auto item = trimOWS(v.substr(0, comma));
    if (item == "*") return Cond::kFalse;
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  return Cond::kTrue;
}

Cond checkIfUnmodifiedSince(const Request& r, long long mod) {
  auto ius = r.header.Get("If-Unmodified-Since");
  // A time of zero or less counts as unknown here, as in setLastModified, so it decides nothing.
  if (ius.empty() || mod <= 0) return Cond::kNone;
  auto t = ParseHTTPDate(ius);
  if (!t) return Cond::kNone;
  return mod <= *t ? Cond::kTrue : Cond::kFalse;
}

Cond checkIfModifiedSince(const Request& r, long long mod) {
  if (r.method != "GET" && r.method != "HEAD") return Cond::kNone;
  auto ims = r.header.Get("If-Modified-Since");
  if (ims.empty() || mod <= 0) return Cond::kNone;
  auto t = ParseHTTPDate(ims);
  if (!t) return Cond::kNone;
  // Equal times mean unchanged: the client sends back the Last-Modified value it received, and
  // that must give a 304.
  return mod <= *t ? Cond::kFalse : Cond::kTrue;
}

// Unlike the other date checks, an unreadable date gives kFalse here, because a partial answer is
// right only when the client's copy is known to match.
Cond checkIfRange(const Request& r, long long mod) {
  if (r.method != "GET" && r.method != "HEAD") return Cond::kNone;
  auto ir = r.header.Get("If-Range");
  if (ir.empty()) return Cond::kNone;
  if (ir[0] == '"' || ir.starts_with("W/")) return Cond::kFalse;  // no entity tags here
  auto t = ParseHTTPDate(ir);
  if (!t) return Cond::kFalse;
  // Only the exact time will do. A file put back to an older date is also a different file, and
  // its bytes must not be joined to the client's earlier part.
  return mod == *t ? Cond::kTrue : Cond::kFalse;
}

// A 304 has no body, so the headers that describe one are taken out before the status is written.
void writeNotModified(ResponseWriter& w) {
  auto& h = w.Header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  w.WriteHeader(304);
}

void setLastModified(ResponseWriter& w, long long mod) {
  if (mod > 0) w.Header().Set("Last-Modified", HTTPDate(mod));
}

// Applies the conditional headers. Returns true when the answer (304 or 412) is
// written; otherwise *range is the Range header still to honour.
bool checkPreconditions(ResponseWriter& w, const Request& r, long long mod, std::string* range) {
  Cond ch = checkIfMatch(r);
  // If-Unmodified-Since counts only when If-Match is absent. This pair comes first, so a 412 from
  // it wins over a 304.
  if (ch == Cond::kNone) ch = checkIfUnmodifiedSince(r, mod);
  if (ch == Cond::kFalse) {
    w.WriteHeader(412);
    return true;
  }
  // If-Modified-Since is consulted only when If-None-Match is absent. A failed If-None-Match is a
  // 304 for reads and a 412 for other methods.
  switch (checkIfNoneMatch(r)) {
    case Cond::kFalse:
      if (r.method == "GET" || r.method == "HEAD") {
        writeNotModified(w);
      } else {
        w.WriteHeader(412);
      }
      return true;
    case Cond::kNone:
      if (checkIfModifiedSince(r, mod) == Cond::kFalse) {
        writeNotModified(w);
        return true;
      }
      break;
    case Cond::kTrue:
      break;
  }
  *range = r.header.Get("Range");
  // A failed If-Range drops only the Range header: the client then gets the whole file with 200
  // instead of an error.
  if (!range->empty() && checkIfRange(r, mod) == Cond::kFalse) range->clear();
  return false;
}

// A span of the file in bytes. The header form names the last byte, not the one after it: start
// 150, length 50, size 200 gives "bytes 150-199/200".
struct ByteRange {
  long long start = 0;
  long long length = 0;
  std::string contentRange(long long size) const {
    return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" +
           std::to_string(size);
  }
};

std::optional<long long> parseInt(std::string_view s) {
  // Eighteen digits stay below the long long limit of about 9.2e18, so the multiplication below
  // can't overflow. Signs and blanks are refused by the digit test.
  if (s.empty() || s.size() > 18) return std::nullopt;
  long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

enum class RangeError { kNone, kInvalid, kNoOverlap };

// Reads a list such as "bytes=0-99,150-" into spans cut to the file's size. A syntax error
// anywhere refuses the whole header, while a span starting past the end is only left out. kNone
// with an empty out means there is no range to honour.
RangeError parseRange(std::string_view s, long long size, std::vector<ByteRange>* out) {
  if (s.empty()) return RangeError::kNone;
  constexpr std::string_view kPrefix = "bytes=";
  if (!s.starts_with(kPrefix)) return RangeError::kInvalid;
  s.remove_prefix(kPrefix.size());
  bool noOverlap = false;
  while (true) {
    auto comma = s.find(',');
    auto ra = trimOWS(s.substr(0, comma));
    if (!ra.empty()) {
      auto dash = ra.find('-');
      if (dash == std::string_view::npos) return RangeError::kInvalid;
      auto start = trimOWS(ra.substr(0, dash));
      auto end = trimOWS(ra.substr(dash + 1));
      ByteRange r;
      if (start.empty()) {
        auto n = parseInt(end);
        if (!n) return RangeError::kInvalid;
        // A suffix counts from the end. With size 200, "-50" gives start 150 and length 50; "-500"
        // is cut to 200 and gives the whole file.
        long long i = std::min(*n, size);
        r.start = size - i;
        r.length = size - r.start;
      } else {
        auto i = parseInt(start);
        if (!i) return RangeError::kInvalid;
        // With size 200, "500-,0-99" skips the first span and keeps the second. The step past the
        // comma is repeated here because continue bypasses the one at the loop's end.
        if (*i >= size) {
          noOverlap = true;
          if (comma == std::string_view::npos) break;
          s.remove_prefix(comma + 1);
          continue;
        }
        r.start = *i;
        if (end.empty()) {
          r.length = size - r.start;
        } else {
          auto e = parseInt(end);
          if (!e || r.start > *e) return RangeError::kInvalid;
          // An end beyond the file is cut to its last byte: "150-999" of 200 bytes ends at 199, so
          // the length is 50.
          long long last = std::min(*e, size - 1);
          r.length = last - r.start + 1;
        }
      }
      out->push_back(r);
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  if (noOverlap && out->empty()) return RangeError::kNoOverlap;
  return RangeError::kNone;
}

std::string randomBoundary() {
  // One generator per thread, seeded once, so concurrent requests share no state and need no lock.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char kHex[] = "0123456789abcdef";
  std::string b;
  for (int i = 0; i < 30; ++i) b += kHex[rng() % 16];
  return b;
}

// Copies length bytes from offset of fd to w in modest pieces.
void copyRange(ResponseWriter& w, int fd, long long offset, long long length) {
  constexpr size_t kPiece = 64 << 10;
  std::string buf(kPiece, '\0');
  while (length > 0) {
    size_t want = static_cast<size_t>(std::min<long long>(length, kPiece));
    // pread takes its own offset and leaves the descriptor's position alone, so the earlier
    // sniffing read doesn't matter here. A short read is fine: the loop goes on from where it
    // stopped.
    ssize_t n = ::pread(fd, buf.data(), want, offset);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file became shorter after its size was taken. The announced length can no
    // longer be met, so the copy is abandoned with an exception.
    if (n <= 0) throw vow::Failure("http: read of served file failed");
    w.Write(std::string_view(buf.data(), static_cast<size_t>(n)));
    offset += n;
    length -= n;
  }
}

// The order matters: conditions may end the request before any range is parsed, and every header
// must be set before WriteHeader.
void serveContent(ResponseWriter& w, const Request& r, const std::string& name, const struct stat& st,
                  int fd) {
  long long mod = modSeconds(st);
  setLastModified(w, mod);
  std::string rangeHeader;
  if (checkPreconditions(w, r, mod, &rangeHeader)) return;

  long long size = static_cast<long long>(st.st_size);
  std::string ctype;
  // A type set by the caller is kept. Otherwise the extension decides, and up to 512 bytes are
  // sniffed only when it is unknown; a failed read is sniffed as empty content.
  if (!w.Header().Has("Content-Type")) {
    ctype = TypeByExtension(name);
    if (ctype.empty()) {
      char head[512];
      ssize_t n = ::pread(fd, head, sizeof head, 0);
      ctype = DetectContentType(std::string_view(head, n > 0 ? static_cast<size_t>(n) : 0));
    }
    w.Header().Set("Content-Type", ctype);
  } else {
    ctype = w.Header().Get("Content-Type");
  }

  std::vector<ByteRange> ranges;
  switch (parseRange(rangeHeader, size, &ranges)) {
    case RangeError::kNone:
      break;
    case RangeError::kNoOverlap:
      if (size == 0) {
        // An empty file answers whole: clients that always send Range get a 200.
        ranges.clear();
        break;
      }
      w.Header().Set("Content-Range", "bytes */" + std::to_string(size));
      return Error(w, "invalid range: failed to overlap", 416);
    case RangeError::kInvalid:
      return Error(w, "invalid range", 416);
  }
  long long sum = 0;
  for (const auto& ra : ranges) sum += ra.length;
  // Overlapping spans could make the answer larger than the file. With 100 bytes, "0-79,20-99"
  // sums to 160, so the whole file goes out with 200.
  if (sum > size) ranges.clear();  // more than the file itself: not worth honouring

  int code = 200;
  long long sendSize = size;
  std::string boundary;
  std::vector<std::string> partHeads;
  if (ranges.size() == 1) {
    code = 206;
    sendSize = ranges[0].length;
    w.Header().Set("Content-Range", ranges[0].contentRange(size));
  } else if (ranges.size() > 1) {
    code = 206;
    boundary = randomBoundary();
    sendSize = 0;
    // The part heads are built before anything is sent because their sizes belong in
    // Content-Length. Each later head starts with a line break that ends the bytes of the part
    // before it.
    for (size_t i = 0; i < ranges.size(); ++i) {
      std::string head = (i == 0 ? "--" : "\r\n--") + boundary + "\r\nContent-Range: " +
                         ranges[i].contentRange(size) + "\r\nContent-Type: " + ctype + "\r\n\r\n";
      sendSize += static_cast<long long>(head.size()) + ranges[i].length;
      partHeads.push_back(std::move(head));
    }
    // The closing line counts too: 4 bytes, the 30 of the boundary and 4 more make 38. It must
    // stay identical to the text written at the end.
    sendSize += static_cast<long long>(("\r\n--" + boundary + "--\r\n").size());
    w.Header().Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }
  w.Header().Set("Accept-Ranges", "bytes");
  // With a Content-Encoding already set, the size on disk need not be the size sent, so no length
  // is announced.
  if (w.Header().Get("Content-Encoding").empty()) {
    w.Header().Set("Content-Length", std::to_string(sendSize));
  }
  w.WriteHeader(code);
  if (r.method == "HEAD") return;
  if (ranges.empty()) return copyRange(w, fd, 0, size);
  if (ranges.size() == 1) return copyRange(w, fd, ranges[0].start, ranges[0].length);
  for (size_t i = 0; i < ranges.size(); ++i) {
    w.Write(partHeads[i]);
    copyRange(w, fd, ranges[i].start, ranges[i].length);
  }
  w.Write("\r\n--" + boundary + "--\r\n");
}

void dirList(ResponseWriter& w, const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Error(w, "Error reading directory", 500);
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    // Some file systems don't report a type, and a link must be followed to learn what it leads
    // to. A dangling link fails stat and is listed as a file.
    if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
      struct stat st {};
      isDir = ::stat((dir + "/" + n).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    names.push_back(isDir ? n + "/" : n);
  }
  ::closedir(d);
  // The "/" is already part of directory names, so it takes part in the order: "a.txt" comes
  // before "a/".
  std::sort(names.begin(), names.end());
  std::string body =
      "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& n : names) {
    std::string href;
    // Escape each segment so that "?", "#" and the like stay part of the name.
    size_t i = 0;
    while (i <= n.size()) {
      size_t j = n.find('/', i);
      if (j == std::string::npos) j = n.size();
      href += PathEscape(std::string_view(n).substr(i, j - i));
      if (j < n.size()) href += '/';
      i = j + 1;
    }
    // A first segment with ":" would read as a scheme.
    if (auto colon = href.find(':'); colon != std::string::npos && colon < href.find('/')) {
      href = "./" + href;
    }
    // The link is escaped twice, first for the URL and then for HTML, while the visible name needs
    // only HTML escaping.
    body += "<a href=\"" + HTMLEscape(href) + "\">" + HTMLEscape(n) + "</a>\n";
  }
  body += "</pre>\n";
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.Write(body);
}

// Opens name for reading, refusing paths that resolve outside confineTo.
int openConfined(const std::string& name, std::string_view confineTo, int* err) {
  if (!confineTo.empty()) {
    // The root is resolved first so that errno, read below, belongs to name.
    auto root = realPath(std::string(confineTo));
    auto real = realPath(name);
    if (!real) {
      *err = errno;
      return -1;
    }
    if (!root || !within(*real, *root)) {
      *err = ENOENT;  // outside the root is answered as if it did not exist
      return -1;
    }
  }
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *err = errno;
    return fd;
  }
  if (!confineTo.empty()) {
    // The links may have changed since they were resolved: check what was opened.
    auto root = realPath(std::string(confineTo));
    // The link under /proc/self/fd names the file the descriptor really holds, whatever name leads
    // to by now.
    auto opened = realPath("/proc/self/fd/" + std::to_string(fd));
    if (opened && (!root || !within(*opened, *root))) {
      ::close(fd);
      *err = ENOENT;
      return -1;
    }
  }
  return fd;
}

enum class Canonical { kRedirect, kKeep };

void serveFile(ResponseWriter& w, const Request& r, const std::string& name, Canonical redirect,
               std::string_view confineTo) {
  if (HoldsNUL(r.path) || HoldsNUL(name)) return Error(w, "invalid URL path", 400);
  constexpr std::string_view kIndex = "/index.html";
  // The directory URL already serves the index page, so "/docs/index.html" is sent to "/docs/" and
  // the page has one address.
  if (r.path.ends_with(kIndex)) return localRedirect(w, r, "./");

  int err = 0;
  Fd f(openConfined(name, confineTo, &err));
  if (!f) return openError(w, err);
  struct stat st {};
  if (::fstat(f.Get(), &st) != 0) return openError(w, errno);
  bool isDir = S_ISDIR(st.st_mode);
  const std::string& url = r.path;

  // The final "/" must agree with what is on disk, or relative links in the page resolve wrongly:
  // "/docs" goes to "docs/" and "/a.txt/" to "../a.txt".
  if (redirect == Canonical::kRedirect) {
    if (isDir) {
      if (url.empty() || url.back() != '/') return localRedirect(w, r, baseName(url) + "/");
    } else if (!url.empty() && url.back() == '/') {
      return localRedirect(w, r, "../" + baseName(url));
    }
  }
  std::string served = name;
  if (isDir) {
    // Reached with the slash missing only under kKeep; a directory needs it even then, since the
    // listing's links are relative.
    if (url.empty() || url.back() != '/') return localRedirect(w, r, baseName(url) + "/");
    std::string index = name;
    while (index.size() > 1 && index.back() == '/') index.pop_back();
    index += kIndex;
    int indexErr = 0;
    // The index page goes through the same confinement as the directory. If it can't be opened,
    // the error is dropped and the directory is listed.
    Fd ff(openConfined(index, confineTo, &indexErr));
    struct stat ist {};
    if (ff && ::fstat(ff.Get(), &ist) == 0) {
      // The assignment closes the directory's descriptor. st, isDir and served must change along
      // with it, as the code below describes the file through them.
      f = std::move(ff);
      st = ist;
      isDir = S_ISDIR(st.st_mode);
      served = index;
    }
  }
  if (isDir) {
    long long mod = modSeconds(st);
    if (checkIfModifiedSince(r, mod) == Cond::kFalse) return writeNotModified(w);
    setLastModified(w, mod);
    return dirList(w, served);
  }
  // The size from fstat describes the content only for regular files, and serveContent builds its
  // lengths on it.
  if (!S_ISREG(st.st_mode)) return Error(w, "403 Forbidden", 403);
  serveContent(w, r, served, st, f.Get());
}

}  // namespace

bool HoldsNUL(std::string_view s) { return s.find('\0') != std::string_view::npos; }

std::string TypeByExtension(std::string_view name) {
  auto slash = name.rfind('/');
  auto dot = name.rfind('.');
  // A dot in a directory name is no extension: "a.d/file" gives "". Only the last dot counts, so
  // "x.tar.gz" is looked up as ".gz".
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  std::string ext(name.substr(dot));
  const auto& table = mimeTable();
  // The exact lookup spares a lower-case copy in the usual case; ".JPG" is found by the second
  // one.
  if (auto it = table.find(ext); it != table.end()) return it->second;
  if (auto it = table.find(vow::ToLowerASCII(ext)); it != table.end()) return it->second;
  return "";
}

void ServeFile(ResponseWriter& w, const Request& r, const std::string& name, std::string_view confineTo) {
  // FileServer skips this test because it resolves ".." itself with CleanPath. Here name comes
  // from the caller, who may have built it from r.path.
  if (containsDotDot(r.path)) return Error(w, "invalid URL path", 400);
  serveFile(w, r, name, Canonical::kKeep, confineTo);
}

FileServer::FileServer(std::string root) : root_(std::move(root)) {
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
  // root_ must not stay empty: an empty confineTo turns the confinement off in openConfined, and
  // joined names would start at "/".
  if (root_.empty()) root_ = ".";
}

void FileServer::ServeHTTP(ResponseWriter& w, Request& r) const {
  std::string upath = r.path;
  if (upath.empty() || upath[0] != '/') {
    upath = "/" + upath;
    // The request itself is changed because serveFile decides its redirects from r.path. It keeps
    // the final "/" there, while name has lost it.
    r.path = upath;
  }
  std::string name = root_ + CleanPath(upath);
  serveFile(w, r, name, Canonical::kRedirect, root_);
}

Handler FileServer::AsHandler() const {
  // The handler holds its own copy of the server, so it may outlive this object.
  return [fs = *this](ResponseWriter& w, Request& r) { fs.ServeHTTP(w, r); };
}

}  // namespace platform
