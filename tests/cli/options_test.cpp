/*
 * Checks how ParseOptions turns an argument list into an outcome: settings to run with, help, the
 * version or a usage error. The agent's forms and the operator's `verify` and `restore` commands
 * are parsed against separate usage texts, and settings.Command tells them apart afterwards. Since
 * the outcome carries the text for both output streams and the exit status, everything is checked
 * in the test process, without starting the program.
 */
#include "vesk/cli/options.h"

#include <gtest/gtest.h>

#include "tests/support/support.h"

namespace vesk {
namespace {

using Kind = OptionsOutcome::Kind;

TEST(Options, UsageTextLayout) {
  const std::string text = kUsageText;
  EXPECT_TRUE(text.starts_with("Vesk\n\nUsage:\n    vesk --config CONFIG_FILE [--config CONFIG_FILE]...\n"));
  EXPECT_NE(text.find("\n    --dedup\t                  Enable dedup feature for large object.\n"), std::string::npos);
  // Equal positions would also result from no tab at all, but the check above already requires the
  // one in the --dedup line.
  EXPECT_EQ(text.find('\t'), text.rfind('\t')) << "exactly one tab";
  EXPECT_NE(text.find("Generante a configuration file\n    config check              Check configuration files and "
                      "their login; change nothing\n\n\n    ** HERE ARE EXPERIMENTAL FEATURES, PLEASE CONTACT "
                      "ORVANE FIRST **\n\n    --dedup"),
            std::string::npos);
  EXPECT_NE(text.find("    --version                 Show Version.\n\n    service install|uninstall Install"),
            std::string::npos);
  EXPECT_NE(text.find("    --log-file LOG_FILE       Log file  [default: vesk.log].\n"), std::string::npos);
  // The text has no line break at its end; ParseOptions adds it when help is printed, as the parse
  // table expects.
  EXPECT_TRUE(text.ends_with("    --statdedup               Enable get dedup segment reference counting."));
}

// The section stops at its last usage line, without a line break and before the options. A usage
// error prints just this part, followed by one line break.
TEST(Options, UsageSectionIsTheUsageLines) {
  const std::string usage = UsageSection();
  EXPECT_TRUE(usage.starts_with("Usage:\n    vesk --config CONFIG_FILE"));
  EXPECT_TRUE(usage.ends_with(
      "\n    vesk service install | uninstall | start | stop | restart\n    vesk config\n    vesk config check "
      "[CONFIG_FILE...]"));
  EXPECT_EQ(usage.find("Options:"), std::string::npos);
}

TEST(Options, ParseTable) {
  struct Case {
    std::vector<std::string> args;
    Kind kind;
    // The default lets a row leave the files out. For a Run row that is still a check: `-u` or
    // `service install` must give an empty list.
    std::vector<std::string> configs = {};
  };
  // The arguments must fit one usage form as a whole. So --log-file without --config is an error
  // although the option is known, -u cannot be joined with --config, and two of the dedup options
  // exclude each other. Words are case-sensitive: "Config" is not `config`.
  const std::vector<Case> cases = {
      {{"--config", "a.conf", "--config", "b.conf"}, Kind::Run, {"a.conf", "b.conf"}},
      {{"--config", "b.conf", "--config", "a.conf", "--config", "c.conf"}, Kind::Run, {"b.conf", "a.conf", "c.conf"}},
      {{"--config=a.conf"}, Kind::Run, {"a.conf"}},
      {{"--config", "a.conf", "-o"}, Kind::Run, {"a.conf"}},
      {{"-u"}, Kind::Run},
      {{"--update"}, Kind::Run},
      {{"service", "install"}, Kind::Run},
      // The bar separates whole alternatives of the line: "service install", or a bare word.
      {{"stop"}, Kind::Run},
      {{"service", "stop"}, Kind::UsageError},
      {{"config"}, Kind::Run},
      {{"-h"}, Kind::Help},
      {{"--help"}, Kind::Help},
      {{"--version"}, Kind::Version},
      {{}, Kind::UsageError},
      {{"--config", "a.conf", "--dedup", "--purgededup"}, Kind::UsageError},
      {{"--config", "a.conf", "--purgededup", "--statdedup"}, Kind::UsageError},
      {{"-u", "--config", "a.conf"}, Kind::UsageError},
      {{"--config"}, Kind::UsageError},
      {{"--config", "a.conf", "--bogus"}, Kind::UsageError},
      {{"--log-file", "x.log"}, Kind::UsageError},
      {{"service"}, Kind::UsageError},
      {{"service", "restart"}, Kind::UsageError},
      {{"Config"}, Kind::UsageError},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    OptionsOutcome o = ParseOptions(c.args, "1.2.3");
    // Stops at the first wrong kind, because the checks below apply to the expected kind and would
    // only add noise.
    ASSERT_EQ(o.kind, c.kind) << shown;
    switch (c.kind) {
      case Kind::Run:
        // Files keep the order in which they were given: b.conf, a.conf, c.conf must not come back
        // sorted.
        EXPECT_EQ(o.settings.ConfigFiles, c.configs) << shown;
        EXPECT_EQ(o.out, "") << shown;
        EXPECT_EQ(o.err, "") << shown;
        break;
      case Kind::Help:
        EXPECT_EQ(o.out, std::string(kUsageText) + "\n");
        EXPECT_EQ(o.exit_status, 0);
        break;
      case Kind::Version:
        EXPECT_EQ(o.out, "1.2.3\n");
        EXPECT_EQ(o.exit_status, 0);
        break;
      case Kind::UsageError:
        // Usage errors go to standard error with status 1, while help and the version go to
        // standard output with status 0, so a script can tell them apart.
        EXPECT_EQ(o.err, UsageSection() + "\n") << shown;
        EXPECT_EQ(o.out, "") << shown;
        EXPECT_EQ(o.exit_status, 1) << shown;
        break;
    }
  }
}

// The operator's commands parse against their own text; the agent's forms are untouched (the
// table above still holds).
TEST(Options, VerifyAndRestoreCommands) {
  // --config may be repeated for verify, while restore takes exactly one, as the rejected forms
  // below show.
  OptionsOutcome v =
      ParseOptions({"verify", "--config", "a.conf", "--config", "b.conf", "--read-data", "--csv", "p.csv"}, "1.2.3");
  ASSERT_EQ(v.kind, Kind::Run);
  EXPECT_EQ(v.settings.Command, "verify");
  EXPECT_EQ(v.settings.ConfigFiles, (std::vector<std::string>{"a.conf", "b.conf"}));
  EXPECT_TRUE(v.settings.ReadData);
  EXPECT_EQ(v.settings.CsvFile, "p.csv");
  // The default log file also applies to the operator's commands when --log-file is not given.
  EXPECT_EQ(v.settings.LogFile, "vesk.log");

  OptionsOutcome r = ParseOptions({"restore", "--config", "a.conf", "--folder", "/data", "--to", "/back", "--prefix",
                                   "logs/", "--overwrite", "--log-file", "r.log"},
                                  "1.2.3");
  ASSERT_EQ(r.kind, Kind::Run);
  EXPECT_EQ(r.settings.Command, "restore");
  EXPECT_EQ(r.settings.RestoreFolder, "/data");
  EXPECT_EQ(r.settings.RestoreTo, "/back");
  EXPECT_EQ(r.settings.RestorePrefix, "logs/");
  EXPECT_TRUE(r.settings.Overwrite);
  EXPECT_EQ(r.settings.LogFile, "r.log");

  // An empty Command is what marks the agent's own form, so it must stay empty when neither verify
  // nor restore was typed.
  OptionsOutcome agent = ParseOptions({"--config", "a.conf"}, "1.2.3");
  EXPECT_EQ(agent.settings.Command, "");

  // Options do not cross between forms: verify refuses --overwrite, which belongs to restore, and
  // --dedup, which belongs to the agent.
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {"verify"},
           {"restore", "--config", "a.conf"},                                          // no --folder
           {"restore", "--config", "a.conf", "--config", "b.conf", "--folder", "/d"},  // one file only
           {"verify", "--config", "a.conf", "--overwrite"},
           {"verify", "--config", "a.conf", "--dedup"}}) {
    OptionsOutcome o = ParseOptions(bad, "1.2.3");
    EXPECT_EQ(o.kind, Kind::UsageError) << bad.size();
    EXPECT_EQ(o.exit_status, 1);
    // The error shows the commands' own usage text, which opens with `vesk verify`, not the
    // agent's, which opens with `vesk --config`.
    EXPECT_EQ(o.err.rfind("Usage:\n    vesk verify", 0), 0u) << o.err;
  }
  // Help is answered before the required options are missed: neither --config nor --folder is
  // given here.
  OptionsOutcome help = ParseOptions({"restore", "--help"}, "1.2.3");
  EXPECT_EQ(help.kind, Kind::Help);
  EXPECT_EQ(help.out, std::string(kCommandsUsageText) + "\n");
}

