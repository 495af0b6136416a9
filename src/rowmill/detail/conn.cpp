/*
 * Runs statements over one client handle: a client call is started without blocking, and await
 * polls the socket and resumes the call until it completes. Statements without arguments go
 * through text, while those with arguments and the Prepared variants go through binary, which
 * takes its handle from the cache in lru_ and stmts_. Both copy the rows out and drain further
 * result sets, so the next call finds the connection in step. Once broken_ is set, the destructor
 * cuts the socket instead of ending the session politely. No lock guards these members, so one
 * thread at a time may use a connection.
 */
#include "rowmill/detail/conn.h"

#include <mysql.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "vow/vow.h"

namespace rowmill::detail {
namespace {

// Longest single poll() while waiting on the server: cancellation of a context is a
// flag, not an event, so it is looked at between slices.
constexpr auto kPollSlice = std::chrono::milliseconds(100);

// How long stopping an abandoned statement may take, connecting included.
constexpr auto kKillTime = std::chrono::seconds(1);

// Client error numbers start at 2000; these server errors also end a connection.
bool endsConnection(unsigned number) {
  // Decides between a failed statement and a lost connection. A duplicate key (1062) gives false,
  // so the connection stays usable; a lost connection (2013) gives true and the callers set
  // broken_.
  return number >= 2000 || number == 1053 /* shutdown in progress */ ||
         number == 1927 /* connection killed */ || number == 1152 /* aborted */;
}

// Server error on which binary drops its cached statement and prepares the text again, one time.
constexpr unsigned kNeedReprepare = 1615;

}  // namespace

void LibraryInit() {
  // mysql_library_init must not run in two threads at once. call_once also makes a second caller
  // wait until the first has finished.
  static std::once_flag once;
  std::call_once(once, [] {
    vow::Assert(mysql_library_init(0, nullptr, nullptr) == 0, "rowmill: mysql_library_init failed");
  });
}

// What value must point to depends on the option: an unsigned for the time-outs, a my_bool for the
// TLS flags, the characters themselves for the charset. The compiler cannot check this through a
// const void*.
void SetOption(MYSQL* m, int option, std::string_view name, const void* value) {
  if (mysql_options(m, static_cast<mysql_option>(option), value) != 0) {
    throw vow::Failure(vow::Sprintf("rowmill: mysql_options %s: refused by the client", name));
  }
}

// Public calls run this before sending anything, so a context that has already ended raises
// ContextError and leaves the connection reusable. The same end noticed inside await breaks the
// connection. A null context means no limit.
void Conn::checkContext(const platform::Context* ctx) {
  if (ctx == nullptr) return;
  std::string reason = ctx->Err();
  if (!reason.empty()) throw ContextError(reason);
}

// Drives a non-blocking client call until it completes. status is the value that the
// call's _start function returned; cont(ready) calls its _cont function. When the
// context ends first the call is abandoned, which leaves the connection unusable.
void Conn::await(const platform::Context* ctx, int status, const std::function<int(int)>& cont) {
  // status is a set of MYSQL_WAIT_ bits naming what the client waits for; zero means the call has
  // completed. Each cont may ask for something different, so the poll set and the client's limit
  // are rebuilt on every round.
  while (status != 0) {
    pollfd p{mysql_get_socket(mysql_), 0, 0};
    if (status & MYSQL_WAIT_READ) p.events |= POLLIN;
    if (status & MYSQL_WAIT_WRITE) p.events |= POLLOUT;
    if (status & MYSQL_WAIT_EXCEPT) p.events |= POLLPRI;
    std::optional<Clock::time_point> clientLimit;
    if (status & MYSQL_WAIT_TIMEOUT) {
      // Kept as a point in time because the wait is cut into slices: with a limit of 3 seconds,
      // about thirty polls of 100 ms pass before the client is told that its time ran out.
      clientLimit = Clock::now() + std::chrono::milliseconds(mysql_get_timeout_value_ms(mysql_));
    }
    int ready = 0;
    while (ready == 0) {
      if (ctx != nullptr) {
        std::string reason = ctx->Err();
        if (!reason.empty()) {
          // Set before killStatement and the throw, so that the half-finished call can't be
          // followed by another statement on this handle.
          broken_ = true;
          killStatement();
          throw ContextError(reason);
        }
      }
      auto now = Clock::now();
      auto wait = std::chrono::duration_cast<Clock::duration>(kPollSlice);
      // The nearest of slice, context deadline and client limit wins: with 30 ms left on the
      // context, poll waits 30 ms instead of 100.
      if (ctx != nullptr && ctx->Deadline()) wait = std::min(wait, *ctx->Deadline() - now);
      if (clientLimit) wait = std::min(wait, *clientLimit - now);
      // A limit already passed gives a negative wait, which poll would take as "wait forever".
      wait = std::max(wait, Clock::duration::zero());
      // Rounded up, since 0.4 ms cut down to 0 would make the loop spin until the limit is
      // reached.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
      int r = ::poll(&p, 1, static_cast<int>(ms));
      if (r < 0) {
        // A signal is no failure: ready is still 0, so the loop looks at the context again and
        // works out the remaining time afresh.
        if (errno == EINTR) continue;
        broken_ = true;
        throw Error(2000, "HY000", vow::Sprintf("rowmill: poll: %s", std::strerror(errno)));
      }
      if (r > 0) {
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) ready |= MYSQL_WAIT_READ;
        if (p.revents & (POLLOUT | POLLHUP | POLLERR)) ready |= MYSQL_WAIT_WRITE;
        if (p.revents & POLLPRI) ready |= MYSQL_WAIT_EXCEPT;
        ready &= status | MYSQL_WAIT_READ;  // an error shows on any wait
        // poll reported something that matches none of the awaited bits. Resuming with the bits
        // the client asked for lets it meet the error itself instead of looping here.
        if (ready == 0) ready = status & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE);
      } else if (clientLimit && Clock::now() >= *clientLimit) {
        ready = MYSQL_WAIT_TIMEOUT;
      }
    }
    // Resumes the client with the bits that came true; it returns 0 when done or the next set to
    // wait for.
    status = cont(ready);
  }
}

