/*
 * Decodes and encodes URL text, parses media types, and turns query strings and request bodies
 * into form values and files. ParseQuery and ParseMediaType do the basic work; ParseForm and
 * ParseMultipartForm choose by Content-Type how to read the body, and both add the query's values
 * after the body's. Uploaded files become FormFile objects, which hold their bytes in memory or in
 * a nameless temporary file. Malformed input raises vow::Failure instead of giving a partial
 * result, except that a multipart part whose disposition can't be read is skipped.
 */
#include "platform/form.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <boost/url/encode.hpp>
#include <boost/url/grammar/hexdig_chars.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "vow/text.h"
#include "vow/vow.h"

namespace platform {

namespace {

namespace urls = boost::urls;

// What stays as it is in a path segment besides the unreserved characters; in a query
// component only those stay, and a blank becomes "+".
constexpr urls::grammar::lut_chars kPathChars = urls::unreserved_chars + urls::grammar::lut_chars("$&+:=@");

// Where the first "%" stands that two hexadecimal digits do not follow; npos if none.
size_t badEscape(std::string_view s) {
  // Jumps from one "%" to the next, three characters at a time. In "%41%4" the first is complete,
  // and the second at index 3 lacks a digit, so 3 is returned.
  size_t i = s.find('%');
  while (i != std::string_view::npos && i + 2 < s.size() && urls::grammar::hexdig_chars(s[i + 1]) &&
         urls::grammar::hexdig_chars(s[i + 2])) {
    i = s.find('%', i + 3);
  }
  return i;
}

// Percent-decoding; opt.space_as_plus reads "+" as a blank. Raises, naming the first
// malformed escape.
std::string unescape(std::string_view s, urls::encoding_opts opt) {
  // The check comes before decoding, so decode works on well-formed text only. The message quotes
  // at most three characters from the bad escape, fewer at the end of the text.
  auto pct = urls::make_pct_string_view(s);
  if (!pct) throw vow::Failure(vow::Sprintf("invalid URL escape %q", std::string(s.substr(badEscape(s), 3))));
  return pct->decode(opt);
}

// Shared by QueryEscape and QueryUnescape so that they stay inverse: "a b+c" becomes "a+b%2Bc" and
// comes back unchanged.
urls::encoding_opts plusIsBlank() {
  urls::encoding_opts opt;
  opt.space_as_plus = true;
  return opt;
}

std::string_view trimSpace(std::string_view s) { return vow::TrimASCII(s, " \t\r\n"); }

// Blanks, control characters, DEL and bytes above ASCII are ruled out first. That also keeps NUL
// away from strchr, which would find the string's own terminator.
bool isTokenChar(unsigned char c) {
  if (c <= ' ' || c >= 0x7f) return false;
  return std::strchr("()<>@,;:\\\"/[]?=", c) == nullptr;
}

// Splits off a leading token; returns the token and moves s past it.
std::string_view consumeToken(std::string_view& s) {
  size_t i = 0;
  while (i < s.size() && isTokenChar(static_cast<unsigned char>(s[i]))) ++i;
  // An empty token means that s starts with something else; s is then unchanged. The token is a
  // view into the same text as s.
  auto tok = s.substr(0, i);
  s.remove_prefix(i);
  return tok;
}

// A token or a quoted string; nullopt when neither starts s.
std::optional<std::string> consumeValue(std::string_view& s) {
  if (s.empty()) return std::nullopt;
  if (s[0] != '"') {
    auto tok = consumeToken(s);
    if (tok.empty()) return std::nullopt;
    return std::string(tok);
  }
  std::string out;
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    // A backslash makes the next character literal, so an escaped quote doesn't end the string.
    // The increment skips that character for the loop's own test.
    if (c == '\\' && i + 1 < s.size()) {
      out += s[++i];
    } else if (c == '\r' || c == '\n') {
      return std::nullopt;
    } else {
      out += c;
    }
  }
  return std::nullopt;  // no closing quote
}

// Values are added behind those already present under the same name, so a body's value stays first
// when the query repeats it.
void appendQuery(Values& v, std::string_view rawQuery) {
  for (auto& [k, vals] : ParseQuery(rawQuery)) {
    auto& dst = v[k];
    dst.insert(dst.end(), std::make_move_iterator(vals.begin()), std::make_move_iterator(vals.end()));
  }
}

bool hasBody(const Request& r) { return r.method == "POST" || r.method == "PUT" || r.method == "PATCH"; }

}  // namespace

