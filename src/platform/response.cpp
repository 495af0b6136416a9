/*
 * Builds common HTTP answers and the values they carry: plain-text errors, redirects, escaped
 * HTML, HTTP dates and media types guessed from content. Error and Redirect set their headers,
 * then call WriteHeader, then write the body, since header changes after that call no longer reach
 * the wire. Redirect resolves a relative target against the request's path and uses HTMLEscape for
 * the link in its body. HTTPDate and ParseHTTPDate convert between Unix seconds and header text.
 * Calls share nothing but constant tables.
 */
#include "platform/response.h"

#include <ctime>
#include <cstring>

#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>

#include "platform/file_server.h"

namespace platform {

void Error(ResponseWriter& w, std::string_view text, int code) {
  auto& h = w.Header();
  // A length set earlier would describe another body than the one written here.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  std::string body(text);
  body += '\n';
  w.Write(body);
}

void NotFound(ResponseWriter& w, const Request&) { Error(w, "404 page not found", 404); }

namespace {

bool hasScheme(std::string_view url) {
  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
  for (size_t i = 0; i < url.size(); ++i) {
    char c = url[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (alpha) continue;
    if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
    return c == ':' && i > 0;
  }
  return false;
}

// Location values stay ASCII: other bytes are percent-escaped. A "%" stays too, so a
// target that is already escaped keeps its escapes; Boost.URL's encoder always escapes
// "%", so the text is encoded between them.
std::string hexEscapeNonASCII(std::string_view s) {
  static constexpr boost::urls::grammar::lut_chars kKept(
      [](char c) { return c != '%' && static_cast<unsigned char>(c) < 0x80; });
  std::string out;
  for (;;) {
    // "é%20" goes out as "%C3%A9%20": the part before "%" is encoded, the "%" is copied, and the
    // loop goes on behind it.
    size_t pct = s.find('%');
    out += boost::urls::encode(s.substr(0, pct), kKept);
    if (pct == std::string_view::npos) return out;
    out += '%';
    s.remove_prefix(pct + 1);
  }
}

}  // namespace

void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int code) {
  std::string target(url);
  // A leading "//" names a host, so such a target is not treated as a path.
  bool networkPath = target.size() >= 2 && target[0] == '/' && target[1] == '/';
  if (!hasScheme(target) && !networkPath) {
    std::string oldpath = r.path.empty() ? "/" : r.path;
    if (target.empty() || target[0] != '/') {
      // Resolved against the directory of the current path: from "/a/b", "c?x=1" becomes
      // "/a/c?x=1", and an empty target gives "/a/".
      target = oldpath.substr(0, oldpath.rfind('/') + 1) + target;
    }
    // Set aside so that CleanPath sees the path alone and a "/../" inside a parameter stays as it
    // was.
    std::string query;
    if (auto q = target.find('?'); q != std::string::npos) {
      query = target.substr(q);
      target.resize(q);
    }
    bool trailing = !target.empty() && target.back() == '/';
    target = CleanPath(target);
    if (trailing && target.back() != '/') target += '/';
    target += query;
  }
  auto& h = w.Header();
  // A Content-Type set by the caller keeps both the HTML type and the link body from being added.
  // It must be read here, as the code below sets the header itself.
  bool hadType = h.Has("Content-Type");
  h.Set("Location", hexEscapeNonASCII(target));
  if (!hadType && (r.method == "GET" || r.method == "HEAD")) {
    h.Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(code);
  if (!hadType && r.method == "GET") {
    w.Write("<a href=\"" + HTMLEscape(target) + "\">" + std::string(StatusText(code)) + "</a>.\n\n");
  }
}

std::string HTMLEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Working on one input character at a time keeps the ampersands written here from being escaped
  // again.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string HTTPDate(long long unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // Names come from tables rather than strftime, whose names follow the locale. 0 gives "Thu, 01
  // Jan 1970 00:00:00 GMT".
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::optional<long long> ParseHTTPDate(std::string_view text) {
  std::string s(text);
  static const char* kLayouts[] = {
      "%a, %d %b %Y %H:%M:%S GMT",  // RFC 1123
      "%A, %d-%b-%y %H:%M:%S GMT",  // RFC 850
      "%a %b %e %H:%M:%S %Y",       // asctime
  };
  for (const char* layout : kLayouts) {
    // A fresh tm for each layout, as a failed try may leave some fields filled.
    std::tm tm{};
    const char* end = strptime(s.c_str(), layout, &tm);
    // Text left over after the layout counts as a failure too. timegm reads the fields as UTC,
    // where mktime would use the local zone.
    if (end != nullptr && *end == '\0') return static_cast<long long>(timegm(&tm));
  }
  return std::nullopt;
}

namespace {

// A mask, where given, is as long as its pattern. Data bytes are ANDed with it before the
// comparison, so 00 in the mask accepts any byte but needs 00 in the pattern.
struct Signature {
  std::string_view pattern;
  std::string_view mask;  // empty: exact match of pattern
  std::string_view type;
  bool skipWhitespace = false;
};

bool isWS(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

// A tag name after optional white space, case-insensitive, followed by a space or ">".
bool matchHTML(std::string_view data, std::string_view tag) {
  size_t i = 0;
  while (i < data.size() && isWS(static_cast<unsigned char>(data[i]))) ++i;
  // The extra byte is the one after the tag; testing it keeps the B tag from matching the start of
  // BODY.
  if (data.size() - i < tag.size() + 1) return false;
  if (!EqualFold(data.substr(i, tag.size()), tag)) return false;
  char next = data[i + tag.size()];
  return next == ' ' || next == '>';
}

bool matchMasked(std::string_view data, const Signature& s) {
  size_t i = 0;
  if (s.skipWhitespace) {
    while (i < data.size() && isWS(static_cast<unsigned char>(data[i]))) ++i;
  }
  if (data.size() - i < s.pattern.size()) return false;
  for (size_t k = 0; k < s.pattern.size(); ++k) {
    unsigned char c = static_cast<unsigned char>(data[i + k]);
    if (!s.mask.empty()) c &= static_cast<unsigned char>(s.mask[k]);
    if (c != static_cast<unsigned char>(s.pattern[k])) return false;
  }
  return true;
}

using namespace std::string_view_literals;

}  // namespace

std::string DetectContentType(std::string_view data) {
  if (data.size() > 512) data = data.substr(0, 512);
  static const std::string_view kHTMLTags[] = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
      "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
  for (auto tag : kHTMLTags) {
    if (matchHTML(data, tag)) return "text/html; charset=utf-8";
  }
  // The sv suffix keeps zero bytes, at which a plain C string would end. Some literals are split
  // because a hex escape would swallow a following hex digit, such as the "a" of "asm". The first
  // match wins.
  static const Signature kSignatures[] = {
      {"<?xml"sv, ""sv, "text/xml; charset=utf-8"sv, true},
      {"%PDF-"sv, ""sv, "application/pdf"sv},
      {"%!PS-Adobe-"sv, ""sv, "application/postscript"sv},
      {"\xFE\xFF"sv, ""sv, "text/plain; charset=utf-16be"sv},
      {"\xFF\xFE"sv, ""sv, "text/plain; charset=utf-16le"sv},
      {"\xEF\xBB\xBF"sv, ""sv, "text/plain; charset=utf-8"sv},
      {"\x00\x00\x01\x00"sv, ""sv, "image/x-icon"sv},
      {"\x00\x00\x02\x00"sv, ""sv, "image/x-icon"sv},
      {"BM"sv, ""sv, "image/bmp"sv},
      {"GIF87a"sv, ""sv, "image/gif"sv},
      {"GIF89a"sv, ""sv, "image/gif"sv},
      {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"sv},
      {"\x89PNG\x0D\x0A\x1A\x0A"sv, ""sv, "image/png"sv},
      {"\xFF\xD8\xFF"sv, ""sv, "image/jpeg"sv},
      {"FORM\x00\x00\x00\x00"
       "AIFF"sv,
       "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"sv},
      {"ID3"sv, ""sv, "audio/mpeg"sv},
      {"OggS\x00"sv, ""sv, "application/ogg"sv},
      {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/wave"sv},
      {"\x1A\x45\xDF\xA3"sv, ""sv, "video/webm"sv},
      {"\x00\x00\x00\x00"
       "ftypmp4"sv,
       "\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "video/mp4"sv},
      {"wOFF"sv, ""sv, "font/woff"sv},
      {"wOF2"sv, ""sv, "font/woff2"sv},
      {"\x00\x01\x00\x00"sv, ""sv, "font/ttf"sv},
      {"OTTO"sv, ""sv, "font/otf"sv},
      {"\x1F\x8B\x08"sv, ""sv, "application/x-gzip"sv},
      {"PK\x03\x04"sv, ""sv, "application/zip"sv},
      {"Rar!\x1A\x07\x00"sv, ""sv, "application/x-rar-compressed"sv},
      {"Rar!\x1A\x07\x01\x00"sv, ""sv, "application/x-rar-compressed"sv},
      {"\x00"
       "asm"sv,
       ""sv, "application/wasm"sv},
  };
  for (const auto& s : kSignatures) {
    if (matchMasked(data, s)) return std::string(s.type);
  }
  for (unsigned char c : data) {
    // Tab, line feed, form feed, carriage return and escape pass as text, as do bytes from 0x80
    // up. UTF-16 text holds zero bytes, so it counts as text just when the table has matched its
    // byte order mark. Empty data ends as text/plain.
    bool binary = c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
    if (binary) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace platform