void Conn::raiseClient() {
  // The handle keeps just its latest error, so this must run before another client call on it.
  unsigned number = mysql_errno(mysql_);
  if (endsConnection(number)) broken_ = true;
  throw Error(number, mysql_sqlstate(mysql_), mysql_error(mysql_));
}

// As raiseClient, but statement calls record their errors on the statement. It doesn't close s, so
// it suits handles that the cache owns.
void Conn::raiseStmt(MYSQL_STMT* s) {
  unsigned number = mysql_stmt_errno(s);
  if (endsConnection(number)) broken_ = true;
  throw Error(number, mysql_stmt_sqlstate(s), mysql_stmt_error(s));
}

std::unique_ptr<Conn> Conn::Open(const ConnOptions& o, const platform::Context* ctx) {
  LibraryInit();
  // The constructor is private, out of reach of make_unique. From here on, an exception lets the
  // destructor free whatever exists by then, including a null mysql_.
  std::unique_ptr<Conn> c(new Conn());
  if (ctx != nullptr && !ctx->Err().empty()) throw ContextError(ctx->Err());
  c->mysql_ = mysql_init(nullptr);
  vow::Assert(c->mysql_ != nullptr, "rowmill: mysql_init: out of memory");
  MYSQL* m = c->mysql_;
  // Without this option the _start and _cont calls can't be used, so it comes before the connect,
  // as do the other options.
  SetOption(m, MYSQL_OPT_NONBLOCK, "MYSQL_OPT_NONBLOCK", nullptr);
  // "localhost" would otherwise mean the Unix socket; the settings name a TCP address.
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  SetOption(m, MYSQL_OPT_PROTOCOL, "MYSQL_OPT_PROTOCOL", &protocol);
  SetOption(m, MYSQL_SET_CHARSET_NAME, "MYSQL_SET_CHARSET_NAME", o.charset.c_str());
  // Turns off LOAD DATA LOCAL, with which a server asks the client to send one of its files.
  unsigned noInfile = 0;
  SetOption(m, MYSQL_OPT_LOCAL_INFILE, "MYSQL_OPT_LOCAL_INFILE", &noInfile);
  if (o.connectTimeout > 0) SetOption(m, MYSQL_OPT_CONNECT_TIMEOUT, "MYSQL_OPT_CONNECT_TIMEOUT", &o.connectTimeout);
  if (o.readTimeout > 0) SetOption(m, MYSQL_OPT_READ_TIMEOUT, "MYSQL_OPT_READ_TIMEOUT", &o.readTimeout);
  if (o.writeTimeout > 0) SetOption(m, MYSQL_OPT_WRITE_TIMEOUT, "MYSQL_OPT_WRITE_TIMEOUT", &o.writeTimeout);
  if (o.tls != TLSMode::kOff) {
    // The two flags by mode: kPreferred gives enforce 0 and verify 0, kSkipVerify 1 and 0, kVerify
    // 1 and 1.
    my_bool enforce = o.tls != TLSMode::kPreferred;
    my_bool verify = o.tls == TLSMode::kVerify;
    SetOption(m, MYSQL_OPT_SSL_ENFORCE, "MYSQL_OPT_SSL_ENFORCE", &enforce);
    SetOption(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, "MYSQL_OPT_SSL_VERIFY_SERVER_CERT", &verify);
  }
  MYSQL* ret = nullptr;
  int status = mysql_real_connect_start(&ret, m, o.host.c_str(), o.user.c_str(), o.pass.c_str(),
                                        o.database.empty() ? nullptr : o.database.c_str(), o.port,
                                        nullptr, 0);
  // threadId_ is still 0 here, so if the context ends during the connect, await raises without
  // trying to kill anything.
  c->await(ctx, status, [&](int ready) { return mysql_real_connect_cont(&ret, m, ready); });
  if (ret == nullptr) c->raiseClient();
  // Both this id and opts_ are set before the session variables, because killStatement needs them
  // if one of those statements is abandoned.
  c->threadId_ = mysql_thread_id(m);
  c->opts_ = std::make_shared<const ConnOptions>(o);
  c->setSessionVars(ctx, o);
  // Age and idle time count from a connection that is ready for use, leaving out the time spent
  // connecting.
  c->created_ = c->idleSince_ = Clock::now();
  return c;
}

