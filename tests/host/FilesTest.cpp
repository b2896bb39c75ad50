/*
 * Checks the host file layer: File and Dir paths, creation, rename, deletion and times,
 * RecursiveFileIterator walks, the FileUtils helpers, and the fault controls that make chosen
 * operations fail. Each test builds its files in a TempDir with plain std::filesystem helpers
 * (WriteText, ReadText, AgeModifiedTime), calls the code under test, then compares its answers and
 * any thrown code, read through ThrownCode, with what is really on disk. The link fixture plants
 * links that lead out of a cache folder so walks, deletes and File operations can be shown to stay
 * inside it. Tests that change host_test state call ResetAll, so faults and free-space overrides
 * never reach the next test.
 */
#include "Files.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ByteStreams.h"
#include "HostTestControls.h"
#include "Strings.h"
#include "TempDir.h"
#include "ThrownCode.h"

namespace voredod {
// Readable failure messages.
void PrintTo(Dir const& d, std::ostream* os) {
  *os << d.NativePath();
}
// Found by argument-dependent lookup, so gtest prints a File or Dir by its native path instead of
// as raw bytes.
void PrintTo(File const& f, std::ostream* os) {
  *os << f.NativePath();
}
} // namespace voredod

namespace {

using mc_test::ThrownCode;

using namespace voredod;
namespace fs = std::filesystem;

// Converts through the path's narrow string, which on POSIX is its native byte string, so the
// paths used here are taken to be UTF-8.
std::u16string U16(fs::path const& p) {
  return UTF8to16(p.string());
}

// Binary mode means no newline translation; an existing file is truncated. Files are made this
// way, not through the library under test.
void WriteText(fs::path const& p, std::string const& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// A file that cannot be opened gives an empty string rather than throwing, because inserting an
// empty buffer only sets failbit on the string stream.
std::string ReadText(fs::path const& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Sets a file's modification time to a fixed point long ago.
void AgeModifiedTime(fs::path const& p) {
  // The access time and the modification time are both set to the same point; flags 0 means a link
  // at p would be followed.
  struct timespec const t[2] = {{978307200, 0}, {978307200, 0}}; // 2001-01-01
  ASSERT_EQ(0, ::utimensat(AT_FDCWD, p.c_str(), t, 0));
}

// ---- File -----------------------------------------------------------------------------

TEST(FileTest, CreatedIsBirthTimeAndSurvivesRename) {
  mc_test::TempDir tmp;
  Dir const dir(U16(tmp.path()));
  auto const before = std::chrono::system_clock::now();
  // The file is made exclusively, then filled and aged from outside the library, so only its times
  // and name are the library's doing.
  File file(dir, u"item.kxcache.tmp");
  file.Create(true);
  WriteText(tmp / "item.kxcache.tmp", "payload bytes");
  // Pushing the modification time far back keeps it clearly apart from any birth time the file
  // system records.
  AgeModifiedTime(tmp / "item.kxcache.tmp");

  // Birth time where the file system keeps one, else the (now old) modification time.
  struct statx sx;
  // The kernel sets STATX_BTIME in stx_mask only when it filled in a birth time; a zero second
  // count is also treated as having none.
  ASSERT_EQ(0, ::statx(AT_FDCWD, (tmp / "item.kxcache.tmp").c_str(), 0, STATX_BTIME, &sx));
  bool const hasBirth = (sx.stx_mask & STATX_BTIME) && sx.stx_btime.tv_sec != 0;
  FileTime const created = file.Created();
  if (hasBirth) {
    // File times come from the kernel's coarse clock: allow it to lag a precise reading.
    EXPECT_GE(created, before - std::chrono::seconds(1));
    EXPECT_LE(created, std::chrono::system_clock::now());
  } else {
    // Without a birth time, Created must fall back to the modification time, which is now the aged
    // one.
    EXPECT_EQ(created, file.Modified());
  }
  // Confirms the aging took effect; a whole day leaves room for any clock coarseness.
  EXPECT_LT(file.Modified(), before - std::chrono::hours(24));

  file.Rename(u"item.kxcache");
  EXPECT_EQ(u"item.kxcache", file.GetName());
  EXPECT_EQ(u".kxcache", file.GetExtension());
  EXPECT_EQ(dir, file.GetDir());
  EXPECT_FALSE(fs::exists(tmp / "item.kxcache.tmp"));
  EXPECT_TRUE(file.Exists());
  // Rename keeps the same inode, so the birth time, or the modification time it falls back to,
  // does not change.
  EXPECT_EQ(created, file.Created());
  // 13 is the length of "payload bytes".
  EXPECT_EQ(13u, file.Size());
  EXPECT_EQ("payload bytes", ReadText(tmp / "item.kxcache"));
}

TEST(FileTest, RenameOntoATakenName) {
  mc_test::TempDir tmp;
  Dir const dir(U16(tmp.path()));
  WriteText(tmp / "a", "A");
  WriteText(tmp / "b", "B");
  fs::create_directory(tmp / "folder");

  File a(dir, u"a");
  // With false as the second argument, Rename refuses to replace an existing name and throws
  // kHostErr_FileExists; the default replaces it, as further down.
  EXPECT_EQ(kHostErr_FileExists, ThrownCode([&] { a.Rename(u"b", false); }));
  EXPECT_EQ(File(dir, u"a"), a) << "a failed rename leaves the File as it was";
  EXPECT_EQ("A", ReadText(tmp / "a"));
  EXPECT_EQ("B", ReadText(tmp / "b"));

  // A folder at the target name is never replaced; only some nonzero code is required, not a
  // particular one.
  EXPECT_NE(0, ThrownCode([&] { a.Rename(u"folder"); }));
  EXPECT_TRUE(fs::is_directory(tmp / "folder"));
  // Empty names, the dot entries and names holding a slash are all rejected as bad names.
  for (std::u16string bad : {u"", u".", u"..", u"sub/name"})
    EXPECT_EQ(kHostErr_BadName, ThrownCode([&] { a.Rename(bad); }));

  a.Rename(u"b"); // replaces atomically
  EXPECT_FALSE(fs::exists(tmp / "a"));
  EXPECT_EQ("A", ReadText(tmp / "b"));

  // a now names b, so this moves b on to c; c is free, so the non-replacing form succeeds.
  a.Rename(u"c", false);
  EXPECT_EQ("A", ReadText(tmp / "c"));
}

TEST(FileTest, CreateDeleteAndMissingFiles) {
  mc_test::TempDir tmp;
  Dir const dir(U16(tmp.path()));
  File const file(dir, u"f");
  EXPECT_FALSE(file.Exists());
  // Asking a missing file for its size or creation time throws, while deleting it reports success.
  EXPECT_EQ(kHostErr_FileNotFound, ThrownCode([&] { file.Size(); }));
  EXPECT_EQ(kHostErr_FileNotFound, ThrownCode([&] { file.Created(); }));
  EXPECT_TRUE(file.Delete()) << "nothing there is success";

  file.Create(true);
  EXPECT_TRUE(file.Exists());
  EXPECT_EQ(0u, file.Size());
  // A second exclusive Create fails because the file now exists; the non-exclusive one just below
  // opens it as it is.
  EXPECT_EQ(kHostErr_FileExists, ThrownCode([&] { file.Create(true); }));
  WriteText(tmp / "f", "keep");
  file.Create(false);
  EXPECT_EQ("keep", ReadText(tmp / "f")) << "a non-exclusive Create must not truncate";

  // File::Create makes no missing parent folders, unlike Dir::Create.
  EXPECT_EQ(kHostErr_FileNotFound,
            ThrownCode([&] { File(Dir(dir, u"missing"), u"f").Create(true); }));
  // Here ".." names the parent folder, and Exists is true only for files, never for folders.
  EXPECT_FALSE(File(dir, u"..").Exists()) << "a folder is not a file";
  // Passed on, the NUL would end the path early: "a" would be created or deleted instead.
  EXPECT_EQ(kHostErr_BadName, ThrownCode([&] { File(dir, std::u16string(u"a\0b", 3)); }));
  // Proves the rejected name was not shortened to "a" and acted upon.
  EXPECT_FALSE(fs::exists(tmp / "a"));

  EXPECT_TRUE(file.Delete());
  EXPECT_FALSE(fs::exists(tmp / "f"));
}

TEST(FileTest, PathsNamesAndExtensions) {
  struct Case {
    std::u16string path, fullPath, name, ext;
  } const cases[] = {
      {u"/a/b/item.kxcache", u"/a/b/item.kxcache", u"item.kxcache", u".kxcache"},
      {u"/a/b/item.kxcache.tmp", u"/a/b/item.kxcache.tmp", u"item.kxcache.tmp", u".tmp"},
      {u"/a/b/X.KXCACHE", u"/a/b/X.KXCACHE", u"X.KXCACHE", u".KXCACHE"},
      {u"/a/noext", u"/a/noext", u"noext", u""},
      {u"/a/.hidden", u"/a/.hidden", u".hidden", u""},
      {u"/a/g.h.", u"/a/g.h.", u"g.h.", u"."},
      {u"//a/./b/../c//f.x", u"/a/c/f.x", u"f.x", u".x"},
      {u"/a/\u00e9t\u00e9.d\u00e9", u"/a/\u00e9t\u00e9.d\u00e9", u"\u00e9t\u00e9.d\u00e9",
       u".d\u00e9"},
  };
  // Paths are normalised lexically: doubled slashes and "." go, ".." drops the folder before it,
  // so "//a/./b/../c//f.x" becomes "/a/c/f.x". The extension runs from the last dot, a name whose
  // only dot leads it has none (".hidden"), and a trailing dot gives ".".
  for (auto const& c : cases) {
    File const f(c.path);
    EXPECT_EQ(c.fullPath, f.FullPath());
    EXPECT_EQ(c.name, f.GetName());
    EXPECT_EQ(c.ext, f.GetExtension(true));
    // The dotless form drops only the leading dot: ".tmp" gives "tmp", and "." gives an empty
    // string.
    EXPECT_EQ(c.ext.empty() ? u"" : c.ext.substr(1), f.GetExtension(false));
    // Splitting a File into its folder and name and joining them again gives an equal File.
    EXPECT_EQ(f, File(f.GetDir(), f.GetName()));
  }

  // A trailing slash does not matter to equality, while case does, as the check after next shows.
  EXPECT_EQ(Dir(u"/x/y/"), Dir(Dir(u"/x"), u"y"));
  EXPECT_EQ(Dir(u"/x/y/z/.."), Dir(u"/x/y"));
  EXPECT_NE(Dir(u"/x/y"), Dir(u"/x/Y"));
  EXPECT_EQ(u"/", Dir(u"/a/..").FullPath());
  EXPECT_EQ(u"y", Dir(u"/x/y").GetName());
  EXPECT_EQ(Dir(u"/x"), Dir(u"/x/y").GetParent());
  // The root is its own parent.
  EXPECT_EQ(Dir(u"/"), Dir(u"/").GetParent());
  // A relative path is resolved against the current working directory.
  EXPECT_EQ(Dir(U16(fs::current_path() / "rel")), Dir(u"rel"));
  // A default Dir has an empty path; Create on it throws kHostErr_BadName further down.
  EXPECT_EQ(u"", Dir().FullPath());
}

// ---- Dir ------------------------------------------------------------------------------

TEST(DirTest, CreateMakesMissingParents) {
  mc_test::TempDir tmp;
  // A name holding slashes adds several levels at once; Create must make all of them.
  Dir const deep(Dir(U16(tmp.path())), u"Nerad/Ostrafex/17/Disk Cache - Studio.noindex");
  EXPECT_FALSE(deep.Exists());
  deep.Create();
  EXPECT_TRUE(deep.Exists());
  // Creating a folder that already exists is not an error.
  deep.Create(); // already there: success

  WriteText(tmp / "plain", "x");
  Dir const underFile(Dir(U16(tmp.path())), u"plain/sub");
  // A plain file in the way gives kHostErr_NotAFolder, whether it sits in the middle of the path
  // or at the folder's own place.
  EXPECT_EQ(kHostErr_NotAFolder, ThrownCode([&] { underFile.Create(); }));
  EXPECT_EQ(kHostErr_NotAFolder, ThrownCode([&] { Dir(U16(tmp / "plain")).Create(); }));
  EXPECT_EQ(kHostErr_BadName, ThrownCode([] { Dir().Create(); }));

  // EnsureDirectoryExists answers with a bool instead of throwing.
  EXPECT_FALSE(FileUtils::EnsureDirectoryExists(underFile.FullPath()));
  EXPECT_TRUE(FileUtils::EnsureDirectoryExists(U16(tmp / "e1" / "e2")));
  EXPECT_TRUE(fs::is_directory(tmp / "e1" / "e2"));
}

TEST(DirTest, SubdirsListsRealFoldersByName) {
  mc_test::TempDir tmp;
  Dir const dir(U16(tmp.path()));
  for (char const* name : {"b2", "A1", "c3"})
    fs::create_directory(tmp / name);
  WriteText(tmp / "file", "x");
  // A link to a folder must not be listed as a subfolder, and neither is the plain file.
  fs::create_directory_symlink(tmp / "b2", tmp / "link-to-folder");

  std::vector<Dir> const want = {Dir(dir, u"A1"), Dir(dir, u"b2"), Dir(dir, u"c3")};
  EXPECT_EQ(want, dir.Subdirs());
  // The begin/end iterator pair lists the same folders in the same order as Subdirs.
  std::vector<Dir> walked(dir.BeginSubdirs(), dir.EndSubdirs());
  EXPECT_EQ(want, walked);

  // A missing folder has no subfolders; listing it does not throw.
  EXPECT_TRUE(Dir(dir, u"missing").Subdirs().empty());
  EXPECT_TRUE(Dir(dir, u"missing").BeginSubdirs() == Dir(dir, u"missing").EndSubdirs());
}

// A cache folder holding nested files and links that lead outside it: to a folder, to a
// file, and to nothing. Whatever walks or deletes the cache folder must leave the outside
// alone.
class FileTreeWithLinksTest : public ::testing::Test {
protected:
  void SetUp() override {
    fs::create_directories(outside / "deeper");
    WriteText(outside / "precious.kxcache", "outside");
    WriteText(outside / "deeper" / "also.kxcache", "outside");

    fs::create_directories(cache / "ab" / "nested" / "more");
    WriteText(cache / "top.kxcache", "1");
    WriteText(cache / "ab" / "ab1.kxcache", "22");
    WriteText(cache / "ab" / "nested" / "n.tmp", "333");
    WriteText(cache / "ab" / "nested" / "more" / "m.kxcache", "4444");
    // Three links leave the cache: one to the outside folder, one to an outside file, and one to a
    // path that is never made.
    fs::create_directory_symlink(outside, cache / "ab" / "to-outside-folder");
    fs::create_symlink(outside / "precious.kxcache", cache / "to-outside-file.kxcache");
    fs::create_symlink(tmp / "nowhere", cache / "ab" / "dangling");
  }

  void ExpectOutsideIntact() {
    EXPECT_EQ("outside", ReadText(outside / "precious.kxcache"));
    EXPECT_EQ("outside", ReadText(outside / "deeper" / "also.kxcache"));
  }

  mc_test::TempDir tmp;
  // tmp is declared before these two members, so it already exists when they are built from it.
  fs::path const outside = tmp / "outside";
  fs::path const cache = tmp / "cache";
};

TEST_F(FileTreeWithLinksTest, IteratorListsNestedFilesAndNoLinks) {
  std::map<std::string, uint64_t> seen;
  // The walk is driven by Done and Next; the constructor already stands on the first file, if
  // there is one.
  for (RecursiveFileIterator it{Dir(U16(cache))}; !it.Done(); it.Next()) {
    std::string const rel = fs::relative(it.GetFile().NativePath(), cache).string();
    // emplace reports false for a name already seen, so a file listed twice fails here.
    EXPECT_TRUE(seen.emplace(rel, it.Size()).second) << rel << " listed twice";
    // The creation time the walk reports must agree with asking the File itself.
    EXPECT_EQ(it.GetFile().Created(), it.Created());
  }
  // Sizes match the lengths written, 1 to 4 bytes; the .tmp file is listed like any other, and no
  // link shows up.
  std::map<std::string, uint64_t> const want = {{"top.kxcache", 1},
                                                {"ab/ab1.kxcache", 2},
                                                {"ab/nested/n.tmp", 3},
                                                {"ab/nested/more/m.kxcache", 4}};
  EXPECT_EQ(want, seen);

  // A walk rooted at a missing folder is done at once, without throwing.
  RecursiveFileIterator missing{Dir(U16(tmp / "missing"))};
  EXPECT_TRUE(missing.Done());
}

TEST_F(FileTreeWithLinksTest, DeleteRemovesLinksNotTheirTargets) {
  // Deleting the subtree removes the links inside it without going through them.
  Dir(U16(cache / "ab")).Delete();
  EXPECT_FALSE(fs::exists(cache / "ab"));
  EXPECT_TRUE(fs::exists(cache / "top.kxcache"));
  ExpectOutsideIntact();

  Dir(U16(cache)).Delete();
  EXPECT_FALSE(fs::exists(cache));
  ExpectOutsideIntact();

  // Deleting a folder that is already gone counts as success.
  Dir(U16(cache)).Delete(); // already gone: success
}

TEST_F(FileTreeWithLinksTest, DeleteOfALinkedFolderRemovesTheLinkOnly) {
  fs::create_directory_symlink(outside, tmp / "cache-link");
  // A Dir whose path is a link to a folder removes just the link.
  Dir(U16(tmp / "cache-link")).Delete();
  EXPECT_FALSE(fs::is_symlink(tmp / "cache-link"));
  ExpectOutsideIntact();

  // A Dir pointing at a plain file refuses to delete it.
  EXPECT_EQ(kHostErr_NotAFolder,
            ThrownCode([&] { Dir(U16(outside / "precious.kxcache")).Delete(); }));
  ExpectOutsideIntact();
  // The root folder is never deleted; it is rejected as a bad name.
  EXPECT_EQ(kHostErr_BadName, ThrownCode([] { Dir(u"/").Delete(); }));
}

// A link at a File's own name is the link, never a way to its target: nothing outside is
// read, written, created, timestamped, counted or deleted through it.
TEST_F(FileTreeWithLinksTest, AFileNeverFollowsALinkAtItsName) {
  fs::path const target = outside / "precious.kxcache";
  // The target is aged so any time change made through the link would show.
  AgeModifiedTime(target);
  auto const targetTime = fs::last_write_time(target);
  File const link(U16(cache / "to-outside-file.kxcache"));
  File const dangling(U16(cache / "ab" / "dangling"));

  EXPECT_TRUE(link.Exists());
  // Exists looks at the name's own entry, so even a link that leads nowhere counts.
  EXPECT_TRUE(dangling.Exists()) << "a name taken by a link that leads nowhere is taken";
  EXPECT_TRUE(link.IsLink());
  EXPECT_FALSE(File(U16(cache / "top.kxcache")).IsLink());
  EXPECT_EQ(link.Size(), target.string().size()) << "the link's own size, not its target's";

  // Every create or open through either link must fail; which code comes back is not pinned down.
  EXPECT_NE(0, ThrownCode([&] { link.Create(); }));
  EXPECT_NE(0, ThrownCode([&] { dangling.Create(); }));
  EXPECT_NE(0, ThrownCode([&] { OPlatformByteStream out(link); }));
  EXPECT_NE(0, ThrownCode([&] { OPlatformByteStream out(dangling); }));
  EXPECT_NE(0, ThrownCode([&] { IPlatformByteStream in(link); }));
  // Its result is not checked: all that matters is that the target's time stays as it was.
  FileUtils::UpdateFileModifiedTime(link.FullPath());
  // None of the attempts through the dangling link made its target.
  EXPECT_FALSE(fs::exists(tmp / "nowhere"));
  EXPECT_EQ(fs::last_write_time(target), targetTime);
  ExpectOutsideIntact();

  EXPECT_TRUE(link.Delete());
  EXPECT_FALSE(fs::is_symlink(cache / "to-outside-file.kxcache"));
  ExpectOutsideIntact();
}

TEST(FileIteratorTest, ToleratesEntriesVanishingDuringTheWalk) {
  mc_test::TempDir tmp;
  for (char const* sub : {"s1", "s2", "s3"}) {
    fs::create_directories(tmp / sub / "inner");
    for (int i = 0; i < 20; ++i) {
      WriteText(tmp / sub / ("f" + std::to_string(i)), "x");
      WriteText(tmp / sub / "inner" / ("g" + std::to_string(i)), "y");
    }
  }

  RecursiveFileIterator it{Dir(U16(tmp.path()))};
  // The walk must already stand on a file before everything under it is removed.
  ASSERT_FALSE(it.Done());
  // Once the walk has begun, everything goes: folders not yet entered, entries already
  // read into the listing buffer, and the current file itself.
  for (char const* sub : {"s1", "s2", "s3"})
    fs::remove_all(tmp / sub);
  // The current file is gone, so asking for its stat fails with kHostErr_FileNotFound.
  EXPECT_EQ(kHostErr_FileNotFound, ThrownCode([&] { it.Stat(); }));

  int listedAfter = 0;
  // Next may still hand out names already read from a folder's listing; each of them is gone, so
  // its stat must fail the same way.
  for (it.Next(); !it.Done(); it.Next()) {
    ++listedAfter;
    EXPECT_EQ(kHostErr_FileNotFound, ThrownCode([&] { it.Stat(); }));
  }
  EXPECT_LT(listedAfter, 20) << "at most the rest of the current folder's listing";
  EXPECT_EQ(0u, it.SkippedFolders()) << "a vanished folder is not a failure";
}

// ---- FileUtils ------------------------------------------------------------------------

class FileUtilsTest : public ::testing::Test {
protected:
  // Tests here may set the free-space override, so it is cleared after each one.
  void TearDown() override { host_test::ResetAll(); }
  mc_test::TempDir tmp;
};

TEST_F(FileUtilsTest, VolumeFreeSpaceIsRealUnlessATestSetsIt) {
  std::u16string const here = U16(tmp.path());
  std::u16string const notYet = U16(tmp / "not" / "yet");
  uint64_t const real = FileUtils::GetVolumeFreeSpace(here);
  EXPECT_GT(real, 0u);
  EXPECT_GT(FileUtils::GetVolumeFreeSpace(notYet), 0u) << "measured at the nearest parent";

  // An override of 10 GiB is returned for any path, even one not made yet.
  host_test::SetVolumeFreeSpace(uint64_t{10} << 30);
  EXPECT_EQ(uint64_t{10} << 30, FileUtils::GetVolumeFreeSpace(here));
  EXPECT_EQ(uint64_t{10} << 30, FileUtils::GetVolumeFreeSpace(notYet));
  // Zero is an override in its own right, not a way to clear it; only nullopt clears it.
  host_test::SetVolumeFreeSpace(0);
  EXPECT_EQ(0u, FileUtils::GetVolumeFreeSpace(here));

  host_test::SetVolumeFreeSpace(std::nullopt);
  EXPECT_GT(FileUtils::GetVolumeFreeSpace(here), 0u);
}

TEST_F(FileUtilsTest, ReplaceIllegalFileNameCharacters) {
  struct Case {
    std::u16string in, out;
  } const cases[] = {
      {u"Studio 1", u"Studio 1"},
      {u"a/b", u"a-b"},
      {u"a:b:c", u"a-b-c"},
      {std::u16string(u"a\0b", 3), u"a-b"},
      {u"//", u"--"},
      {u"caf\u00e9 \u6771\u4eac", u"caf\u00e9 \u6771\u4eac"},
      {u"\U0001F600", u"\U0001F600"},                      // a surrogate pair stays
      {std::u16string(1, char16_t(0xD83D)) + u"x", u"-x"}, // unpaired high
      {u"x" + std::u16string(1, char16_t(0xDE00)), u"x-"}, // unpaired low
      {u"...\\*?\"<>|", u"...\\*?\"<>|"},
  };
  Dir const dir(U16(tmp.path()));
  // Slashes, colons, NULs and unpaired surrogates become the replacement character, while a proper
  // surrogate pair, other non-ASCII text, backslash and the remaining punctuation stay, as the
  // table shows.
  for (auto const& c : cases) {
    std::u16string const name = FileUtils::ReplaceIllegalFileNameCharacters(c.in, u'-');
    EXPECT_EQ(c.out, name);
    // The result is usable as it stands: the folder made with it lists under that name.
    Dir const made(dir, u"Disk Cache - " + name + u".noindex");
    made.Create();
    // Exactly one folder is expected, because each case deletes its folder before the next one
    // runs.
    ASSERT_EQ(1u, dir.Subdirs().size());
    EXPECT_EQ(made, dir.Subdirs()[0]);
    EXPECT_EQ(u"Disk Cache - " + name + u".noindex", made.GetName());
    made.Delete();
  }
}

TEST_F(FileUtilsTest, UpdateFileModifiedTimeSetsNow) {
  WriteText(tmp / "f", "x");
  AgeModifiedTime(tmp / "f");
  File const file(U16(tmp / "f"));
  auto const before = std::chrono::system_clock::now();
  // An ASSERT, because the later checks mean nothing unless the aging worked.
  ASSERT_LT(file.Modified(), before - std::chrono::hours(24));

  EXPECT_TRUE(FileUtils::UpdateFileModifiedTime(file.FullPath()));
  // A one-second allowance for the coarse clock that file times come from.
  EXPECT_GE(file.Modified(), before - std::chrono::seconds(1));
  EXPECT_EQ("x", ReadText(tmp / "f"));
  // A missing file gives false and is not created.
  EXPECT_FALSE(FileUtils::UpdateFileModifiedTime(U16(tmp / "missing")));
}

// ---- Fault controls --------------------------------------------------------------------

class FileFaultTest : public ::testing::Test {
protected:
  // Faults are cleared both before and after, so none left from an earlier run or test can fire
  // here.
  void SetUp() override { host_test::ResetAll(); }
  void TearDown() override { host_test::ResetAll(); }
  // A folder holding sub/f, as it was before any case ran in it.
  static void Plant(fs::path const& folder) {
    // Removing first means a case that deleted or renamed sub/f begins again from the same state.
    fs::remove_all(folder);
    fs::create_directories(folder / "sub");
    WriteText(folder / "sub" / "f", "f");
  }
  mc_test::TempDir tmp;
  // Faults are armed only for this folder's path; "other" holds the same tree and shows the same
  // call going through.
  fs::path const folder = tmp / "faulty";
  fs::path const other = tmp / "other";
};

// Each kind of operation fails under the faulty folder as the OS's failure with that errno
// would make it fail; the same operation elsewhere, and the next one there, go through.
TEST_F(FileFaultTest, EachOperationFailsUnderItsFolderWithTheCodeOfItsErrno) {
  using host_test::FileOp;
  using Run = std::function<void(fs::path const&)>;
  struct Case {
    char const* what;
    FileOp op;
    int err;
    int32_t code;
    Run run;
  };
  // Shared by two cases: with a kCreate fault the open fails, with a kWrite fault the write does.
  Run const write = [](fs::path const& p) {
    OPlatformByteStream out(File(U16(p / "o")));
    out.Write("abc", 3);
    out.Close();
  };
  // errno values map onto host codes: ENOSPC and EDQUOT give kHostErr_DiskFull, EACCES gives
  // kHostErr_AccessDenied, EIO gives kHostErr_IO.
  Case const cases[] = {
      {"create a file", FileOp::kCreate, ENOSPC, kHostErr_DiskFull,
       [](fs::path const& p) { File(U16(p / "new")).Create(true); }},
      {"create a folder", FileOp::kCreate, EACCES, kHostErr_AccessDenied,
       [](fs::path const& p) { Dir(U16(p / "made")).Create(); }},
      {"open for output", FileOp::kCreate, EDQUOT, kHostErr_DiskFull, write},
      {"write", FileOp::kWrite, ENOSPC, kHostErr_DiskFull, write},
      {"sync a file", FileOp::kSync, EIO, kHostErr_IO,
       [](fs::path const& p) {
         OPlatformByteStream out(File(U16(p / "o")));
         out.OSFlush();
       }},
      {"sync a folder", FileOp::kSync, EIO, kHostErr_IO,
       [](fs::path const& p) { Dir(U16(p)).Sync(); }},
      {"sync a new folder into its parent", FileOp::kSync, EIO, kHostErr_IO,
       [](fs::path const& p) { Dir(U16(p / "made")).Create(); }},
      {"rename", FileOp::kRename, EACCES, kHostErr_AccessDenied,
       [](fs::path const& p) {
         File f(U16(p / "sub" / "f"));
         f.Rename(u"g");
       }},
      {"list the subfolders", FileOp::kList, EIO, kHostErr_IO,
       [](fs::path const& p) { Dir(U16(p)).Subdirs(); }},
      {"walk the files", FileOp::kList, EACCES, kHostErr_AccessDenied,
       [](fs::path const& p) { RecursiveFileIterator it{Dir(U16(p))}; }},
      {"remove a file", FileOp::kRemove, EACCES, kHostErr_AccessDenied,
       [](fs::path const& p) {
         // Delete reports failure as false, so its errno is turned into a thrown code to compare
         // like the others.
         if (!File(U16(p / "sub" / "f")).Delete())
           throw HostErrorFromErrno(errno);
       }},
      {"remove a folder", FileOp::kRemove, EIO, kHostErr_IO,
       [](fs::path const& p) { Dir(U16(p / "sub")).Delete(); }},
      {"open for input", FileOp::kRead, EIO, kHostErr_IO,
       [](fs::path const& p) { IPlatformByteStream in(File(U16(p / "sub" / "f"))); }},
      {"read", FileOp::kRead, EIO, kHostErr_IO,
       [](fs::path const& p) {
         IPlatformByteStream in(File(U16(p / "sub" / "f")));
         char c;
         in.Read(&c, 1);
       }},
  };
  // For each case: both trees are planted fresh, one fault is armed on folder, the run on other
  // must succeed, the run on folder must throw the mapped code, the fault must be used up, and a
  // run on a replanted folder must succeed.
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    Plant(folder);
    Plant(other);
    // "read" fails its read(2), not its open: the fault lets the open through.
    int const skip = std::string(c.what) == "read" ? 1 : 0;
    // The fault fails one operation of this kind under folder, after letting skip matching ones
    // through.
    host_test::FailFileOps({c.op, c.err, U16(folder), 1, skip});
    EXPECT_EQ(0, ThrownCode([&] { c.run(other); }));
    EXPECT_EQ(c.code, ThrownCode([&] { c.run(folder); }));
    // The single armed failure was used by the faulty run, not by the run on other.
    EXPECT_EQ(0, host_test::PendingFileFaults());
    Plant(folder);
    EXPECT_EQ(0, ThrownCode([&] { c.run(folder); })) << "only the next operation fails";
  }
}

TEST_F(FileFaultTest, FaultsSkipCountAndMatchOldestFirstUntilReset) {
  Plant(folder);
  for (char const* name : {"a", "b", "c", "d"})
    WriteText(folder / name, name);
  // The second and third removals fail, the first and fourth go through.
  host_test::FailFileOps({host_test::FileOp::kRemove, EACCES, U16(folder), 2, 1});
  // The pending count is the number of failures still to come, here the two set to fail.
  EXPECT_EQ(2, host_test::PendingFileFaults());
  std::vector<bool> removed;
  for (char const* name : {"a", "b", "c", "d"})
    removed.push_back(File(U16(folder / name)).Delete());
  // Only b and c fail; a and d are removed, b stays.
  EXPECT_EQ((std::vector<bool>{true, false, false, true}), removed);
  EXPECT_TRUE(fs::exists(folder / "b"));
  EXPECT_EQ(0, host_test::PendingFileFaults());

  // A folder below the walk's root that cannot be listed is skipped, its files unlisted.
  host_test::FailFileOps({host_test::FileOp::kList, EACCES, U16(folder / "sub")});
  std::vector<std::string> listed;
  RecursiveFileIterator it{Dir(U16(folder))};
  for (; !it.Done(); it.Next())
    listed.push_back(fs::path(it.GetFile().NativePath()).filename().string());
  std::sort(listed.begin(), listed.end());
  // a and d were removed above, and sub/f lies in the skipped folder, so only b and c remain to be
  // listed.
  EXPECT_EQ((std::vector<std::string>{"b", "c"}), listed);
  EXPECT_EQ(1u, it.SkippedFolders());

  // The oldest matching fault is met first; ResetAll drops the rest.
  host_test::FailFileOps({host_test::FileOp::kRemove, EACCES, U16(folder)});
  host_test::FailFileOps({host_test::FileOp::kRemove, EIO, U16(folder), 5});
  EXPECT_FALSE(File(U16(folder / "b")).Delete());
  // Delete leaves the injected errno in place, which shows which fault was met.
  EXPECT_EQ(EACCES, errno);
  host_test::ResetAll();
  EXPECT_EQ(0, host_test::PendingFileFaults());
  // With every fault gone, the same removal now goes through.
  EXPECT_TRUE(File(U16(folder / "b")).Delete());
}

} // namespace
