/*
 * Turns a command line into Settings by matching it with docopt against one fixed usage text,
 * which is also what help prints and the source of the option defaults. ParseOptions does the
 * matching and returns an outcome holding the texts to print and the exit status, without
 * printing. CmdInit applies that outcome to the running process: it prints, then either ends the
 * process or replaces the shared settings. It reads the argument list stored by SetProcessArgs,
 * which therefore has to be called first.
 */
#include "vesk/cli/options.h"

#include <docopt/docopt.h>

#include <filesystem>
#include <iostream>

#include "vesk/base/format.h"
#include "vesk/base/process.h"

namespace vesk {

// Two blanks separate an option from its description; the --dedup line has a tab right after
// the option name; the empty lines belong to the text.
const char* const kUsageText = R"(Vesk

Usage:
    vesk --config CONFIG_FILE [--config CONFIG_FILE]...
         [--log-file LOG_FILE] [--log-level LOG_LEVEL]
         [--stats-folder FOLDER]
         [--exporter-port EXP_PORT]
         [--dedup|--purgededup|--statdedup]
         [-o | --once]
    vesk -u | --update
    vesk -h | --help
    vesk --version
    vesk service install | uninstall | start | stop | restart
    vesk config
    vesk config check [CONFIG_FILE...]

Options:
    --config CONFIG_FILE      A configuration file.
                              To run multiple config files, please try "--config <config1> --config <config2>".
    --log-file LOG_FILE       Log file  [default: vesk.log].
    --log-level LOG_LEVEL     Log level (DEBUG|INFO) [default: INFO].
    --stats-folder FOLDER     Store statistic output in the folder [default: ].
    --exporter-port EXP_PORT  Enable Prometheus exporter for statistic and use this port number [default: 9988].
    -o --once                 Only run one pass of daemon
    -u --update               Update to the latest version.
    -h --help                 Show this message.
    --version                 Show Version.

    service install|uninstall Install/uninstall Vesk service(sysv/systemd/launchctl) script
    service start|stop        Start/stop Vesk service
    service restart           Restart Vesk service
    config                    Generante a configuration file
    config check              Check configuration files and their login; change nothing


    ** HERE ARE EXPERIMENTAL FEATURES, PLEASE CONTACT ORVANE FIRST **

    --dedup	                  Enable dedup feature for large object.
    --purgededup              Enable purge dedup feature for large object.
    --statdedup               Enable get dedup segment reference counting.)";

namespace {

// Written once by the entry before any routine starts; read-only afterwards.
std::vector<std::string> g_args;

// Gives an empty string for a missing key, an option without a value or a value of another kind.
// The kind is tested first because asString throws on a mismatch.
std::string StringOf(const std::map<std::string, docopt::value>& m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end() || !it->second || !it->second.isString()) return "";
  return it->second.asString();
}

// False unless the key holds a boolean that is true; a string or a count under the same key also
// reads as false.
bool BoolOf(const std::map<std::string, docopt::value>& m, const std::string& key) {
  auto it = m.find(key);
  return it != m.end() && it->second && it->second.isBool() && it->second.asBool();
}

// Accepts a single string as a list of one, so the caller need not know whether docopt treated the
// option as repeatable. "--config a --config b" gives {a, b}.
std::vector<std::string> ListOf(const std::map<std::string, docopt::value>& m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end() || !it->second) return {};
  if (it->second.isStringList()) return it->second.asStringList();
  if (it->second.isString()) return {it->second.asString()};
  return {};
}

}  // namespace

// Cuts from "Usage:" up to, but not including, the first blank line after it, so the option
// descriptions stay out of a usage error. Keep the forms in kUsageText free of blank lines, or the
// section is cut short.
std::string UsageSection() {
  std::string text = kUsageText;
  size_t start = text.find("Usage:");
  size_t end = text.find("\n\n", start);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

OptionsOutcome ParseOptions(const std::vector<std::string>& args, const std::string& version) {
  OptionsOutcome o;
  std::map<std::string, docopt::value> parsed;
  // docopt reports help, version and a mismatch by throwing. The two specific exceptions also
  // derive from std::exception, so their handlers must come before the general one. Each handler
  // returns early and leaves the settings at their defaults.
  try {
    parsed = docopt::docopt_parse(kUsageText, args, /*help=*/true, /*version=*/true);
  } catch (const docopt::DocoptExitHelp&) {
    o.kind = OptionsOutcome::Kind::Help;
    o.out = std::string(kUsageText) + "\n";
    return o;
  } catch (const docopt::DocoptExitVersion&) {
    o.kind = OptionsOutcome::Kind::Version;
    o.out = version + "\n";
    return o;
  } catch (const std::exception&) {
    // A command line that matches none of the forms (the text itself is fixed and parses).
    o.kind = OptionsOutcome::Kind::UsageError;
    o.err = UsageSection() + "\n";
    o.exit_status = 1;
    return o;
  }

  Settings& s = o.settings;
  // docopt files an option under its long name, so "--update" covers -u and "--once" covers -o. An
  // omitted option with a default in the usage text arrives with it: without --log-file, LogFile
  // becomes "vesk.log".
  s.ConfigFiles = ListOf(parsed, "--config");
  s.LogFile = StringOf(parsed, "--log-file");
  s.LogLevel = StringOf(parsed, "--log-level");
  s.UpdateRequested = BoolOf(parsed, "--update");
  s.StatsFolder = StringOf(parsed, "--stats-folder");
  s.ExporterPort = StringOf(parsed, "--exporter-port");
  s.DedupEnabled = BoolOf(parsed, "--dedup");
  s.PurgeDedupRequested = BoolOf(parsed, "--purgededup");
  s.StatDedupRequested = BoolOf(parsed, "--statdedup");
  s.RunOnce = BoolOf(parsed, "--once");
  s.Version = version;

  // An unusable folder does not stop the run: the notice goes to the outcome's text, the setting
  // is cleared and the kind stays Run. The error_code overload keeps a failed query from throwing.
  if (!s.StatsFolder.empty()) {
    std::error_code ec;
    if (!std::filesystem::is_directory(s.StatsFolder, ec) || ec) {
      o.out += Format("Unable to access statistic folder %s\n", s.StatsFolder);
      s.StatsFolder.clear();
    }
  }
  return o;
}

void SetProcessArgs(int argc, char** argv) { g_args.assign(argv, argv + argc); }

const std::vector<std::string>& ProcessArgs() { return g_args; }

// The text is flushed before the kind is looked at, so help and errors are out before the process
// ends. Returning from here means the kind was Run and settings() is filled.
void CmdInit(const std::string& version) {
  std::vector<std::string> args;
  {
    const auto& all = ProcessArgs();
    // Drops the program name. The guard matters because begin() + 1 is invalid on an empty list.
    if (!all.empty()) args.assign(all.begin() + 1, all.end());
  }
  OptionsOutcome o = ParseOptions(args, version);
  std::cout << o.out << std::flush;
  std::cerr << o.err << std::flush;
  if (o.kind != OptionsOutcome::Kind::Run) EndProcess(o.exit_status);
  settings() = std::move(o.settings);
}

}  // namespace vesk
