#include "service/startup/startup.h"

#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <atomic>
#include <thread>

#include "platform/router.h"
#include "platform/server.h"
#include "service/gui/gui.h"
#include "service/gui/version.h"
#include "service/ops/health.h"
#include "service/ops/metrics.h"
#include "service/retention/pruner.h"
#include "service/startup/conf.h"
#include "vow/vow.h"
#include "ziv/api/manifest.h"
#include "ziv/cors/cors.h"
#include "ziv/ipnet.h"
#include "ziv/register.h"

namespace {

enum class optionKind { kText, kSwitch };

struct option {
  std::string_view name;
  optionKind kind;
  std::string_view help;
};

constexpr option kOptions[] = {
    {"conf", optionKind::kText, "path to the configuration file"},
    {"version", optionKind::kSwitch, "show version info"},
};

struct commandLine {
  std::string conf;
  bool version = false;
};

enum class parseOutcome { kRun, kHelp, kError };

std::string usage() {
  std::string out = "usage: vantreld [-conf path] [-version]\n";
  for (const auto& o : kOptions) {
    out += vow::Sprintf("  -%s%s\n        %s\n", o.name, o.kind == optionKind::kText ? " path" : "", o.help);
  }
  return out;
}

std::optional<bool> parseSwitch(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}

// Single-dash long options ("-conf x", "-conf=x", "--conf x"); a switch takes a value
// only after "=". Parsing stops at "--", "-" or the first word that is no option; the
// remaining words are not used. *complaint is set on kError.
parseOutcome parseArgs(const std::vector<std::string_view>& args, commandLine* out, std::string* complaint) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends the options
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      *complaint = vow::Sprintf("bad option syntax: %s", arg);
      return parseOutcome::kError;
    }
    std::optional<std::string_view> value;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") return parseOutcome::kHelp;

    const option* opt = nullptr;
    for (const auto& o : kOptions) {
      if (o.name == name) opt = &o;
    }
    if (!opt) {
      *complaint = vow::Sprintf("option provided but not defined: -%s", name);
      return parseOutcome::kError;
    }
    if (opt->kind == optionKind::kSwitch) {
      std::optional<bool> on = value ? parseSwitch(*value) : std::optional<bool>(true);
      if (!on) {
        *complaint = vow::Sprintf("invalid value %q for option -%s: want true or false", *value, name);
        return parseOutcome::kError;
      }
      out->version = *on;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        *complaint = vow::Sprintf("option needs a value: -%s", name);
        return parseOutcome::kError;
      }
      value = args[++i];
    }
    out->conf = std::string(*value);
  }
  return parseOutcome::kRun;
}

// Parent domains admitted by the same-origin policy when the configuration names none:
// the names reserved for private networks.
const std::vector<std::string> kTrustedParentDomains = {"localhost", "internal", "home.arpa"};

// Every connection holds a descriptor: take as many as the system lets this process
// have (the soft limit is often 1,024, the hard one far higher).
void raiseOpenFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
  rl.rlim_cur = rl.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) vow::Log("startup: cannot raise the open file limit: %s", std::strerror(errno));
}

