// What the disk cache meets in a folder it does not control alone: names it never wrote,
#include <MC_ProcessState.h>
// damaged contents, names that are not UTF-8, symbolic links, a folder deleted or made
// read-only behind its back, a full volume. Nothing crashes, nothing outside the cache's
// folders is touched, failures stay quiet, and the disk size keeps matching the files.
#include <sys/fsuid.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <FramePayload.h>

#include "DiskFixture.h"
#include "PlantedFiles.h"
#include "TempDir.h"

namespace {

using mc_example::FramePayload;
using mc_test::BytesPayload;
using mc_test::NativeOf;
using mc_test::Served;
using voredod::Dir;
using voredod::File;
using voredod::Guid;
namespace fs = std::filesystem;

constexpr int kRequestFlags =
    MC_CheckoutFlag_READ_ONLY | MC_CheckoutFlag_CREATE_PENDING | MC_CheckoutFlag_WAIT_IF_PENDING;

std::string Utf8(std::u16string const& text) {
  return voredod::UTF16to8(text);
}

std::vector<char> ReadAll(fs::path const& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}
void WriteAll(fs::path const& path, std::vector<char> const& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Every entry below `dir` (links as links), with what it is.
std::map<std::string, std::string> Listing(fs::path const& dir) {
  std::map<std::string, std::string> out;
  for (fs::directory_entry const& e : fs::recursive_directory_iterator(dir)) {
    std::string const kind = e.is_symlink()        ? "link"
                             : e.is_directory()    ? "folder"
                             : e.is_regular_file() ? "file " + std::to_string(e.file_size())
                                                   : "other";
    out[e.path().string()] = kind;
  }
  return out;
}

class BadInput : public mc_test::DiskTest {
protected:
  void SetUp() override {
    DiskTest::SetUp();
    host_test::SetVolumeFreeSpace(uint64_t{1} << 40);
    FramePayload::Register();
    DrainDiskJobs(); // the start-up scan of the empty folder
  }
  // Ends this module life; a new one adopts the folder, as a restarted host would.
  void Restart() {
    StopModule();
    MCp_ResetProcessStateForTesting();
    FramePayload::Register();
    StartModule();
    host_test::SetVolumeFreeSpace(uint64_t{1} << 40);
    DrainDiskJobs();
  }

  fs::path Product() const { return root_.path() / "Nerad" / "Ostrafex"; }
  static fs::path FolderPath() { return NativeOf(Folder()); }

  static void ExpectOnlyQuietReports() {
    for (host_test::ErrorReport const& report : host_test::ErrorReports())
      EXPECT_TRUE(report.quiet) << report.text;
  }
  static std::vector<File> Temporaries() {
    std::vector<File> out;
    for (File const& file : FilesOnDisk())
      if (file.GetExtension(true) == u".tmp")
        out.push_back(file);
    return out;
  }
  // Bytes of every file below this machine's folder of every version, links not followed.
  int64_t WalkThisMachine() const {
    int64_t total = 0;
    for (fs::directory_entry const& version : fs::directory_iterator(Product())) {
      fs::path const machine = version.path() / "Disk Cache - Studio 1.noindex";
      if (version.is_symlink() || fs::is_symlink(machine) || !fs::is_directory(machine))
        continue;
      for (fs::directory_entry const& e : fs::recursive_directory_iterator(machine))
        total += e.is_regular_file() && !e.is_symlink() ? static_cast<int64_t>(e.file_size()) : 0;
    }
    return total;
  }
};

// ---- Names the cache never wrote ---------------------------------------------------------

std::string HexText(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%X", value);
  return text;
}

// The header field of a Bytes item's file name.
std::string HeaderText(uint32_t id, uint32_t size) {
  std::string const name = Utf8(mc_test::CacheFileName(Guid(), id, size, 1));
  std::vector<size_t> dots;
  for (size_t at = name.find('.'); at != std::string::npos; at = name.find('.', at + 1))
    dots.push_back(at);
  return name.substr(dots[2] + 1, dots[3] - dots[2] - 1);
}

std::string Join(std::string const& guid, std::string const& matchname, std::string const& version,
                 std::string const& header, std::string const& extension = ".kxcache") {
  return guid + "." + matchname + "." + version + "." + header + extension;
}

TEST_F(BadInput, TheScanEntersDeletesOrIgnoresEveryNameItDidNotWrite) {
  enum Outcome { kEntered, kEnteredWithoutPayload, kDeleted, kIgnored };
  // The parts of a good name for one case: a fresh GUID, this version, the header of the
  // case's Bytes payload.
  struct Parts {
    std::string guid, version, header;
  };
  using Name = std::function<std::string(Parts const&)>;
  struct Case {
    char const* what;
    Outcome outcome;
    Name name;
    char const* subfolder = "ab";
  };
  auto const guidAs = [](std::function<std::string(std::string)> change) -> Name {
    return [change](Parts const& p) { return Join(change(p.guid), "Bytes", p.version, p.header); };
  };
  auto const versionAs = [](std::string const& prefix, std::string const& suffix = "") -> Name {
    return [=](Parts const& p) {
      return Join(p.guid, "Bytes", prefix + p.version + suffix, p.header);
    };
  };
  auto const matchnameAs = [](std::string const& matchname) -> Name {
    return [=](Parts const& p) { return Join(p.guid, matchname, p.version, p.header); };
  };
  Name const good = matchnameAs("Bytes");
  Case const cases[] = {
      {"GUID in braces", kDeleted, guidAs([](std::string g) { return "{" + g + "}"; })},
      {"GUID one digit short", kDeleted, guidAs([](std::string g) { return g.substr(1); })},
      {"GUID one digit long", kDeleted, guidAs([](std::string g) { return g + "0"; })},
      {"GUID without dashes", kDeleted, guidAs([](std::string g) {
         g.erase(std::remove(g.begin(), g.end(), '-'), g.end());
         return g;
       })},
      {"GUID with a dash moved", kDeleted,
       guidAs([](std::string g) { return g.replace(8, 2, "0-"); })},
      {"GUID with a letter that is not hexadecimal", kDeleted,
       guidAs([](std::string g) { return g.replace(0, 1, "g"); })},
      {"GUID with a blank", kDeleted, guidAs([](std::string g) { return g.replace(1, 1, " "); })},
      {"GUID field empty", kDeleted, guidAs([](std::string) { return std::string(); })},
      {"GUID not UTF-8", kDeleted, guidAs([](std::string g) { return g.replace(3, 1, "\xFF"); })},
      {"GUID in capitals", kDeleted, guidAs([](std::string g) {
         for (char& c : g)
           c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return g;
       })},
      {"GUID of zeros", kEntered,
       guidAs([](std::string) { return std::string("00000000-0000-0000-0000-000000000000"); })},
      {"version with a leading zero", kDeleted, versionAs("0")},
      {"version of nine digits", kDeleted, versionAs("00")},
      {"version with a sign", kDeleted, versionAs("+")},
      {"version with a prefix", kDeleted, versionAs("x")},
      {"version with a trailing blank", kDeleted, versionAs("", " ")},
      {"version empty", kDeleted,
       [](Parts const& p) { return Join(p.guid, "Bytes", "", p.header); }},
      {"version of another application", kDeleted,
       [](Parts const& p) { return Join(p.guid, "Bytes", HexText(kAppVersion + 1), p.header); }},
      {"version not UTF-8", kDeleted, versionAs("\xC3")},
      {"matchname empty", kEnteredWithoutPayload, matchnameAs("")},
      {"matchname in other letter case", kEnteredWithoutPayload, matchnameAs("bytes")},
      {"matchname not UTF-8", kDeleted, matchnameAs(std::string("Byt") + '\xFF' + "es")},
      {"header not UTF-8", kDeleted,
       [](Parts const& p) { return Join(p.guid, "Bytes", p.version, "\xE2\x82" + p.header); }},
      {"no header field", kDeleted,
       [](Parts const& p) { return p.guid + ".Bytes." + p.version + ".kxcache"; }},
      {"only a GUID", kDeleted, [](Parts const& p) { return p.guid + ".kxcache"; }},
      {"a field more", kDeleted,
       [](Parts const& p) { return Join(p.guid, "Bytes", p.version, p.header, ".more.kxcache"); }},
      {"extension not UTF-8", kIgnored,
       [](Parts const& p) { return Join(p.guid, "Bytes", p.version, p.header, ".kxcach\xE9"); }},
      {"nothing but bytes that are not UTF-8", kDeleted,
       [](Parts const&) { return std::string("\xFF\xFE\xFD.kxcache"); }},
      {"in a subfolder whose name is not UTF-8", kEntered, good, "\xFF\xFE"},
      {"the extension alone", kIgnored, [](Parts const&) { return std::string(".kxcache"); }},
  };
  std::vector<fs::path> paths;
  uint32_t id = 0;
  for (Case const& c : cases) {
    ++id;
    Parts const parts{Utf8(Guid::CreateUnique().AsString()), HexText(kAppVersion),
                      HeaderText(id, 300 + id)};
    fs::path const path = FolderPath() / c.subfolder / c.name(parts);
    std::vector<unsigned char> const bytes = BytesPayload::Expected(id, 300 + id);
    WriteAll(path, std::vector<char>(bytes.begin(), bytes.end()));
    paths.push_back(path);
  }
  fs::path const folderNamedLikeAFile =
      FolderPath() / "ab" /
      good({Utf8(Guid::CreateUnique().AsString()), HexText(kAppVersion), HeaderText(1, 1)});
  fs::create_directories(folderNamedLikeAFile);

  Restart();
  EXPECT_TRUE(fs::is_directory(folderNamedLikeAFile));
  int64_t entered = 0;
  for (size_t i = 0; i < std::size(cases); ++i) {
    Case const& c = cases[i];
    fs::path const& path = paths[i];
    uint32_t const caseId = static_cast<uint32_t>(i + 1);
    SCOPED_TRACE(c.what);
    MC_StuffPtr const stuff = ItemOfFile(path.string());
    switch (c.outcome) {
    case kEntered:
    case kEnteredWithoutPayload: {
      ASSERT_TRUE(stuff) << path;
      entered += static_cast<int64_t>(fs::file_size(path));
      EXPECT_EQ(stuff->GetDataPtr() != nullptr, c.outcome == kEntered);
      if (c.outcome == kEntered) {
        // Found by the GUID its name spells, however it spells it.
        Guid const guid = Guid::StringToGUID(voredod::UTF8to16(
            path.filename().string().substr(0, path.filename().string().find('.'))));
        EXPECT_TRUE(Served(guid, caseId, 300 + caseId));
      }
      break;
    }
    case kDeleted:
      EXPECT_FALSE(fs::exists(path));
      EXPECT_FALSE(stuff);
      break;
    case kIgnored:
      EXPECT_TRUE(fs::exists(path));
      EXPECT_FALSE(stuff);
      break;
    }
  }
  EXPECT_EQ(Bag()->GetCurrentDiskCacheSize(), entered);
  ExpectDiskSizeIsTheReferencedFiles();
  ExpectOnlyQuietReports();

  // The purge empties the folder, whatever the names in it.
  Bag()->PurgeAllDiskCaches([](int, int) {}, /*alsoOtherVersions=*/false);
  EXPECT_TRUE(fs::is_directory(FolderPath()));
  EXPECT_TRUE(fs::is_empty(FolderPath()));
  EXPECT_EQ(Bag()->GetCurrentDiskCacheSize(), 0);
}

// Another version's folder whose name is not UTF-8 is still this machine's: it is counted,
// and purged where it is, without a look-alike folder made beside it.
TEST_F(BadInput, AVersionFolderNamedInBytesThatAreNotUtf8IsCountedAndPurgedInPlace) {
  fs::path const odd = Product() / "1\xFF";
  WriteAll(odd / "Disk Cache - Studio 1.noindex" / "ab" / "f.kxcache", std::vector<char>(500));
  WriteAll(odd / "Disk Cache - Studio 2.noindex" / "ab" / "g.kxcache", std::vector<char>(700));
  Written(1, 1000);
  EXPECT_EQ(Bag()->FindDiskCacheSizeAcrossVersions(), 1500);

  std::set<fs::path> versionsBefore;
  for (fs::directory_entry const& e : fs::directory_iterator(Product()))
    versionsBefore.insert(e.path());
  Bag()->PurgeAllDiskCaches([](int, int) {}, /*alsoOtherVersions=*/true);
  std::set<fs::path> versionsAfter;
  for (fs::directory_entry const& e : fs::directory_iterator(Product()))
    versionsAfter.insert(e.path());
  EXPECT_EQ(versionsAfter, versionsBefore);
  EXPECT_FALSE(fs::exists(odd / "Disk Cache - Studio 1.noindex" / "ab"));
  EXPECT_TRUE(fs::exists(odd / "Disk Cache - Studio 2.noindex" / "ab" / "g.kxcache"));
  EXPECT_EQ(Bag()->FindDiskCacheSizeAcrossVersions(), 0);
}

// ---- Damaged contents ----------------------------------------------------------------------

// A file whose bytes are not what was written fails its read (the example payload checks
// its bytes); the file goes, its size leaves the count, and the request renders again, in
// the same module life or after a restart adopted the file.
TEST_F(BadInput, DamagedContentsFailTheirReadAndAreRenderedAgain) {
  constexpr uint32_t kBytes = 4096; // a file holds 8 bytes of head, the pixels, 8 of checksum
  struct Case {
    char const* what;
    std::function<void(std::vector<char>&)> damage;
    bool served;
  };
  Case const cases[] = {
      {"empty", [](std::vector<char>& b) { b.clear(); }, false},
      {"cut in half", [](std::vector<char>& b) { b.resize(b.size() / 2); }, false},
      {"one byte short", [](std::vector<char>& b) { b.pop_back(); }, false},
      {"all NUL bytes", [](std::vector<char>& b) { std::fill(b.begin(), b.end(), 0); }, false},
      {"NUL bytes after the head",
       [](std::vector<char>& b) { std::fill(b.begin() + 8, b.end(), 0); }, false},
      {"one pixel changed", [](std::vector<char>& b) { b[100] ^= 1; }, false},
      // Earlier builds checked the pixels with FNV-1a: their files fail the check now.
      {"checksum of an earlier build",
       [](std::vector<char>& b) {
         uint64_t h = 1469598103934665603ull;
         for (size_t i = 8; i + 8 < b.size(); ++i)
           h = (h ^ static_cast<unsigned char>(b[i])) * 1099511628211ull;
         for (size_t i = 0; i < 8; ++i)
           b[b.size() - 8 + i] = static_cast<char>(h >> (8 * i));
       },
       false},
      {"one byte more", [](std::vector<char>& b) { b.push_back(0); }, true},
  };
  uint64_t frame = 0;
  for (bool const restart : {false, true}) {
    for (Case const& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (restart ? ", after a restart" : ""));
      Guid const guid = Guid::CreateUnique();
      ++frame;
      auto const key = [&] {
        MC_StuffPtr const k(new MC_Stuff(FramePayload::Key(frame, kBytes)));
        k->SetGuid(guid);
        return k;
      };
      auto const render = [&](MC_ScCheckout& receipt) {
        boost::intrusive_ptr<FramePayload> const payload(new FramePayload(frame, kBytes));
        payload->Render();
        receipt.GetStuff()->SetStuffDataFromPendingRender(payload, Zero());
        MC_StuffPtr const stuff = receipt.GetStuffPtr();
        receipt.Checkin();
        WriteNow(stuff);
        EXPECT_TRUE(stuff->IsOnDisk());
        return std::make_pair(stuff->GetDiskCacheFile(), payload->Checksum());
      };
      File file;
      uint64_t checksum = 0;
      {
        MC_ScCheckout receipt;
        ASSERT_EQ(receipt.FindAndCheckout(key(), kRequestFlags),
                  MC_CheckoutResult_CREATED_NEW_PENDING);
        std::tie(file, checksum) = render(receipt);
      }
      if (restart)
        Restart();
      else
        Bag()->PurgeAllMemoryCaches();
      int64_t const counted = Bag()->GetCurrentDiskCacheSize();
      std::vector<char> bytes = ReadAll(NativeOf(file));
      ASSERT_EQ(bytes.size(), kBytes + 16);
      c.damage(bytes);
      WriteAll(NativeOf(file), bytes);

      MC_ScCheckout receipt;
      int const result = receipt.FindAndCheckout(key(), kRequestFlags);
      if (c.served) {
        ASSERT_EQ(result, MC_CheckoutResult_FOUND_EXACT);
        EXPECT_EQ(static_cast<FramePayload*>(receipt.GetStuff()->GetData())->Checksum(), checksum);
        // The file grew behind the cache's back; the cache counts the size it wrote.
        EXPECT_EQ(Bag()->GetCurrentDiskCacheSize(), counted);
        continue;
      }
      ASSERT_EQ(result, MC_CheckoutResult_CREATED_NEW_PENDING);
      EXPECT_FALSE(file.Exists());
      ExpectDiskSizeIsTheReferencedFiles();
      auto const [again, againChecksum] = render(receipt);
      EXPECT_EQ(again, file);
      EXPECT_EQ(againChecksum, checksum);
      EXPECT_EQ(again.Size(), kBytes + 16);
      ExpectDiskSizeIsTheReferencedFiles();
    }
  }
  ExpectOnlyQuietReports();
}

// ---- Symbolic links ------------------------------------------------------------------------

// Links planted inside the cache's folders, all leading out of them: nothing outside is
// listed, counted, written or deleted.
TEST_F(BadInput, LinksInsideTheCacheFoldersLeadNowhereOutside) {
  mc_test::TempDir const outside;
  fs::path const pixels = outside / "pixels";
  // A finished file of this version, one of another version, a plain file and a subfolder:
  // the scan would enter or delete the first two, a purge would delete the subfolder.
  Guid const adoptable = Guid::CreateUnique();
  File const good = mc_test::PlantBytesFile(Dir(voredod::UTF8to16(pixels.string())), adoptable, 1,
                                            100, kAppVersion);
  mc_test::PlantBytesFile(Dir(voredod::UTF8to16(pixels.string())), Guid::CreateUnique(), 2, 100,
                          kAppVersion ^ (1u << 19));
  WriteAll(pixels / "keep.txt", {'k'});
  WriteAll(pixels / "sub" / "keep.txt", {'k'});
  std::map<std::string, std::string> const before = Listing(outside.path());

  // Items about to be written; the links take their subfolder and temporary names.
  MC_StuffPtr const intoLink = AddBytes(3, 3000);
  MC_StuffPtr const linkedTemporary = AddBytes(4, 4000);
  std::u16string const intoLinkName =
      mc_test::CacheFileName(intoLink->GetGuid(), 3, 3000, kAppVersion);
  std::u16string const temporaryName =
      mc_test::CacheFileName(linkedTemporary->GetGuid(), 4, 4000, kAppVersion) + u".tmp";
  fs::path const danglingTemporary =
      FolderPath() / Utf8(MCp_DiskCacheSubfolderName(temporaryName)) / Utf8(temporaryName);
  fs::create_directory_symlink(pixels, FolderPath() / "ln");
  fs::create_directories(FolderPath() / "zz");
  fs::create_symlink(NativeOf(good), FolderPath() / "zz" / Utf8(good.GetName()));
  fs::create_directory_symlink(pixels,
                               FolderPath() / Utf8(MCp_DiskCacheSubfolderName(intoLinkName)));
  fs::create_directories(danglingTemporary.parent_path());
  // A name that is taken but does not exist: as another process's temporary file taken
  // between this writer's check and its create.
  fs::create_symlink(outside / "nothing", danglingTemporary);
  fs::create_directories(Product() / "16");
  fs::create_directory_symlink(pixels, Product() / "16" / "Disk Cache - Studio 1.noindex");

  SortDir()->ScanDiskCacheDir();
  EXPECT_TRUE(SortDir()->GetGroup(adoptable).empty());
  EXPECT_EQ(Bag()->GetItemCount(), 2u);

  WriteNow(intoLink);
  WriteNow(linkedTemporary);
  EXPECT_FALSE(linkedTemporary->IsOnDisk());
  EXPECT_TRUE(fs::is_symlink(danglingTemporary)) << "the write deleted a name it did not make";
  EXPECT_EQ(Listing(outside.path()), before) << "written outside through a link";
  Written(5, 5000);
  EXPECT_EQ(Bag()->FindDiskCacheSizeAcrossVersions(), WalkThisMachine());
  ExpectDiskSizeIsTheReferencedFiles();

  Bag()->PurgeAllDiskCaches([](int, int) {}, /*alsoOtherVersions=*/true);
  EXPECT_EQ(Listing(outside.path()), before);
  EXPECT_TRUE(fs::is_empty(FolderPath()));
  EXPECT_EQ(Bag()->GetCurrentDiskCacheSize(), 0);
  ExpectOnlyQuietReports();
}

// A link at the very name of an item's file, leading out of the folder to a file that
// passes for the item's: the writer neither adopts it nor counts what it leads to. The link
// goes, as a foreign file does, its target stays as it was, and the item is written.
TEST_F(BadInput, ALinkAtAnItemsFileNameIsDeletedAndNeverFollowed) {
  mc_test::TempDir const outside;
  MC_StuffPtr const stuff = AddBytes(1, 1000);
  std::u16string const name = mc_test::CacheFileName(stuff->GetGuid(), 1, 1000, kAppVersion);
  // Larger than the item's file would be, so that counting it would show.
  File const target = mc_test::PlantFile(Dir(voredod::UTF8to16(outside.path().string())), name,
                                         BytesPayload::Expected(1, 5000));
  fs::path const at = FolderPath() / Utf8(MCp_DiskCacheSubfolderName(name)) / Utf8(name);
  fs::create_directories(at.parent_path());
  fs::create_symlink(NativeOf(target), at);
  std::map<std::string, std::string> const before = Listing(outside.path());

  WriteNow(stuff);

  EXPECT_TRUE(stuff->IsOnDisk());
  EXPECT_FALSE(fs::is_symlink(at));
  EXPECT_EQ(stuff->GetDiskCacheFile().NativePath(), at.string());
  EXPECT_EQ(Bag()->GetCurrentDiskCacheSize(), 1000);
  ExpectDiskSizeIsTheReferencedFiles();
  EXPECT_EQ(Listing(outside.path()), before);
  ASSERT_TRUE(stuff->FreeUpAsMuchAsPossible(true));
  EXPECT_TRUE(Served(stuff->GetGuid(), 1, 1000));
  ExpectOnlyQuietReports();
}

// ---- The folder changes behind the cache's back ----------------------------------------

// A folder that cannot be listed ends the scan's walk quietly, deleting nothing; the files
// it could not see are entered by a run that can.
TEST_F(BadInput, FilesAScanCouldNotListAreEnteredByALaterRun) {
  Guid const first = Guid::CreateUnique();
  Guid second = Guid::CreateUnique();
  File const firstFile = mc_test::PlantBytesFile(Folder(), first, 1, 100, kAppVersion);
  File secondFile = mc_test::PlantBytesFile(Folder(), second, 2, 200, kAppVersion);
  while (secondFile.GetDir() == firstFile.GetDir()) { // in another subfolder
    secondFile.Delete();
    second = Guid::CreateUnique();
    secondFile = mc_test::PlantBytesFile(Folder(), second, 2, 200, kAppVersion);
  }

  host_test::FailFileOps({host_test::FileOp::kList, EIO, Folder().FullPath()});
  SortDir()->ScanDiskCacheDir();
  EXPECT_EQ(host_test::PendingFileFaults(), 0);
  EXPECT_EQ(Bag()->GetItemCount(), 0u);

  // However long ago an unlisted file arrived, a later run enters it: a walk that skipped a
  // folder leaves the scan's watermark where it was. Birth times come from the kernel and
  // the watermark from the real clock, so the test waits out the watermark's one-second
  // margin for real, to make the file older than the next walk's start.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  host_test::FailFileOps({host_test::FileOp::kList, EACCES, firstFile.GetDir().FullPath()});
  SortDir()->ScanDiskCacheDir();
  EXPECT_EQ(host_test::PendingFileFaults(), 0);
  EXPECT_TRUE(SortDir()->GetGroup(first).empty());
  EXPECT_EQ(SortDir()->GetGroup(second).size(), 1u);

  SortDir()->ScanDiskCacheDir();
  EXPECT_TRUE(firstFile.Exists());
  EXPECT_TRUE(secondFile.Exists());
  EXPECT_TRUE(Served(first, 1, 100));
  EXPECT_TRUE(Served(second, 2, 200));
  EXPECT_EQ(Bag()->GetCurrentDiskCacheSize(), 300);
  ExpectOnlyQuietReports();
}

TEST_F(BadInput, TheCacheFolderDeletedWhileTheModuleRunsIsMadeAgain) {
  struct Case {
    char const* what;
    std::function<fs::path()> target;
  };
  Case const cases[] = {
      {"this machine's folder", [] { return FolderPath(); }},
      {"the product folder", [this] { return Product().parent_path(); }},
  };
  uint32_t id = 0;
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    MC_StuffPtr const onDiskOnly = Written(++id, 10000);
    Guid const guid = onDiskOnly->GetGuid();
    ASSERT_TRUE(onDiskOnly->FreeUpAsMuchAsPossible(true));
    MC_StuffPtr const inMemory = Written(++id, 20000);
    fs::remove_all(c.target());

    // The item only on disk can't be read: its request renders it again and writes it to
    // a folder made anew.
    MC_ScCheckout receipt;
    ASSERT_EQ(receipt.FindAndCheckout(mc_test::BytesKey(guid, id - 1, 10000), kRequestFlags),
              MC_CheckoutResult_CREATED_NEW_PENDING);
    EXPECT_FALSE(onDiskOnly->IsOnDisk());
    receipt.GetStuff()->SetStuffDataFromPendingRender(new BytesPayload(id - 1, 10000), Zero());
    MC_StuffPtr const again = receipt.GetStuffPtr();
    receipt.Checkin();
    WriteNow(again);
    EXPECT_TRUE(again->GetDiskCacheFile().Exists());

    // Background writes and scans go on.
    MC_StuffPtr const later = AddBytes(++id, 30000);
    later->MaybeWriteToDisk(boost::posix_time::seconds(10));
    DrainDiskJobs();
    EXPECT_TRUE(later->GetDiskCacheFile().Exists());
    SortDir()->ScanDiskCacheDir();
    EXPECT_EQ(Bag()->FindDiskCacheSizeAcrossVersions(), WalkThisMachine());

    // The item still in memory has lost its file; evicting it takes out what it counted.
    EXPECT_FALSE(inMemory->GetDiskCacheFile().Exists());
    inMemory->DeleteDiskCacheFile();
    EXPECT_EQ(Bag()->GetCurrentDiskCacheSize(), 10000 + 30000);
    ExpectDiskSizeIsTheReferencedFiles();
    EXPECT_TRUE(Temporaries().empty());

    Bag()->PurgeAllDiskCaches([](int, int) {}, /*alsoOtherVersions=*/false);
    EXPECT_TRUE(fs::is_directory(FolderPath()));
    EXPECT_TRUE(fs::is_empty(FolderPath()));
    EXPECT_EQ(Bag()->GetCurrentDiskCacheSize(), 0);
    Bag()->PurgeAllMemoryCaches();
  }
  ExpectOnlyQuietReports();
}

