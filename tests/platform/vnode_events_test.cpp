/*
 * Checks how two listings of one folder, together with the notes raised on vnodes, become file
 * events. The table tests feed hand-made listings to ListingChanges and note masks to FileNoteOps
 * and RootNoteOps, so they need no kernel notifier; the last test takes its listings from a real
 * temporary folder through ListDirectory. Events are compared as text and in order, so the
 * sequence in which ListingChanges reports them is fixed here too.
 */
#include "vesk/platform/vnode_events.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace vesk::platform {
namespace {

using ::testing::ElementsAreArray;
using vesk::test::TempDir;
using vesk::test::WriteFile;

// File and Dir both put the entry on device 1, so a key of {1, ino} in a case's moved set refers
// to it. The shared default mtime keeps a case from showing a write it did not ask for.
EntryState File(uint64_t ino, int64_t size, int64_t mtime = 100) {
  return EntryState{1, ino, size, mtime, false, true};
}
EntryState Dir(uint64_t ino, int64_t mtime = 100) { return EntryState{1, ino, 0, mtime, true, false}; }

std::vector<std::string> Texts(const std::vector<FsEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.String());
  return out;
}

TEST(VnodeEvents, ListingChangesGiveTheEventsOfTheOtherNotifiers) {
  struct Case {
    const char* what;
    DirListing before, after;
    // Device and inode of files that reported their own move. A name that vanishes with its key in
    // this set gives RENAME instead of REMOVE, even when no new name turns up in the folder.
    std::set<FileKey> moved;
    std::vector<std::string> events;
  };
  // An inode alone does not prove a rename: inode 7 under a new name with size 3 and time 100
  // unchanged is one, but with size 0 and time 300 it is a removal and a creation. A name whose
  // inode changes, as "a" from 7 to 9, gives CREATE without a REMOVE for the file it replaced.
  const Case cases[] = {
      {"new file", {}, {{"a", File(7, 0)}}, {}, {"CREATE \"/w/a\""}},
      {"new folder", {}, {{"d", Dir(8)}}, {}, {"CREATE \"/w/d\""}},
      {"removed", {{"a", File(7, 3)}}, {}, {}, {"REMOVE \"/w/a\""}},
      {"renamed in the folder", {{"a", File(7, 3)}}, {{"b", File(7, 3)}}, {}, {"RENAME \"/w/a\"", "CREATE \"/w/b\""}},
      {"moved to another folder (its own note said so)", {{"a", File(7, 3)}}, {}, {{1, 7}}, {"RENAME \"/w/a\""}},
      {"a removed file's inode given to a new file",
       {{"a", File(7, 3, 100)}},
       {{"b", File(7, 0, 300)}},
       {},
       {"REMOVE \"/w/a\"", "CREATE \"/w/b\""}},
      {"another file's move does not count", {{"a", File(7, 3)}}, {}, {{1, 9}}, {"REMOVE \"/w/a\""}},
      {"same inode on another device is another file",
       {{"a", File(7, 3)}},
       {{"b", EntryState{2, 7, 3, 100, false, true}}},
       {},
       {"REMOVE \"/w/a\"", "CREATE \"/w/b\""}},
      {"saved by renaming a new file over it",
       {{"a", File(7, 3)}, {"a.tmp", File(9, 5)}},
       {{"a", File(9, 5)}},
       {},
       {"RENAME \"/w/a.tmp\"", "CREATE \"/w/a\""}},
      {"grew", {{"a", File(7, 3)}}, {{"a", File(7, 4)}}, {}, {"WRITE \"/w/a\""}},
      {"rewritten at the same size", {{"a", File(7, 3, 100)}}, {{"a", File(7, 3, 200)}}, {}, {"WRITE \"/w/a\""}},
      {"a folder's time is no write", {{"d", Dir(8, 100)}}, {{"d", Dir(8, 200)}}, {}, {}},
      {"unchanged", {{"a", File(7, 3)}, {"d", Dir(8)}}, {{"a", File(7, 3)}, {"d", Dir(8)}}, {}, {}},
      {"gone first, then new, then written",
       {{"a", File(1, 1)}, {"b", File(2, 1)}, {"z", File(3, 1)}},
       {{"b", File(2, 9)}, {"c", File(4, 1)}, {"z", File(3, 1)}},
       {},
       {"REMOVE \"/w/a\"", "CREATE \"/w/c\"", "WRITE \"/w/b\""}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(Texts(ListingChanges("/w", c.before, c.after, c.moved)), ElementsAreArray(c.events)) << c.what;
  }
}

TEST(VnodeEvents, NotesOfFilesAndOfTheRoot) {
  struct Case {
    uint32_t notes;
    uint32_t file_ops, root_ops;
  };
  // A file's own delete or rename note gives no operation, since the listings account for vanished
  // names. For the root, delete wins when both notes arrive together.
  const Case cases[] = {
      {kNoteWrite, kWrite, 0},
      {kNoteExtend, kWrite, 0},
      {kNoteWrite | kNoteExtend | kNoteAttrib, kWrite, 0},
      {kNoteAttrib, 0, 0},
      {kNoteDelete, 0, kRemove},
      {kNoteRename, 0, kRename},
      {kNoteRevoke, 0, kRename},
      {kNoteDelete | kNoteRename, 0, kRemove},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FileNoteOps(c.notes), c.file_ops) << c.notes;
    EXPECT_EQ(RootNoteOps(c.notes), c.root_ops) << c.notes;
  }
}