std::string QueryUnescape(std::string_view text) { return unescape(text, plusIsBlank()); }
// Without the option "+" stays a plus sign, as it is an ordinary character in a path.
std::string PathUnescape(std::string_view text) { return unescape(text, {}); }

std::string QueryEscape(std::string_view text) { return urls::encode(text, urls::unreserved_chars, plusIsBlank()); }

std::string PathEscape(std::string_view text) { return urls::encode(text, kPathChars); }

// Keeps repeated names in order: "a=1&a=2&b" gives a the values 1 and 2, and b one empty value.
// Splitting comes before decoding, so "%26" and "%3D" can stand inside a name or value.
Values ParseQuery(std::string_view query) {
  Values v;
  while (!query.empty()) {
    auto amp = query.find('&');
    auto pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Only a literal ";" is refused; "%3B" is still encoded at this point and passes.
    if (pair.find(';') != std::string_view::npos) {
      throw vow::Failure("invalid semicolon separator in query");
    }
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string key = QueryUnescape(pair.substr(0, eq));
    // Only the first "=" separates, so "a=b=c" gives a the value "b=c".
    std::string value = eq == std::string_view::npos ? std::string() : QueryUnescape(pair.substr(eq + 1));
    v[std::move(key)].push_back(std::move(value));
  }
  return v;
}

MediaType ParseMediaType(std::string_view value) {
  MediaType mt;
  auto semi = value.find(';');
  auto base = trimSpace(value.substr(0, semi));
  {
    std::string_view rest = base;
    auto major = consumeToken(rest);
    if (major.empty()) throw vow::Failure("mime: no media type");
    // A single token without "/" is accepted because ParseMultipartForm also reads
    // Content-Disposition values such as "form-data" through here.
    if (!rest.empty()) {
      if (rest[0] != '/') throw vow::Failure("mime: expected slash after first token");
      rest.remove_prefix(1);
      auto minor = consumeToken(rest);
      if (minor.empty()) throw vow::Failure("mime: expected token after slash");
      if (!rest.empty()) throw vow::Failure("mime: unexpected content after media subtype");
    }
  }
  mt.type = vow::ToLowerASCII(base);
  // rest starts at the ";" itself, since each round of the loop expects one before the parameter.
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : value.substr(semi);
  while (true) {
    rest = trimSpace(rest);
    if (rest.empty()) break;
    if (rest[0] != ';') throw vow::Failure("mime: invalid media parameter");
    rest.remove_prefix(1);
    rest = trimSpace(rest);
    if (rest.empty()) break;  // a trailing ";" is tolerated
    auto name = consumeToken(rest);
    rest = trimSpace(rest);
    if (name.empty() || rest.empty() || rest[0] != '=') throw vow::Failure("mime: invalid media parameter");
    rest.remove_prefix(1);
    rest = trimSpace(rest);
    auto v = consumeValue(rest);
    if (!v) throw vow::Failure("mime: invalid media parameter");
    // Names are compared in lower case, so "Charset" and "charset" are duplicates. Values keep
    // their case, which matters for a multipart boundary.
    auto key = vow::ToLowerASCII(name);
    if (mt.params.count(key)) throw vow::Failure("mime: duplicate parameter name");
    mt.params.emplace(std::move(key), std::move(*v));
  }
  return mt;
}

