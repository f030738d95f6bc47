/*
 * Checks the configuration template built into the program and the lookup that serves it. Asset
 * and AssetFrom find an accessor by name and return its text or an error, while bindataRead
 * unpacks the gzip data behind the template. The tests compare the unpacked text with the template
 * in the source tree, damage the stored bytes to provoke read errors, and then pin the template's
 * wording. A change to the template therefore has to be matched by the size constant and the
 * expected lines here.
 */
#include "vesk/cli/asset.h"

#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/support.h"

namespace vesk {
namespace {

// The template's size in bytes.
constexpr size_t kTemplateSize = 2620;

// getline drops each newline and adds no empty entry after the last one. A text ending in two
// newlines thus yields a single empty string at its end, which is why the expected tail closes
// with one.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(Asset, TemplateByEitherSlash) {
  // Read from the source tree while the test runs, so the tree must still be at the path compiled
  // in as VESK_SOURCE_DIR.
  const std::string source = test::ReadFile(std::string(VESK_SOURCE_DIR) + "/tmpl/vesk.conf");
  ASSERT_EQ(source.size(), kTemplateSize);
  for (const std::string name : {"tmpl/vesk.conf", "tmpl\\vesk.conf"}) {
    auto a = Asset(name);
    ASSERT_TRUE(a.ok()) << name << ": " << a.error().message();
    EXPECT_EQ(a.value().size(), kTemplateSize) << name;
    EXPECT_EQ(a.value(), source) << name;
  }
}

TEST(Asset, UnknownNameIsNamedInTheError) {
  for (const std::string name : {"tmpl/other.conf", "vesk.conf", "", "tmpl\\missing"}) {
    auto a = Asset(name);
    EXPECT_FALSE(a.ok());
    // The message repeats the name as the caller wrote it, so a backslash stays a backslash even
    // though the lookup accepts either slash.
    EXPECT_EQ(a.error().message(), "Asset " + name + " not found");
  }
}

TEST(Asset, AccessorFailureIsWrapped) {
  // AssetFrom takes the table as an argument, which lets a failing accessor stand in for a damaged
  // asset. The key has a forward slash and the request a backslash: the outer message keeps the
  // request's form, and the accessor's own text follows unchanged.
  AssetTable table = {{"dir/broken", [] { return Error("Read \"dir/broken\": unexpected EOF"); }}};
  auto a = AssetFrom(table, "dir\\broken");
  EXPECT_FALSE(a.ok());
  EXPECT_EQ(a.error().message(), "Asset dir\\broken can't read by error: Read \"dir/broken\": unexpected EOF");
}

TEST(Asset, BindataReadFailures) {
  const std::string stored = tmplVeskConfBytes();
  // A gzip header and trailer alone take 18 bytes, so this guards the slicing and the index from
  // the end used below.
  ASSERT_GT(stored.size(), 20u);
  // The two bytes every gzip stream starts with, proof that the data is stored compressed.
  EXPECT_EQ(stored.substr(0, 2), "\x1f\x8b");

  // Half the stream keeps a valid header but stops inside the compressed data, so the reader runs
  // out of input instead of rejecting the format.
  auto truncated = bindataRead(stored.substr(0, stored.size() / 2), "tmpl/vesk.conf");
  EXPECT_FALSE(truncated.ok());
  EXPECT_EQ(truncated.error().message(), "Read \"tmpl/vesk.conf\": unexpected EOF");

  auto garbage = bindataRead("this is not gzip at all", "x \"y\"");
  EXPECT_FALSE(garbage.ok());
  // The name is quoted with its inner quotes escaped. Only this prefix is compared, which leaves
  // the wording of the reason open.
  EXPECT_TRUE(garbage.error().message().starts_with("Read \"x \\\"y\\\"\": ")) << garbage.error().message();

  std::string flipped = stored;
  // The trailer is eight bytes, four of CRC and then four of length, so the sixth byte from the
  // end lies in the CRC. XOR with a nonzero value always changes it, and the data unpacks normally
  // until the checksum is compared.
  flipped[flipped.size() - 6] ^= 0x55;  // the CRC-32 of the trailer
  EXPECT_FALSE(bindataRead(flipped, "n").ok());
}

TEST(Asset, TemplateFileInformation) {
  auto a = tmplVeskConf();
  ASSERT_TRUE(a.ok()) << a.error().message();
  // Name keeps the folder part, unlike a file system's base name.
  EXPECT_EQ(a.value().info.Name(), "tmpl/vesk.conf");
  EXPECT_EQ(a.value().info.Size(), static_cast<int64_t>(kTemplateSize));
  EXPECT_EQ(a.value().info.Mode(), 0644u);
  EXPECT_FALSE(a.value().info.IsDir());
  EXPECT_EQ(a.value().info.Sys(), nullptr);
  EXPECT_GT(a.value().info.ModTime().time_since_epoch().count(), 0);
  EXPECT_EQ(a.value().bytes.size(), kTemplateSize);
}

TEST(Asset, TemplateLines) {
  auto a = Asset("tmpl/vesk.conf");
  ASSERT_TRUE(a.ok());
  const std::string& text = a.value();
  EXPECT_EQ(text.find('\t'), std::string::npos);
  EXPECT_TRUE(text.ends_with("# metadata = key1:val1, key2:val2\n\n"));
  EXPECT_EQ(text.find("\r"), std::string::npos);
  auto lines = Lines(text);
  const std::vector<std::string> head = {
      "[global]",
      "user = <USERNAME>",
      "auth = https://<SWIFT_CLUSTER_FQDN>/auth/v1.0",
      "key =",
      "",
      "# Keystone v3 only: the user's domain (default: Default) and the project with",
      "# its domain (default: the user's domain); without a project the token is for",
      "# the user's default project. The *_id forms of the three keys work too.",
      "# user_domain_name = Default",
      "# project_name = <PROJECT>",
      "# project_domain_name = Default",
      "",
      "concurrency = 2",
      "",
      "# default segment_size is 100MB",
      "# Allow suffix size string (B, KB, MB, GB)",
      "segment_size = 100MB",
      "segment_container_prefix = .segment_",
      "",
      "recursive = False",
      "preserve_path = True",
      "",
      "# How often the checker compares each folder with its container (default: 5m)",
      "# y: year, w: week, d: day, h: hour, m: minute, s: second",
      "checker_interval = 5m",
      "",
      "# The checker keeps the MD5 of every file it read with the file's inode, size",
      "# and times, and reads again only files that changed. By default the cache is",
      "# a file named after this configuration file in the state folder",
      "# (/var/lib/vesk/ on Linux and FreeBSD, <executable folder>/state on Windows,",
      "# ~/vesk/state on macOS); set another file or folder, or `off` for none.",
      "# hash_cache = /var/lib/vesk/vesk.conf.hashcache.db",
      "# hash_cache = off",
      "",
      "# The dedup purge (--purgededup) removes no object of a segment container",
      "# younger than this: an upload stores its segments before its manifest.",
      "# 0s removes orphans of any age.",
      "# purge_min_age = 24h",
      "",
      "[<FOLDER_PATH>]",
      "# Without a storage policy the containers get the cluster's default policy.",
      "# A policy the cluster does not have makes vesk skip the folder: list the",
      "# cluster's policies with `vesk config check <this file>`.",
      "# storage_policy = Standard-Replica",
      "container = vesk_container",
      "",
  };
  // Makes sure that index m + 8, the last one read in the mode block, exists.
  ASSERT_GT(lines.size(), head.size() + 8);
  for (size_t i = 0; i < head.size(); ++i) EXPECT_EQ(lines[i], head[i]) << "line " << i + 1;
  // The mode block: seven comment lines ending with a bare "#", explanations indented by seven
  // blanks after the "#", then the mode itself.
  size_t m = head.size();
  for (size_t i = m; i < m + 7; ++i) EXPECT_TRUE(lines[i].starts_with("#")) << lines[i];
  int indented = 0;
  // Leaves out the seventh line, the bare "#". Index 8 is the first character after the "#" and
  // its seven blanks; on a line of exactly eight characters it reads the terminating null, which
  // std::string allows.
  for (size_t i = m; i < m + 6; ++i)
    if (lines[i].starts_with("#       ") && lines[i][8] != ' ') ++indented;
  EXPECT_GE(indented, 2);
  EXPECT_EQ(lines[m + 6], "#");
  EXPECT_EQ(lines[m + 7], "mode = sync");
  EXPECT_EQ(lines[m + 8], "");
  const std::vector<std::string> tail = {
      "# y: year, w: week, d: day, h: hour, m: minute, s: second (default: 1d)",
      "keep_local_files = 1d",
      "",
      "# split with comma",
      "# file_patterns = *.txt, *.log",
      "# file_patterns = *abc*",
      "",
      "# files left out, split with comma; a pattern without `/` matches the file name",
      "# at any depth, one with `/` the path below the folder, `**` crosses folders",
      "# exclude_patterns = *.part, .*.swp, tmp/**",
      "",
      "# expired remote object in `expired_after`",
      "# y: year, w: week, d: day, h: hour, m: minute, s: second",
      "# expired_after = 60d",
      "",
      "# Metadata for objects",
      "# metadata = key1:val1, key2:val2",
      "",
  };
  // Without this, the unsigned subtraction in the loop would wrap around for a short text. The
  // lines between the mode block and this tail are not compared, so text can be added there.
  ASSERT_GE(lines.size(), tail.size());
  for (size_t i = 0; i < tail.size(); ++i)
    EXPECT_EQ(lines[lines.size() - tail.size() + i], tail[i]) << "tail line " << i;
  // The active line is "mode = sync", so the other mode only has to be mentioned somewhere in the
  // text.
  EXPECT_NE(text.find("`mode = archive`"), std::string::npos);
}

}  // namespace
}  // namespace vesk