// Makes the cache's folders read-only for this thread. The tests run as root in CI, where
// permission bits stop nothing: this thread then takes the file-system identity of an
// unprivileged user (setfsuid acts on the calling thread only, and drops the capabilities
// that override permissions), so the bits are enforced for every write made on it.
class ScReadOnlyFolders {
public:
  explicit ScReadOnlyFolders(fs::path root, fs::path folder)
      : root_(std::move(root)), folder_(std::move(folder)) {
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    for (fs::directory_entry const& e : fs::recursive_directory_iterator(folder_))
      if (e.is_directory())
        fs::permissions(e.path(), kWrite, fs::perm_options::remove);
    fs::permissions(folder_, kWrite, fs::perm_options::remove);
    if (::geteuid() == 0) {
      ::setfsgid(kNobody);
      ::setfsuid(kNobody);
      enforced_ = ::setfsuid(static_cast<uid_t>(-1)) == kNobody;
    } else {
      enforced_ = true;
    }
  }
  ~ScReadOnlyFolders() {
    if (::geteuid() == 0) {
      ::setfsuid(0);
      ::setfsgid(0);
    }
    fs::permissions(folder_, kWrite, fs::perm_options::add);
    for (fs::directory_entry const& e : fs::recursive_directory_iterator(folder_))
      if (e.is_directory())
        fs::permissions(e.path(), kWrite, fs::perm_options::add);
  }
  ScReadOnlyFolders(ScReadOnlyFolders const&) = delete;
  ScReadOnlyFolders& operator=(ScReadOnlyFolders const&) = delete;
  // False when this thread could not give up the privilege that overrides the bits.
  bool Enforced() const { return enforced_; }

private:
  static constexpr fs::perms kWrite =
      fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
  static constexpr uid_t kNobody = 65534;
  fs::path root_, folder_;
  bool enforced_ = false;
};

