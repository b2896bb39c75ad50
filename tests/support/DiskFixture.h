// A module life with a real disk cache in a fresh temporary root: host state reset,
// captures on, a payload with real bytes registered, MC_Birth, SetDiskCacheInfo on the
// root, disk caching enabled. At the end: MC_StopAllAsyncWork, MC_Death, and a check that
// no item outlived the module.
#pragma once

#include <atomic>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include <ByteStreams.h>
#include <Files.h>
#include <HostTestControls.h>
#include <MC.h>
#include <MC_DiskCachePrivate.h>
#include <Strings.h>

#include "TempDir.h"

namespace mc_test {

// A payload with real bytes: `size` bytes derived from `id` and `level`. Identical when
// id, size and level match; a higher level of the same id and size satisfies a lower one
// (as a higher resolution of a frame serves a lower), with other bytes. Its header is the
// id and the size, and the level when it is not 0; Write writes the bytes, Read reads them
// back (and fails with kErrShort on a truncated file).
class BytesPayload : public MC_StuffData {
public:
  static constexpr char const* kMatchname = "Bytes";
  static constexpr int32_t kErrShort = -39;

  BytesPayload(uint32_t id, uint32_t size, bool filled = true, uint32_t level = 0)
      : id_(id), size_(size), level_(level) {
    if (filled)
      Fill();
  }
  static void Register() {
    MC_StuffData::RegisterFactory(kMatchname, [](Header const& h) -> MC_StuffDataPtr {
      voredod::IMemoryByteStream in(h);
      uint32_t const id = in.ReadUInt32();
      uint32_t const size = in.ReadUInt32();
      uint32_t const level = h.size() >= 12 ? in.ReadUInt32() : 0;
      return new BytesPayload(id, size, /*filled=*/false, level);
    });
  }
  // The bytes a payload of this id and size holds.
  static std::vector<unsigned char> Expected(uint32_t id, uint32_t size, uint32_t level = 0) {
    std::vector<unsigned char> bytes(size);
    uint32_t x = id * 2654435761u + 1 + level * 0x9E3779B9u;
    for (auto& b : bytes) {
      x = x * 1103515245u + 12345u;
      b = static_cast<unsigned char>(x >> 16);
    }
    return bytes;
  }
  bool HoldsExpectedBytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return in_memory_ && bytes_ == Expected(id_, size_, level_);
  }
  uint32_t Id() const { return id_; }
  uint32_t Level() const { return level_; }
  // Makes the next Write throw this code (0: none).
  void FailNextWrite(int32_t code) { fail_write_ = code; }
  std::atomic<int> reads{0}, writes{0};

  bool IdenticalRequest(MC_StuffData const* other) const override {
    auto const* key = dynamic_cast<BytesPayload const*>(other);
    return key && key->id_ == id_ && key->size_ == size_ && key->level_ == level_;
  }
  bool CanSatisfyRequest(MC_StuffData const* other) const override {
    auto const* key = dynamic_cast<BytesPayload const*>(other);
    return key && key->id_ == id_ && key->size_ == size_ && key->level_ <= level_;
  }
  uint32_t GetApproximateMemorySize() const override { return size_; }
  bool PurgeIfPossible() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!in_memory_)
      return false;
    in_memory_ = false;
    std::vector<unsigned char>().swap(bytes_);
    return true;
  }
  bool IsInMemory() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return in_memory_;
  }
  bool CanDiskCache() const override { return !GetNoDiskCache(); }
  char const* GetSubclassMatchname() const override { return kMatchname; }
  void GetHeader(Header& header) const override {
    voredod::OMemoryByteStream out;
    out.WriteUInt32(id_);
    out.WriteUInt32(size_);
    if (level_ != 0)
      out.WriteUInt32(level_);
    header = out.TakeBytes();
  }
  void Write(voredod::OByteStream& out) const override {
    ++const_cast<BytesPayload*>(this)->writes;
    if (int32_t const code = fail_write_.exchange(0))
      throw code;
    std::lock_guard<std::mutex> lock(mutex_);
    out.Write(bytes_.data(), bytes_.size());
  }
  void Read(voredod::IByteStream& in) override {
    ++reads;
    std::vector<unsigned char> bytes(size_);
    in.Read(bytes.data(), bytes.size());
    std::lock_guard<std::mutex> lock(mutex_);
    bytes_ = std::move(bytes);
    in_memory_ = true;
  }