void Conn::setSessionVars(const platform::Context* ctx, const ConnOptions& o) {
  // Runs in the order of the list, and the first failure makes Open fail. Each value is bound as
  // an argument, so these statements go through binary and take places in the statement cache.
  for (const auto& [name, value] : o.sessionVars) {
    // The name cannot be a placeholder; it is checked to be a plain identifier.
    bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char ch) {
      return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
    });
    if (!plain) throw vow::Failure(vow::Sprintf("rowmill: invalid session variable name %q", name));
    std::string v = value;
    // Values may be written quoted, as they would be in SQL.
    if (v.size() >= 2 && (v.front() == '\'' || v.front() == '"') && v.back() == v.front()) {
      v = v.substr(1, v.size() - 2);
    }
    Args args;
    char* end = nullptr;
    errno = 0;
    // Numeric variables refuse a string, so a value that is a whole decimal number is bound as an
    // integer: 28800 and '28800' both become the number. "1.5", "ON" and numbers beyond 64 bits
    // stay strings.
    long long n = std::strtoll(v.c_str(), &end, 10);
    if (!v.empty() && *end == '\0' && errno == 0) {
      args.emplace_back(n);
    } else {
      args.emplace_back(v);
    }
    Exec(ctx, "SET SESSION " + name + " = ?", args);
  }
}