TEST_F(BadInput, AReadOnlyFolderFailsWritesCleanlyAndStillServesReads) {
  MC_StuffPtr const onDisk = Written(1, 10000);
  ASSERT_TRUE(onDisk->FreeUpAsMuchAsPossible(true));
  File const foreign =
      mc_test::PlantBytesFile(Folder(), Guid::CreateUnique(), 2, 100, kAppVersion ^ (1u << 19));
  MC_StuffPtr const unwritten = AddBytes(3, 20000);
  std::vector<File> const filesBefore = FilesOnDisk();
  {
    ScReadOnlyFolders const readOnly(root_.path(), FolderPath());
    if (!readOnly.Enforced())
      GTEST_SKIP() << "this thread cannot give up the privilege that overrides permissions";
    WriteNow(unwritten);
    EXPECT_FALSE(unwritten->IsOnDisk());
    EXPECT_EQ(FilesOnDisk(), filesBefore);
    EXPECT_EQ(Bag()->GetCurrentDiskCacheSize(), 10000);

    EXPECT_TRUE(Served(onDisk->GetGuid(), 1, 10000)); // the time stamp fails, the read does not
    SortDir()->ScanDiskCacheDir(); // the foreign file can't be deleted: it stays, unentered
    EXPECT_TRUE(foreign.Exists());
    EXPECT_EQ(Bag()->GetItemCount(), 2u);

    // A file that can't be deleted still leaves the count with its item.
    onDisk->DeleteDiskCacheFile();
    EXPECT_EQ(Bag()->GetCurrentDiskCacheSize(), 0);
    ExpectDiskSizeIsTheReferencedFiles();
  }
  WriteNow(unwritten); // writable again: nothing was left behind that blocks the write
  EXPECT_TRUE(unwritten->IsOnDisk());
  ExpectDiskSizeIsTheReferencedFiles();
  ExpectOnlyQuietReports();
}