// Real folder changes between two listings, as the notifier sees them after a directory note.
TEST(VnodeEvents, ListingsOfARealFolder) {
  TempDir dir;
  const std::string d = dir.path();
  WriteFile(d + "/keep", "k");
  WriteFile(d + "/old", "o");
  WriteFile(d + "/grows", "g");
  WriteFile(d + "/gone", "x");
  ASSERT_EQ(::mkdir((d + "/sub").c_str(), 0755), 0);
  WriteFile(d + "/sub/inner", "not listed: below the folder");
  ASSERT_EQ(::symlink("keep", (d + "/link").c_str()), 0);

  // The listing iterates in name order, whatever order the entries were made in.
  DirListing before = ListDirectory(d);
  std::vector<std::string> names;
  for (const auto& [name, e] : before) names.push_back(name);
  EXPECT_THAT(names, ElementsAreArray({"gone", "grows", "keep", "link", "old", "sub"}));
  EXPECT_TRUE(before.at("sub").dir);
  EXPECT_FALSE(before.at("sub").regular);
  EXPECT_TRUE(before.at("keep").regular);
  EXPECT_FALSE(before.at("link").regular) << "a link is not followed";
  EXPECT_EQ(before.at("grows").size, 1);

  ASSERT_EQ(std::rename((d + "/old").c_str(), (d + "/new").c_str()), 0);
  ASSERT_EQ(::unlink((d + "/gone").c_str()), 0);
  // The new text is longer than the single byte before it, so the write shows in the size even if
  // both times fall in the same clock tick.
  WriteFile(d + "/grows", "grown");
  WriteFile(d + "/fresh", "f");

  // No moved set is passed: "old" counts as renamed because its inode is found again under "new".
  // Vanished names come first, then new ones, then written ones, by name within each group.
  EXPECT_THAT(Texts(ListingChanges(d, before, ListDirectory(d))),
              ElementsAreArray({FsEvent{d + "/gone", kRemove}.String(), FsEvent{d + "/old", kRename}.String(),
                                FsEvent{d + "/fresh", kCreate}.String(), FsEvent{d + "/new", kCreate}.String(),
                                FsEvent{d + "/grows", kWrite}.String()}));
  // A folder that does not exist reads as an empty listing.
  EXPECT_TRUE(ListDirectory(d + "/missing").empty());
}

}  // namespace
}  // namespace vesk::platform