private:
  void Fill() {
    bytes_ = Expected(id_, size_, level_);
    in_memory_ = true;
  }
  uint32_t const id_;
  uint32_t const size_;
  uint32_t const level_;
  mutable std::mutex mutex_;
  std::vector<unsigned char> bytes_;
  bool in_memory_ = false;
  mutable std::atomic<int32_t> fail_write_{0};
};

class DiskTest : public ::testing::Test {
protected:
  static constexpr unsigned kLimitMB = 64;
  // Version text "17" and an application version word that packs the number 17 the way
  // the purge reads it: bits 26-29 hold its upper four bits, bits 19-21 its lower three.
  static constexpr char const* kVersionText = "17";
  static constexpr uint32_t kAppVersion = ((17u & 0x78) << 23) | ((17u & 7) << 19);

  void SetUp() override {
    host_test::ResetAll();
    host_test::Capture(true);
    host_test::SetClientInternalVersion(kVersionText);
    host_test::SetComputerName(u"Studio 1");
    MCp_ResetScanStateForTesting();
    StartModule();
  }
  void TearDown() override {
    StopModule();
    EXPECT_EQ(MC_GetStuffCount(), 0u) << "items outlived the module";
    host_test::ResetAll();
  }
  void StartModule(bool headless = true) {
    BytesPayload::Register();
    MC_Birth(headless);
    Bag()->SetDiskCacheInfo(voredod::Dir(Root()), kLimitMB, kAppVersion);
    Bag()->EnableDiskCache(true);
  }
  void StopModule() {
    MC_StopAllAsyncWork();
    MC_Death();
  }
  // Waits until every queued background disk job has run (resuming the executor if a
  // foreground read or a synchronous write had paused it).
  static void DrainDiskJobs() { MC_WaitForBackgroundDiskWork(); }

  std::u16string Root() const { return voredod::UTF8to16(root_.path().string()); }
  static voredod::Dir Folder() { return Bag()->GetDiskCacheDirSpec(); }
  // Every file below the disk cache folder.
  static std::vector<voredod::File> FilesOnDisk() {
    std::vector<voredod::File> files;
    for (voredod::RecursiveFileIterator it(Folder()); !it.Done(); it.Next())
      files.push_back(it.GetFile());
    return files;
  }
  static boost::shared_ptr<MC_Bag> Bag() { return MC_GlobalBag(); }
  // The item of the bag whose disk cache file is at `path` (native form), or null.
  static MC_StuffPtr ItemOfFile(std::string const& path) {
    for (MC_StuffPtr const& stuff : Bag()->GetItems())
      if (stuff->GetDiskCacheFile().NativePath() == path)
        return stuff;
    return nullptr;
  }
  // The bag's disk size is the sum of the sizes of the files its items reference.
  static void ExpectDiskSizeIsTheReferencedFiles() {
    int64_t sum = 0;
    for (MC_StuffPtr const& stuff : Bag()->GetItems())
      if (voredod::File const file = stuff->GetDiskCacheFile(); !file.IsEmpty())
        sum += static_cast<int64_t>(file.Size());
    EXPECT_EQ(Bag()->GetCurrentDiskCacheSize(), sum);
  }
  static boost::shared_ptr<MC_SortDir> SortDir() { return MC_GlobalSortDir(); }
  static boost::posix_time::time_duration Zero() { return boost::posix_time::time_duration(); }

  // A new item with real bytes, added to the cache.
  static MC_StuffPtr AddBytes(uint32_t id, uint32_t size) {
    MC_StuffPtr const stuff(new MC_Stuff(new BytesPayload(id, size)));
    stuff->AddToBagAndSortDir(Bag(), Zero());
    return stuff;
  }
  // Writes an item now, on this thread, as a synchronous check-in would.
  static void WriteNow(MC_StuffPtr const& stuff) {
    ASSERT_EQ(stuff->Checkout(MC_CheckoutFlag_READ_ONLY), 1);
    stuff->Checkin(MC_CheckinFlag_WRITE_TO_DISK_NOW | MC_CheckinFlag_NO_TOUCH, Zero());
  }
  // A new item with real bytes, added to the cache, written to disk and still in memory.
  static MC_StuffPtr Written(uint32_t id, uint32_t size) {
    MC_StuffPtr const stuff = AddBytes(id, size);
    WriteNow(stuff);
    EXPECT_TRUE(stuff->IsOnDisk());
    return stuff;
  }

  TempDir root_;
};

} // namespace mc_test