// ---- A full volume -------------------------------------------------------------------------

// Writes part of its bytes, then fails the way the host's stream does when the volume is
// full.
class DiskFullPayload : public BytesPayload {
public:
  using BytesPayload::BytesPayload;
  void Write(voredod::OByteStream& out) const override {
    std::vector<unsigned char> const part = Expected(Id(), GetApproximateMemorySize() / 2);
    out.Write(part.data(), part.size());
    throw voredod::kHostErr_DiskFull;
  }
};

class FullVolume : public BadInput {
protected:
  static std::set<std::string> Paths() {
    std::set<std::string> out;
    for (File const& file : FilesOnDisk())
      out.insert(file.NativePath());
    return out;
  }
  // The space control cannot foresee every full volume (another process fills it between
  // its check and the write): the write then fails cleanly, and the next one that fits
  // works once room was made.
  static void ExpectTheWriteFailsCleanly(MC_StuffPtr const& tooBig, MC_StuffPtr const& written,
                                         MC_StuffPtr const& fits) {
    int64_t const size = Bag()->GetCurrentDiskCacheSize();
    std::set<std::string> const files = Paths();
    WriteNow(tooBig);
    EXPECT_FALSE(tooBig->IsOnDisk());
    EXPECT_EQ(Bag()->GetCurrentDiskCacheSize(), size);
    EXPECT_EQ(Paths(), files) << "a temporary file was left behind";
    ExpectDiskSizeIsTheReferencedFiles();

    written->DeleteDiskCacheFile(); // room made, as the space control would
    WriteNow(fits);
    EXPECT_TRUE(fits->IsOnDisk());
    ExpectDiskSizeIsTheReferencedFiles();
    ExpectOnlyQuietReports();
  }
};