void Conn::killStatement() noexcept {
  if (threadId_ == 0 || !opts_) return;  // still connecting: nothing runs yet
  // The killing connection, abandoned in turn, does not start another one.
  thread_local bool killing = false;
  // Open and Exec below go through await as well. If the one-second bound ends there, await calls
  // killStatement on the killer, which returns here instead of opening a further connection.
  if (killing) return;
  killing = true;
  // Clears the flag on every way out, or later abandoned statements on this thread would not be
  // stopped.
  struct reset {
    ~reset() { killing = false; }
  } resetKilling;
  try {
    // The caller's context has already ended, so the kill needs one of its own; it also bounds how
    // long the caller is held up.
    auto bound = platform::Context::Background()->WithTimeout(kKillTime);
    auto killer = Open(*opts_, bound.get());
    // The id is the server's own number for this connection, never outside input.
    killer->Exec(bound.get(), "KILL QUERY " + std::to_string(threadId_), {});
  } catch (const std::exception& e) {
    // The connection is dropped all the same; the statement then runs to its end.
    vow::Log("rowmill: could not stop the abandoned statement of connection %d: %s", threadId_, e.what());
  }
}

Conn::~Conn() {
  // The handle is null when Open gave up before mysql_init.
  if (mysql_ == nullptr) return;
  if (broken_) {
    // Nothing more may be said on a connection in an unknown state: cut it, then free
    // the handle (which detaches its statements, so closing those is local).
    int fd = mysql_get_socket(mysql_);
    // mysql_close sends a farewell to the server; with the socket shut down that fails at once
    // instead of waiting on a stuck peer.
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    mysql_close(mysql_);
    for (auto& [text, s] : lru_) mysql_stmt_close(s);
    return;
  }
  // Closing a statement tells the server to release it, so this comes before the connection goes.
  for (auto& [text, s] : lru_) mysql_stmt_close(s);
  mysql_close(mysql_);
}

bool Conn::StillOpen() const {
  if (broken_ || mysql_ == nullptr) return false;
  pollfd p{mysql_get_socket(mysql_), POLLIN, 0};
  // A zero time-out makes poll return at once, so the check costs no waiting; 0 means that nothing
  // has arrived.
  int r = ::poll(&p, 1, 0);
  if (r == 0) return true;
  if (r < 0) return false;
  // An idle connection has nothing to read: readable means closed by the server
  // (or data we would misread).
  return false;
}

void Conn::evict(std::string_view query) {
  auto it = stmts_.find(query);
  if (it == stmts_.end()) return;
  MYSQL_STMT* s = it->second->second;
  auto pos = it->second;
  // The map entry goes first because its key is a view of the string in the list node. When
  // prepared calls this, query is a view of that same string, so it must not be read once the node
  // is erased. Unknown texts are ignored above.
  stmts_.erase(it);
  lru_.erase(pos);
  mysql_stmt_close(s);
}

// Returns a handle owned by the cache: callers must not close it, and it stays valid until its
// text is evicted. Texts are compared byte for byte, so a different space makes a different
// statement.
MYSQL_STMT* Conn::prepared(const platform::Context* ctx, std::string_view query) {
  if (auto it = stmts_.find(query); it != stmts_.end()) {
    // splice moves the node without copying it, so the iterators and key views held in stmts_ stay
    // valid.
    lru_.splice(lru_.begin(), lru_, it->second);
    return it->second->second;
  }
  MYSQL_STMT* s = mysql_stmt_init(mysql_);
  if (s == nullptr) raiseClient();
  int err = 0;
  int status = 0;
  try {
    status = mysql_stmt_prepare_start(&err, s, query.data(), query.size());
    await(ctx, status, [&](int ready) { return mysql_stmt_prepare_cont(&err, s, ready); });
  } catch (...) {
    // The handle is not in the cache yet, so nothing else would close it.
    mysql_stmt_close(s);
    throw;
  }
  if (err != 0) {
    // The error is copied out before the close, which frees the statement that holds it. raiseStmt
    // would throw first and leak the handle.
    unsigned number = mysql_stmt_errno(s);
    std::string state = mysql_stmt_sqlstate(s), text = mysql_stmt_error(s);
    mysql_stmt_close(s);
    if (endsConnection(number)) broken_ = true;
    throw Error(number, state, text);
  }
  lru_.emplace_front(std::string(query), s);
  // The key must view the list's own copy, since the caller's text may be gone by the next lookup.
  // The new entry sits at the front, so trimming from the back, at the 65th entry, can't close the
  // handle about to be returned.
  stmts_.emplace(lru_.front().first, lru_.begin());
  while (lru_.size() > kStmtCacheSize) evict(lru_.back().first);
  return s;
}