TEST(Options, DefaultsAndFlags) {
  OptionsOutcome d = ParseOptions({"--config", "a.conf"}, "1.2.3");
  ASSERT_EQ(d.kind, Kind::Run);
  EXPECT_EQ(d.settings.LogFile, "vesk.log");
  EXPECT_EQ(d.settings.LogLevel, "INFO");
  // The port stays a string and is not checked while parsing, so "nope" further down is passed on
  // as typed.
  EXPECT_EQ(d.settings.ExporterPort, "9988");
  EXPECT_EQ(d.settings.StatsFolder, "");
  EXPECT_EQ(d.settings.Version, "1.2.3");
  // The flags are joined into one expression, so a single one that is on by default fails the
  // check.
  EXPECT_FALSE(d.settings.DedupEnabled || d.settings.PurgeDedupRequested || d.settings.StatDedupRequested ||
               d.settings.RunOnce || d.settings.UpdateRequested);

  OptionsOutcome all = ParseOptions({"--config", "a.conf", "--log-file", "/tmp/x.log", "--log-level", "debug",
                                     "--exporter-port", "nope", "--statdedup", "--once"},
                                    "1.2.3");
  ASSERT_EQ(all.kind, Kind::Run);
  EXPECT_EQ(all.settings.LogFile, "/tmp/x.log");
  EXPECT_EQ(all.settings.LogLevel, "debug");
  EXPECT_EQ(all.settings.ExporterPort, "nope");
  EXPECT_TRUE(all.settings.StatDedupRequested);
  EXPECT_TRUE(all.settings.RunOnce);
  // --statdedup must set its own flag only; the other two dedup settings stay off.
  EXPECT_FALSE(all.settings.DedupEnabled || all.settings.PurgeDedupRequested);

  EXPECT_TRUE(ParseOptions({"--config", "a", "--dedup"}, "v").settings.DedupEnabled);
  EXPECT_TRUE(ParseOptions({"--config", "a", "--purgededup"}, "v").settings.PurgeDedupRequested);
  EXPECT_TRUE(ParseOptions({"-u"}, "v").settings.UpdateRequested);
  EXPECT_TRUE(ParseOptions({"--config", "a", "-o"}, "v").settings.RunOnce);
}

TEST(Options, StatsFolderMustBeAFolder) {
  test::TempDir dir;
  const std::string file = dir / "plain.txt";
  test::WriteFile(file, "x");
  struct Case {
    std::string folder;
    bool stands;
  };
  // Three kinds of path: a folder, an existing plain file and a missing entry. Only the folder may
  // stand; mere existence is not enough.
  for (const Case& c : {Case{dir.path(), true}, Case{file, false}, Case{dir / "missing", false}}) {
    OptionsOutcome o = ParseOptions({"--config", "a.conf", "--stats-folder", c.folder}, "v");
    ASSERT_EQ(o.kind, Kind::Run);
    if (c.stands) {
      EXPECT_EQ(o.settings.StatsFolder, c.folder);
      EXPECT_EQ(o.out, "");
    } else {
      // A folder that cannot be used does not stop the run: the kind is still Run, the setting is
      // emptied and `out` carries the message. A caller therefore has to print `out` for a Run
      // outcome too.
      EXPECT_EQ(o.settings.StatsFolder, "");
      EXPECT_EQ(o.out, "Unable to access statistic folder " + c.folder + "\n");
    }
  }
}

}  // namespace
}  // namespace vesk