TEST_F(FullVolume, AWriteFailingWithTheDiskFullCodeLeavesNothingBehind) {
  MC_StuffPtr const written = Written(1, 10000);
  MC_StuffPtr const tooBig(new MC_Stuff(new DiskFullPayload(2, 50000)));
  tooBig->AddToBagAndSortDir(Bag(), Zero());
  ExpectTheWriteFailsCleanly(tooBig, written, AddBytes(3, 5000));
}

// Every step of a write that the volume or the device can fail, through the host's fault
// controls (so it runs on any machine): the bytes meet a full volume, or the temporary file
// cannot be made, synced or renamed, or the rename cannot be made durable.
TEST_F(FullVolume, EveryFailingStepOfAWriteLeavesNothingBehind) {
  using host_test::FileOp;
  struct Case {
    char const* what;
    FileOp op;
    int err;
    int skip;
  };
  Case const cases[] = {
      {"the volume fills up", FileOp::kWrite, ENOSPC, 0},
      {"the quota is used up", FileOp::kWrite, EDQUOT, 0},
      {"the temporary file cannot be made", FileOp::kCreate, EACCES, 0},
      {"its bytes cannot be synced", FileOp::kSync, EIO, 0},
      {"it cannot be renamed", FileOp::kRename, EIO, 0},
      // The file's own sync goes through; the folder's, after the rename, fails.
      {"the rename cannot be made durable", FileOp::kSync, EIO, 1},
  };
  uint32_t id = 0;
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    MC_StuffPtr const written = Written(++id, 10000);
    MC_StuffPtr const failing = AddBytes(++id, 50000);
    Dir const subfolder(Folder(), MCp_DiskCacheSubfolderName(mc_test::CacheFileName(
                                      failing->GetGuid(), id, 50000, kAppVersion)));
    subfolder.Create(); // so that the faults meet the write, not the making of its folder
    host_test::FailFileOps({c.op, c.err, subfolder.FullPath(), 1, c.skip});
    ExpectTheWriteFailsCleanly(failing, written, AddBytes(++id, 5000));
    EXPECT_EQ(host_test::PendingFileFaults(), 0);
  }
}

// A real full volume: a small memory file system, where the machine lets the test mount one.
TEST_F(FullVolume, AWriteToAFullFileSystemLeavesNothingBehind) {
  fs::path const small = root_ / "small";
  fs::create_directories(small);
  if (::mount("mc-test", small.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k") != 0)
    GTEST_SKIP() << "mounting a file system is not allowed here: " << std::strerror(errno);
  struct Unmount {
    fs::path path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } const unmount{small};
  Bag()->SetDiskCacheInfo(Dir(voredod::UTF8to16(small.string())), kLimitMB, kAppVersion);
  MC_StuffPtr const written = Written(1, 100000);
  ExpectTheWriteFailsCleanly(AddBytes(2, 200000), written, AddBytes(3, 150000));
}

} // namespace
