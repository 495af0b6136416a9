/*
 * Runs an HTTPS server on a loopback port inside the test process, which answers by path from a
 * table of prepared answers and records the calls it gets. Its certificate is made at construction
 * and signed either by an authority shared by the whole process, whose PEM file clients can be
 * told to trust, or by a fresh one they do not know. One thread accepts connections and starts a
 * worker thread for each, which handles a single request. The answers, recorded calls, worker list
 * and stop flag are shared under mu_; the destructor sets the flag, wakes stalled workers and
 * joins the threads.
 */
#include "support/fake_ums.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <fstream>

#include "support/temp_dir.h"
#include "vow/vow.h"

namespace testsupport {

namespace {

// Reports the oldest entry of OpenSSL's error queue for this thread; when the queue is empty, the
// message ends after what.
[[noreturn]] void sslFail(std::string_view what) {
  unsigned long e = ERR_get_error();
  char buf[256] = {0};
  if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
  throw vow::Failure(vow::Sprintf("fake_ums: %s: %s", what, buf));
}

// Free is a template argument and not a stored pointer, so the unique_ptr types below carry no
// extra state.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Ctx = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX, SSL_CTX_free>>;
using Ssl = std::unique_ptr<SSL, Deleter<SSL, SSL_free>>;

Key newKey() {
  Key k(EVP_EC_gen("P-256"));
  if (!k) sslFail("EVP_EC_gen");
  return k;
}

// The context lets OpenSSL compute values from the certificates themselves: "hash" needs the
// public key already set on cert, and "keyid:always" reads the key identifier of issuer.
// X509_add_ext stores a copy, so the extension made here is freed.
void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) sslFail("X509V3_EXT_conf_nid");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for key, signed by issuerKey (self-signed when issuer is null).
Cert makeCert(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey,
              bool authority) {
  Cert cert(X509_new());
  if (!cert) sslFail("X509_new");
  // Versions count from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) sslFail("RAND_bytes");
  // Clears the top bit so that the number, encoded as a signed DER integer, needs no extra leading
  // zero byte.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Valid from one hour ago, which tolerates small clock differences, until two days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 24 * 3600);
  // Must come before the extensions, because the subject key identifier is a hash of this key.
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("vantreld tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  // Without an issuer the certificate signs itself, so its own subject, complete by now, is copied
  // as the issuer name.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  // Authorities get this identifier too, since a server certificate signed by one refers to it in
  // its authority key identifier.
  addExt(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (authority) {
    addExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    addExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    addExt(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    addExt(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    addExt(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    // Clients check the host against these names. BaseURL uses the IP literal, which needs an IP
    // entry and not a DNS one.
    addExt(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  // Comes last because the signature covers everything set above. X509_sign returns the
  // signature's size, or 0 on failure.
  if (X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256()) == 0) {
    sslFail("X509_sign");
  }
  return cert;
}

struct Authority {
  Key key;
  Cert cert;
  std::string file;  // PEM of cert, for SSL_CERT_FILE
};

// Leaves file empty: the certificate exists in memory alone until testAuthority writes its own to
// disk.
std::unique_ptr<Authority> newAuthority(const char* name) {
  auto a = std::make_unique<Authority>();
  a->key = newKey();
  a->cert = makeCert(a->key.get(), name, nullptr, nullptr, true);
  return a;
}

// Made once, on first use, and deliberately not freed, so the reference stays valid even while
// other static objects are destroyed.
Authority& testAuthority() {
  static Authority* a = [] {
    Authority* made = newAuthority("vantreld test authority").release();
    // The authority file is tiny; it is removed when the test process ends.
    static const TempDir dir("vantreld-ca");
    made->file = (dir.Path() / "ca.pem").string();
    FILE* f = std::fopen(made->file.c_str(), "w");
    vow::Assert(f != nullptr, "fake_ums: cannot write %s", made->file);
    // Writes the certificate alone; the private key stays in memory.
    PEM_write_X509(f, made->cert.get());
    std::fclose(f);
    return made;
  }();
  return *a;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// An escape is decoded only when two hexadecimal digits follow; otherwise the percent sign is kept
// as it stands. "a%2Fb+c" becomes "a/b c", as 2 * 16 + 15 is 47, the slash, while "100%" is
// unchanged.
std::string decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Sizes are compared first, because std::equal reads as many characters from b as a has.
bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Whatever";
  }
}

// Continues after partial writes. A false result means the connection failed or the send timeout
// ran out, and the SSL object must not be used for a clean shutdown.
bool writeAll(SSL* ssl, std::string_view data) {
  while (!data.empty()) {
    int n = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

// Splits before decoding, so an escaped & or = stays inside its name or value. "a=1&&a=2&b" gives
// a the values 1 and 2 in that order and b one empty value; the empty pair is skipped.
FormValues ParseForm(std::string_view text) {
  FormValues out;
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string value = eq == std::string_view::npos ? std::string() : decode(pair.substr(eq + 1));
    out[decode(pair.substr(0, eq))].push_back(std::move(value));
  }
  return out;
}

// The first match wins. An empty result can mean a missing header or an empty value; HasHeader
// tells the two apart.
std::string UmsCall::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (sameName(n, name)) return v;
  }
  return "";
}

bool UmsCall::HasHeader(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (sameName(n, name)) return true;
  }
  return false;
}

UmsAnswer UmsAnswer::Ok(std::string body) { return Status(200, std::move(body)); }

UmsAnswer UmsAnswer::Status(int status, std::string body) {
  UmsAnswer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

UmsAnswer UmsAnswer::Redirect(int status, std::string location) {
  UmsAnswer a = Status(status);
  a.location = std::move(location);
  return a;
}

// The delay is waited out in serve after the call has been recorded, and destroying the server
// cuts it short.
UmsAnswer UmsAnswer::Stall(std::chrono::milliseconds delay, std::string body) {
  UmsAnswer a = Ok(std::move(body));
  a.delay = delay;
  return a;
}

const std::string& TestAuthorityFile() { return testAuthority().file; }

// OpenSSL looks at this variable when a context loads its default trust locations, so call this
// before the client under test sets up its context.
void TrustTestAuthority() { ::setenv("SSL_CERT_FILE", TestAuthorityFile().c_str(), 1); }

struct FakeUMS::Tls {
  std::unique_ptr<Authority> own;  // for kUnknownAuthority
  Key key;
  Cert cert;
  Ctx ctx;
};

// The acceptor starts last, because it and its workers read listenFd_ and tls_ without a lock.
FakeUMS::FakeUMS(Issuer issuer) : tls_(std::make_unique<Tls>()) {
  // A client that gave up (a stall test) must not kill the process when we answer.
  ::signal(SIGPIPE, SIG_IGN);
  Authority* ca = &testAuthority();
  // This authority is written to no file, so a client that trusts just the test authority fails
  // the handshake.
  if (issuer == Issuer::kUnknownAuthority) {
    tls_->own = newAuthority("unknown authority");
    ca = tls_->own.get();
  }
  tls_->key = newKey();
  tls_->cert = makeCert(tls_->key.get(), "127.0.0.1", ca->cert.get(), ca->key.get(), false);
  tls_->ctx.reset(SSL_CTX_new(TLS_server_method()));
  if (!tls_->ctx) sslFail("SSL_CTX_new");
  if (SSL_CTX_use_certificate(tls_->ctx.get(), tls_->cert.get()) != 1) sslFail("use_certificate");
  if (SSL_CTX_use_PrivateKey(tls_->ctx.get(), tls_->key.get()) != 1) sslFail("use_PrivateKey");

  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  vow::Assert(listenFd_ >= 0, "fake_ums: socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 makes the kernel choose a free port, which getsockname reads back for BaseURL.
  addr.sin_port = 0;
  vow::Assert(::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "fake_ums: bind failed");
  vow::Assert(::listen(listenFd_, 64) == 0, "fake_ums: listen failed");
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);

  // Defaults for the two login paths, which Set can replace; a path without an entry gets 404.
  answers_["/api/um/login/spec"] = UmsAnswer::Ok(std::string(kLoginSpec));
  answers_["/api/um/login"] = UmsAnswer::Ok(std::string(kLoginOk));
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeUMS::~FakeUMS() {
  {
    // Set under the lock so that a worker cannot miss the change between checking stop_ and going
    // to sleep.
    std::scoped_lock lock(mu_);
    stop_ = true;
  }
  stopped_.notify_all();
  ::shutdown(listenFd_, SHUT_RDWR);
  // The shutdown above wakes the blocked accept. Joining before close keeps the descriptor number
  // from being reused while the acceptor still uses it, and ensures that no worker is added after
  // the list is taken.
  acceptor_.join();
  ::close(listenFd_);
  std::vector<std::thread> workers;
  {
    std::scoped_lock lock(mu_);
    // Taken out under the lock but joined outside it: workers lock mu_ themselves, so joining with
    // it held would deadlock.
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

std::string FakeUMS::BaseURL() const { return "https://127.0.0.1:" + std::to_string(port_); }

// Applies to requests looked up from now on; a worker that already copied its answer still sends
// the old one.
void FakeUMS::Set(std::string path, UmsAnswer answer) {
  std::scoped_lock lock(mu_);
  answers_[std::move(path)] = std::move(answer);
}

std::vector<UmsCall> FakeUMS::Calls() const {
  std::scoped_lock lock(mu_);
  return calls_;
}

// Matches the exact path, without the query string. Returning a copy lets the worker use the
// answer after the lock is released.
UmsAnswer FakeUMS::answerFor(const std::string& path) const {
  std::scoped_lock lock(mu_);
  auto it = answers_.find(path);
  if (it != answers_.end()) return it->second;
  return UmsAnswer::Status(404, R"({"code":404})");
}

void FakeUMS::acceptLoop() {
  for (;;) {
    // Blocks without holding mu_, so workers and test threads can go on meanwhile.
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::scoped_lock lock(mu_);
    // The flag is checked under the same lock that guards adding a worker, so a connection that
    // arrives during destruction is closed instead of getting a thread.
    if (stop_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) continue;
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void FakeUMS::serve(int fd) {
  // A client that goes silent must not hold up the destructor for long.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  Ssl ssl(SSL_new(tls_->ctx.get()));
  if (!ssl) {
    ::close(fd);
    return;
  }
  SSL_set_fd(ssl.get(), fd);
  // SSL_set_fd does not make the SSL object close the descriptor, so this guard does so on every
  // return below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // A failed handshake returns before anything is recorded, so Calls() does not show it.
  if (SSL_accept(ssl.get()) != 1) return;  // an untrusting client hangs up here

  std::string in;
  char buf[4096];
  size_t headEnd;
  // Reads up to the blank line that ends the headers. A read may bring part of the body along;
  // that part is picked up from in further down.
  while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
    int n = SSL_read(ssl.get(), buf, sizeof buf);
    if (n <= 0) return;
    in.append(buf, static_cast<size_t>(n));
  }
  UmsCall call;
  std::string_view head(in.data(), headEnd);
  size_t eol = head.find("\r\n");
  std::string_view requestLine = head.substr(0, eol);
  size_t sp1 = requestLine.find(' ');
  size_t sp2 = requestLine.find(' ', sp1 + 1);
  call.method = std::string(requestLine.substr(0, sp1));
  // For "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 10 - 3 - 1 = 6
  // characters "/a?x=1", then split into path "/a" and query "x=1".
  std::string target(requestLine.substr(sp1 + 1, sp2 - sp1 - 1));
  size_t q = target.find('?');
  call.path = target.substr(0, q);
  call.query = q == std::string::npos ? "" : target.substr(q + 1);
  size_t contentLength = 0;
  std::string_view rest = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
  while (!rest.empty()) {
    size_t e = rest.find("\r\n");
    std::string_view line = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (sameName(name, "Content-Length")) contentLength = std::stoul(std::string(value));
    call.headers.emplace_back(std::move(name), std::string(value));
  }
  call.body = in.substr(headEnd + 4);
  // Fetches what is still missing of the body. If the client closes or stays silent past the
  // timeout, the call is dropped unrecorded.
  while (call.body.size() < contentLength) {
    int n = SSL_read(ssl.get(), buf, sizeof buf);
    if (n <= 0) return;
    call.body.append(buf, static_cast<size_t>(n));
  }

  // Looked up first, because call, and its path with it, is moved away below.
  UmsAnswer answer = answerFor(call.path);
  {
    std::unique_lock lock(mu_);
    // Recorded before the delay and before the answer is sent, so a client that has its answer, or
    // gave up waiting, already finds the call in Calls().
    calls_.push_back(std::move(call));
    if (answer.delay.count() > 0) {
      // The wait releases mu_, so a stalled answer does not block other workers. It returns true
      // when the server is being destroyed, and the connection is then closed unanswered.
      if (stopped_.wait_for(lock, answer.delay, [this] { return stop_; })) return;
    }
  }
  std::string out = vow::Sprintf("HTTP/1.1 %d %s\r\n", answer.status, reason(answer.status));
  out += "Content-Type: application/json\r\n";
  if (!answer.location.empty()) out += "Location: " + answer.location + "\r\n";
  out += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += answer.body;
  // The closing TLS message is sent only after a complete write, as OpenSSL forbids SSL_shutdown
  // after a fatal error.
  if (writeAll(ssl.get(), out)) SSL_shutdown(ssl.get());
}

}  // namespace testsupport