// The handle isn't passed on: a later call that goes through binary with the same text finds it in
// the cache.
void Conn::Prepare(const platform::Context* ctx, std::string_view query) {
  checkContext(ctx);
  prepared(ctx, query);
}

Result Conn::Exec(const platform::Context* ctx, std::string_view query, const Args& args) {
  checkContext(ctx);
  Result res;
  // The choice changes what a question mark means: without arguments the text is sent as plain
  // SQL, and placeholders exist just in the prepared form.
  if (args.empty()) {
    text(ctx, query, &res, nullptr);
  } else {
    binary(ctx, query, args, &res, nullptr);
  }
  return res;
}

RowsPtr Conn::Query(const platform::Context* ctx, std::string_view query, const Args& args) {
  checkContext(ctx);
  RowsPtr rows;
  if (args.empty()) {
    text(ctx, query, nullptr, &rows);
  } else {
    binary(ctx, query, args, nullptr, &rows);
  }
  return rows;
}

Result Conn::ExecPrepared(const platform::Context* ctx, std::string_view query, const Args& args) {
  checkContext(ctx);
  Result res;
  binary(ctx, query, args, &res, nullptr);
  return res;
}

RowsPtr Conn::QueryPrepared(const platform::Context* ctx, std::string_view query, const Args& args) {
  checkContext(ctx);
  RowsPtr rows;
  binary(ctx, query, args, nullptr, &rows);
  return rows;
}

// The text protocol, for statements without arguments. Rows come as text already.
void Conn::text(const platform::Context* ctx, std::string_view query, Result* result, RowsPtr* rows) {
  MYSQL* m = mysql_;
  int err = 0;
  int status = mysql_real_query_start(&err, m, query.data(), query.size());
  await(ctx, status, [&](int ready) { return mysql_real_query_cont(&err, m, ready); });
  if (err != 0) raiseClient();

  // The first result is the one reported. Later ones, as from a procedure, are still read and
  // freed, because the client refuses a new statement while results are pending.
  bool first = true;
  for (;;) {
    MYSQL_RES* res = nullptr;
    status = mysql_store_result_start(&res, m);
    await(ctx, status, [&](int ready) { return mysql_store_result_cont(&res, m, ready); });
    if (res == nullptr) {
      // A null result has two meanings: with no columns the statement simply returns no rows, as
      // an UPDATE does; with columns, reading the rows failed.
      if (mysql_field_count(m) != 0) raiseClient();
      if (first && result != nullptr) {
        result->RowsAffected = static_cast<int64_t>(mysql_affected_rows(m));
        result->LastInsertId = static_cast<int64_t>(mysql_insert_id(m));
      }
    } else {
      std::unique_ptr<MYSQL_RES, void (*)(MYSQL_RES*)> owned(res, mysql_free_result);
      if (first && rows != nullptr) {
        unsigned n = mysql_num_fields(res);
        MYSQL_FIELD* fields = mysql_fetch_fields(res);
        std::vector<std::string> columns;
        for (unsigned i = 0; i < n; ++i) columns.emplace_back(fields[i].name, fields[i].name_length);
        std::vector<Rows::Row> data;
        data.reserve(mysql_num_rows(res));
        while (MYSQL_ROW row = mysql_fetch_row(res)) {
          unsigned long* lengths = mysql_fetch_lengths(res);
          Rows::Row r(n);
          for (unsigned i = 0; i < n; ++i) {
            // A NULL leaves the cell as it was created. The length is passed along because a value
            // may contain zero bytes.
            if (row[i] != nullptr) r[i] = std::string(row[i], lengths[i]);
          }
          data.push_back(std::move(r));
        }
        *rows = std::make_unique<Rows>(std::move(columns), std::move(data));
      }
    }
    first = false;
    if (!mysql_more_results(m)) break;
    int more = 0;
    status = mysql_next_result_start(&more, m);
    await(ctx, status, [&](int ready) { return mysql_next_result_cont(&more, m, ready); });
    // Above 0 is an error, below 0 means no further result, and 0 means that another one is ready
    // for the next round.
    if (more > 0) raiseClient();
    if (more < 0) break;
  }
  // A statement without a result set run through Query still yields an empty Rows, so callers
  // don't get a null pointer.
  if (rows != nullptr && !*rows) *rows = std::make_unique<Rows>(std::vector<std::string>{}, std::vector<Rows::Row>{});
}

