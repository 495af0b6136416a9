// Process entry of vantreld: command line, version query, configuration, then serving.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "conf.h"
#include "version.h"
#include "vow/vow.h"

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

void writeOut(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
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
    writeOut(vow::Sprintf("vantreld %s\n", vantreld::verinfo()));
    return 0;
  }

  // 3. A configuration file is required.
  if (cl.conf.empty()) {
    vow::LogText("ERROR: config file not specified (-conf)");
    return 1;
  }

  // A failure raised from here on ends start-up: Catch writes its message and stack.
  vow::Err err = vow::Catch([&] {
    // 4. Configuration: database and tables, log directory, trusted networks, user
    // management address.
    vantreld::loadConfig(cl.conf);

    // ---- Steps 5 to 10 go here: cross-origin policy and the API listing's network
    // range from logging.debug, the "/api" listing, the GUI route, the HTTP server,
    // the start line on standard output, and serving (which only returns with an
    // error, raised here so that the process ends with status 2).
  });
  if (err) return 2;

  vow::LogText("vantreld: configuration loaded; HTTP serving is not built in yet, exiting");
  return 0;
}