// A body of another type, multipart included, is ignored and only the query counts. A Content-Type
// that can't be parsed still raises.
Values ParseForm(const Request& r) {
  Values v;
  if (hasBody(r)) {
    std::string ct = r.header.Get("Content-Type");
    if (!ct.empty()) {
      auto mt = ParseMediaType(ct);
      if (mt.type == "application/x-www-form-urlencoded") {
        // The limit is checked before parsing, so an oversized body costs no decoding or
        // allocation here.
        if (r.body.size() > kMaxFormBytes) throw vow::Failure("http: POST too large");
        v = ParseQuery(r.body);
      }
    }
  }
  appendQuery(v, r.rawQuery);
  return v;
}

FormFile::FormFile(std::string filename, Headers header)
    : filename_(std::move(filename)), header_(std::move(header)) {}

namespace {

void writeAll(int fd, std::string_view bytes) {
  // write may take fewer bytes than asked, so the view shrinks by what was taken until nothing is
  // left.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw vow::Failure(std::string("multipart: writing temporary file: ") + std::strerror(errno));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// A file without a name: it disappears with its descriptor, and no request can
// choose where it lives.
int anonymousTempFile() {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  std::string d = ec ? std::string("/tmp") : dir.string();
  // O_TMPFILE creates the file without any directory entry, and O_EXCL beside it prevents one from
  // being linked in later.
  int fd = ::open(d.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // Used where the first way fails, as not every file system supports it. mkostemp writes the
  // chosen name into tmpl, and unlink then removes that name while the open descriptor keeps the
  // data.
  std::string tmpl = d + "/vantreld-form-XXXXXX";
  fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) throw vow::Failure(std::string("multipart: creating temporary file: ") + std::strerror(errno));
  ::unlink(tmpl.c_str());
  return fd;
}

}  // namespace

// memoryBudget limits the total held in memory, not just this piece. With 6 bytes held, 5 more and
// a budget of 10, the 11 bytes go to a file. The move is one-way: once fd_ is set, later pieces
// are written there whatever the budget.
void FormFile::Append(std::string_view bytes, std::size_t memoryBudget) {
  if (!fd_ && data_.size() + bytes.size() > memoryBudget) {
    fd_ = Fd(anonymousTempFile());
    // The bytes held so far must be written before the new ones, or the content would be out of
    // order.
    writeAll(fd_.Get(), data_);
    data_.clear();
    data_.shrink_to_fit();
  }
  if (fd_) {
    writeAll(fd_.Get(), bytes);
  } else {
    data_.append(bytes);
  }
  // Counted after the write succeeded; Content relies on this number for how much to read back.
  size_ += bytes.size();
}

std::string FormFile::Content() const {
  if (!fd_) return data_;
  std::string out(size_, '\0');
  size_t got = 0;
  while (got < out.size()) {
    // pread leaves the descriptor's position at the end, where the next Append must continue
    // writing.
    ssize_t n = ::pread(fd_.Get(), out.data() + got, out.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    // Reaching the end before size_ bytes means that the file is shorter than what was appended,
    // so no shortened content is returned.
    if (n <= 0) throw vow::Failure("multipart: reading temporary file failed");
    got += static_cast<size_t>(n);
  }
  return out;
}

MultipartForm ParseMultipartForm(const Request& r, std::size_t maxMemory) {
  std::string ct = r.header.Get("Content-Type");
  if (ct.empty()) throw vow::Failure("request Content-Type isn't multipart/form-data");
  MediaType mt;
  try {
    mt = ParseMediaType(ct);
  } catch (const vow::Failure&) {
    // The parser's own message is replaced so that an unreadable type and a wrong type give the
    // caller the same error.
    throw vow::Failure("request Content-Type isn't multipart/form-data");
  }
  if (mt.type != "multipart/form-data" && mt.type != "multipart/mixed") {
    throw vow::Failure("request Content-Type isn't multipart/form-data");
  }
  auto b = mt.params.find("boundary");
  if (b == mt.params.end() || b->second.empty()) {
    throw vow::Failure("no multipart boundary param in Content-Type");
  }
  const std::string dash = "--" + b->second;
  // The line break before a boundary belongs to the delimiter, so it isn't counted as part of the
  // content. Only the very first boundary may lack it.
  const std::string delim = "\r\n" + dash;
  std::string_view body(r.body);

  MultipartForm form;
  // Values may use maxMemory plus 10 MiB, so 32 MiB gives 44,040,192 bytes in all. fileBudget
  // separately limits the file bytes kept in memory, which are charged to both.
  long long valueBudget = static_cast<long long>(maxMemory) + (10ll << 20);
  size_t fileBudget = maxMemory;

  // The first boundary line: at the very start, or after a preamble.
  size_t pos;
  if (body.starts_with(dash)) {
    pos = dash.size();
  } else {
    auto at = body.find(delim);
    if (at == std::string_view::npos) throw vow::Failure("multipart: NextPart: EOF");
    pos = at + delim.size();
  }
  while (true) {
    // After a boundary: "--" ends the form, else padding and a line end.
    if (body.substr(pos).starts_with("--")) break;
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (body.substr(pos).starts_with("\r\n")) pos += 2;
    else if (body.substr(pos).starts_with("\n")) pos += 1;
    else throw vow::Failure("multipart: NextPart: EOF");

    // Part headers up to an empty line.
    Headers ph;
    // Each header ends at "\n" with an optional "\r" before it. pos moves past the line before it
    // is examined, so after the empty line it stands at the content.
    while (true) {
      auto eol = body.find('\n', pos);
      if (eol == std::string_view::npos) throw vow::Failure("multipart: NextPart: EOF");
      auto line = body.substr(pos, eol - pos);
      pos = eol + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) break;
      auto colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) {
        throw vow::Failure(vow::Sprintf("multipart: malformed MIME header line: %s", std::string(line)));
      }
      ph.Add(trimSpace(line.substr(0, colon)), std::string(trimSpace(line.substr(colon + 1))));
    }
    auto end = body.find(delim, pos);
    // Content with no boundary after it was cut off, so the form is refused instead of accepting a
    // shortened value.
    if (end == std::string_view::npos) throw vow::Failure("multipart: NextPart: EOF");
    auto content = body.substr(pos, end - pos);
    // Moved on before the part is examined, so every continue below starts right after the next
    // boundary.
    pos = end + delim.size();

    std::string name, filename;
    if (auto cd = ph.Get("Content-Disposition"); !cd.empty()) {
      try {
        auto d = ParseMediaType(cd);
        if (d.type == "form-data") {
          if (auto it = d.params.find("name"); it != d.params.end()) name = it->second;
          if (auto it = d.params.find("filename"); it != d.params.end()) {
            // Only the last path element of a client's file name is kept.
            filename = it->second;
            auto slash = filename.find_last_of("/\\");
            if (slash != std::string::npos) filename = filename.substr(slash + 1);
          }
        }
      } catch (const vow::Failure&) {
        // A part with an unreadable disposition has no name and is skipped.
      }
    }
    if (name.empty()) continue;
    // The flat 100 bytes make many tiny parts count as well: the name "title" with a 20-byte value
    // costs 5 + 100 + 20 = 125.
    valueBudget -= static_cast<long long>(name.size()) + 100;
    if (valueBudget < 0) throw vow::Failure("multipart: message too large");
    // The file name alone tells a file from a plain value; an empty one makes the part a value.
    if (filename.empty()) {
      valueBudget -= static_cast<long long>(content.size());
      if (valueBudget < 0) throw vow::Failure("multipart: message too large");
      form.value[name].emplace_back(content);
      continue;
    }
    FormFile f(filename, std::move(ph));
    // Decided for each file by what is left: with a budget of 10, files of 6, 5 and 4 bytes put
    // only the second on disk.
    bool inMemory = content.size() <= fileBudget;
    if (inMemory) {
      valueBudget -= static_cast<long long>(content.size());
      if (valueBudget < 0) throw vow::Failure("multipart: message too large");
      fileBudget -= content.size();
    }
    // The budget passed is either exactly the content's size, which keeps it in memory, or 0,
    // which sends it to a file at once.
    f.Append(content, inMemory ? content.size() : 0);
    form.file[name].push_back(std::move(f));
  }
  appendQuery(form.value, r.rawQuery);
  return form;
}

}  // namespace platform