namespace {

// Parameter binds pointing into the argument values, which outlive the execution.
std::vector<MYSQL_BIND> bindArgs(const Args& args, std::vector<unsigned long>& lengths) {
  std::vector<MYSQL_BIND> binds(args.size());
  // Sized once before the loop, because binds keep pointers to its elements. The caller must keep
  // lengths unchanged until the execution is over.
  lengths.assign(args.size(), 0);
  for (size_t i = 0; i < args.size(); ++i) {
    MYSQL_BIND& b = binds[i];
    std::memset(&b, 0, sizeof b);
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::nullptr_t>) {
            b.buffer_type = MYSQL_TYPE_NULL;
          } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.buffer = const_cast<T*>(&v);
            // Without the flag, 18446744073709551615 would reach the server as -1.
            b.is_unsigned = std::is_same_v<T, uint64_t>;
          } else if constexpr (std::is_same_v<T, double>) {
            b.buffer_type = MYSQL_TYPE_DOUBLE;
            b.buffer = const_cast<double*>(&v);
          } else if constexpr (std::is_same_v<T, std::string>) {
            b.buffer_type = MYSQL_TYPE_STRING;
            b.buffer = const_cast<char*>(v.data());
            b.buffer_length = lengths[i] = v.size();
            b.length = &lengths[i];
          } else {
            // What remains is the bytes type, sent as a blob so that no character set is applied
            // to it.
            b.buffer_type = MYSQL_TYPE_BLOB;
            b.buffer = const_cast<char*>(v.data.data());
            b.buffer_length = lengths[i] = v.data.size();
            b.length = &lengths[i];
          }
        },
        args[i].Get());
  }
  return binds;
}

// Result binds that receive every column as text (the client converts numbers to
// their decimal form). Values longer than the buffer are fetched again in full.
struct ResultBuffers {
  static constexpr size_t kInitial = 256;
  std::vector<MYSQL_BIND> binds;
  std::vector<std::vector<char>> data;
  std::vector<unsigned long> lengths;
  std::vector<my_bool> nulls;
  std::vector<my_bool> errors;

  // The binds point into the sibling vectors, which therefore get their final size here and must
  // not be resized while fetching.
  explicit ResultBuffers(unsigned n) : binds(n), data(n, std::vector<char>(kInitial)), lengths(n), nulls(n), errors(n) {
    for (unsigned i = 0; i < n; ++i) {
      MYSQL_BIND& b = binds[i];
      std::memset(&b, 0, sizeof b);
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = data[i].data();
      b.buffer_length = data[i].size();
      b.length = &lengths[i];
      b.is_null = &nulls[i];
      b.error = &errors[i];
    }
  }
};

}  // namespace