// Turns SIGTERM and SIGINT into a graceful stop of the server (Server::Shutdown with
// grace); a second signal stops it at once. Watches on a thread of its own until
// destroyed.
class stopOnSignal {
 public:
  stopOnSignal(platform::Server& server, std::chrono::milliseconds grace)
      : server_(server), grace_(grace), signals_(io_, SIGTERM, SIGINT) {
    wait();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~stopOnSignal() {
    io_.stop();
    thread_.join();
  }
  stopOnSignal(const stopOnSignal&) = delete;
  stopOnSignal& operator=(const stopOnSignal&) = delete;

  // True once a signal asked for the stop.
  bool Received() const { return received_.load(); }

 private:
  static const char* name(int sig) { return sig == SIGTERM ? "SIGTERM" : sig == SIGINT ? "SIGINT" : "signal"; }

  void wait() {
    signals_.async_wait([this](const boost::system::error_code& ec, int sig) {
      if (ec) return;
      if (!received_.exchange(true)) {
        vow::Log("vantreld: %s received: no new requests; finishing those in flight (at most %vs)", name(sig),
                 std::chrono::duration<double>(grace_).count());
        server_.Shutdown(grace_);
        wait();
        return;
      }
      vow::Log("vantreld: %s received again: stopping now", name(sig));
      server_.Stop();
    });
  }

  platform::Server& server_;
  const std::chrono::milliseconds grace_;
  boost::asio::io_context io_{1};
  boost::asio::signal_set signals_;
  std::atomic<bool> received_{false};
  std::thread thread_;
};

void writeOut(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

namespace vantreld {

int Main(int argc, char** argv) {
  // A write to a closed pipe (standard error read by a process that went away) fails
  // with EPIPE instead of ending the service.
  ::signal(SIGPIPE, SIG_IGN);
  // Program initialisation: every endpoint is defined and registered, in a fixed order.
  if (vow::Catch([] { ziv::RegisterAll(); })) return 2;

  // 1. Command line.
  commandLine cl;
  std::string complaint;
  std::vector<std::string_view> args(argv + 1, argv + argc);
  switch (parseArgs(args, &cl, &complaint)) {
    case parseOutcome::kHelp:
      vow::LogText(usage());
      return 0;
    case parseOutcome::kError:
      vow::LogText(complaint + "\n" + usage());
      return 2;
    case parseOutcome::kRun:
      break;
  }

  // 2. Version query: nothing else is read.
  if (cl.version) {
    writeOut(vow::Sprintf("vantreld %s\n", verinfo()));
    return 0;
  }

  // 3. A configuration file is required.
  if (cl.conf.empty()) {
    vow::LogText("ERROR: config file not specified (-conf)");
    return 1;
  }

  bool stoppedBySignal = false;
  // A failure raised from here on ends start-up: Catch writes its message and stack.
  vow::Err err = vow::Catch([&] {
    // 4. Configuration: database and tables, log directory, trusted networks, user
    // management address.
    loadConfig(cl.conf);

    const config& cfg = vantreld::Config();

    // Removal of old records, in a thread of its own from here on; stopped and joined
    // when this block is left.
    std::optional<Pruner> pruner;
    if (cfg.Retention) {
      Pruner::Settings settings;
      settings.MaxAge = *cfg.Retention->MaxAge;
      settings.Every = *cfg.Retention->Every;
      pruner.emplace(vantreld::DB(), settings);
    }

    // 5. Cross-origin policy and the reach of the API listing.
    ziv::NetRangePtr listingRange;
    if (cfg.Logging && cfg.Logging->Debug) {
      ziv::SetGlobalPolicy(ziv::AllowAll());
      listingRange = ziv::NewNetRange({"0.0.0.0/0"});
    } else {
      ziv::SetGlobalPolicy(ziv::SameOrigin(cfg.Origins.value_or(kTrustedParentDomains)));
    }

    // 6. The API listing.
    ziv::Register(ziv::ListAPIs("/api", listingRange));

    // 7. The GUI, when its directory exists.
    std::error_code ec;
    if (std::filesystem::is_directory(cfg.GUIPath, ec)) loadGUI(cfg.GUIPath);

    // 8. Probes and metrics.
    RegisterHealth(platform::DefaultRouter());
    RegisterMetrics(platform::DefaultRouter());

    // 9. The HTTP server on every interface.
    raiseOpenFileLimit();
    platform::ServerSettings settings;
    settings.port = cfg.Port < 0 ? -1 : static_cast<int>(cfg.Port);  // the listener refuses it
    settings.workers = static_cast<unsigned>(*cfg.Serving.Workers);
    settings.maxWaiting = static_cast<size_t>(*cfg.Serving.MaxWaiting);
    settings.maxWait = std::chrono::ceil<std::chrono::milliseconds>(*cfg.Serving.MaxWait);
    settings.observe = ObserveRequest;
    platform::Server server(settings, platform::DefaultRouter().AsHandler(),
                            platform::DefaultRouter().AsDispatchFilter());
    // Leaving this block joins the workers: requests still in a handler when the grace
    // ends run to their own deadline, so a batch commits or rolls back whole.
    stopOnSignal stopper(server, std::chrono::ceil<std::chrono::milliseconds>(*cfg.Serving.ShutdownGrace));

    // 10. The start line, once the port listens: whoever waits for the line (a script,
    // a test, an operator) may connect at once. A port that cannot be bound fails here,
    // before the line, as Serve would have failed after it.
    server.Listen();
    std::string program = std::filesystem::path(argc > 0 ? argv[0] : "vantreld").filename().string();
    writeOut(vow::Sprintf("%s: listening on port %v\n", program, cfg.Port));

    // 11. Serving returns with the listener's failure, or after a stop asked for by a
    // signal.
    vow::Err serveErr = server.Serve();
    if (stopper.Received()) {
      stoppedBySignal = true;
      return;
    }
    vow::Assert(serveErr);
    vow::Assert(false, "http: server stopped");
  });
  if (err) return 2;
  if (stoppedBySignal) vow::Log("vantreld: stopped");
  return 0;
}

}  // namespace vantreld