// The binary protocol: a prepared statement with the arguments bound.
void Conn::binary(const platform::Context* ctx, std::string_view query, const Args& args, Result* result,
                  RowsPtr* rows) {
  // At most two rounds: the second happens when the server asks for a new prepare, and other
  // outcomes return or throw.
  for (int attempt = 0;; ++attempt) {
    MYSQL_STMT* s = prepared(ctx, query);
    unsigned long want = mysql_stmt_param_count(s);
    // The client reads as many binds as the statement has placeholders, so a mismatch must stop
    // here. Nothing was executed and the connection stays usable.
    if (want != args.size()) {
      throw vow::Failure(vow::Sprintf("rowmill: statement expects %d arguments, got %d",
                                      static_cast<long long>(want), static_cast<long long>(args.size())));
    }
    std::vector<unsigned long> lengths;
    std::vector<MYSQL_BIND> binds = bindArgs(args, lengths);
    if (!binds.empty() && mysql_stmt_bind_param(s, binds.data())) raiseStmt(s);

    int err = 0;
    int status = mysql_stmt_execute_start(&err, s);
    await(ctx, status, [&](int ready) { return mysql_stmt_execute_cont(&err, s, ready); });
    if (err != 0) {
      // The server invalidated the statement (a table it uses changed): once more.
      if (mysql_stmt_errno(s) == kNeedReprepare && attempt == 0) {
        // Without this, prepared would find the same stale handle in the cache again.
        evict(query);
        continue;
      }
      raiseStmt(s);
    }

    // Null metadata means a statement without a result set; its counts come from the statement
    // handle.
    MYSQL_RES* meta = mysql_stmt_result_metadata(s);
    if (meta == nullptr) {
      if (result != nullptr) {
        result->RowsAffected = static_cast<int64_t>(mysql_stmt_affected_rows(s));
        result->LastInsertId = static_cast<int64_t>(mysql_stmt_insert_id(s));
      }
      if (rows != nullptr) *rows = std::make_unique<Rows>(std::vector<std::string>{}, std::vector<Rows::Row>{});
    } else {
      std::unique_ptr<MYSQL_RES, void (*)(MYSQL_RES*)> owned(meta, mysql_free_result);
      // Brings the whole result into client memory, so the fetch loop needs no await and no
      // context check.
      status = mysql_stmt_store_result_start(&err, s);
      await(ctx, status, [&](int ready) { return mysql_stmt_store_result_cont(&err, s, ready); });
      if (err != 0) raiseStmt(s);
      unsigned n = mysql_num_fields(meta);
      MYSQL_FIELD* fields = mysql_fetch_fields(meta);
      std::vector<std::string> columns;
      for (unsigned i = 0; i < n; ++i) columns.emplace_back(fields[i].name, fields[i].name_length);
      ResultBuffers buf(n);
      if (n > 0 && mysql_stmt_bind_result(s, buf.binds.data())) raiseStmt(s);
      std::vector<Rows::Row> data;
      for (;;) {
        int rc = mysql_stmt_fetch(s);  // reads the stored result: no network
        if (rc == MYSQL_NO_DATA) break;
        // A truncated value gives a code of its own, which is let through: the length check below
        // deals with it.
        if (rc == 1) raiseStmt(s);
        Rows::Row r(n);
        for (unsigned i = 0; i < n; ++i) {
          if (buf.nulls[i]) continue;
          size_t len = buf.lengths[i];
          // The length is that of the full value, even when the buffer holds less: 256 bytes fit
          // and are copied, while 300 are fetched again into a string of that size.
          if (len <= buf.data[i].size()) {
            r[i] = std::string(buf.data[i].data(), len);
            continue;
          }
          std::string full(len, '\0');
          MYSQL_BIND b;
          std::memset(&b, 0, sizeof b);
          unsigned long got = 0;
          b.buffer_type = MYSQL_TYPE_STRING;
          b.buffer = full.data();
          b.buffer_length = len;
          b.length = &got;
          // Reads column i of the current row from offset 0, so it must happen before the next
          // fetch moves on.
          if (mysql_stmt_fetch_column(s, &b, i, 0)) raiseStmt(s);
          r[i] = std::move(full);
        }
        data.push_back(std::move(r));
      }
      mysql_stmt_free_result(s);
      // For a statement that returns rows, the count is the number of rows read. It is taken
      // before data is moved away below.
      if (result != nullptr) result->RowsAffected = static_cast<int64_t>(data.size());
      if (rows != nullptr) *rows = std::make_unique<Rows>(std::move(columns), std::move(data));
    }
    // Further result sets (procedures) are read and dropped so the connection stays in step.
    while (mysql_stmt_more_results(s)) {
      int more = 0;
      status = mysql_stmt_next_result_start(&more, s);
      await(ctx, status, [&](int ready) { return mysql_stmt_next_result_cont(&more, s, ready); });
      // The codes are those of mysql_next_result in text: above 0 an error, below 0 the end.
      if (more > 0) raiseStmt(s);
      mysql_stmt_free_result(s);
      if (more < 0) break;
    }
    return;
  }
}

}  // namespace rowmill::detail
