/*
 * Checks the bag's disk accounting against the files themselves. SumReferenced walks the items
 * once, adding each referenced file's size and recording its path. DiskAccountingProblems then
 * compares that sum with the bag's counted size and, when asked, walks the folder for files no
 * item names, returning every problem as text instead of stopping at the first.
 */
#include "DiskAccounting.h"

#include <set>

#include <Files.h>
#include <MC.h>
#include <MC_DiskCacheFormat.h>

namespace mc_support {

namespace {

// Adds the sizes of the files the bag's items reference, collecting their paths; notes
// shared and missing files.
int64_t SumReferenced(std::set<std::string>& files, std::vector<std::string>& problems) {
  int64_t referenced = 0;
  for (MC_StuffPtr const& stuff : MC_GlobalBag()->GetItems()) {
    voredod::File const file = stuff->GetDiskCacheFile();
    if (file.IsEmpty())
      continue;
    // A shared file's size is still added once per item, so sharing also inflates the sum.
    if (!files.insert(file.NativePath()).second)
      problems.push_back("two items share a file: " + file.NativePath());
    try {
      referenced += static_cast<int64_t>(file.Size());
    } catch (int32_t code) {
      problems.push_back("an item references a missing file (" + std::to_string(code) +
                         "): " + file.NativePath());
    }
  }
  return referenced;
}

} // namespace

std::vector<std::string> DiskAccountingProblems(FolderCheck folder) {
  std::vector<std::string> problems;
  std::set<std::string> files;
  int64_t const referenced = SumReferenced(files, problems);
  int64_t const counted = MC_GlobalBag()->GetCurrentDiskCacheSize();
  if (counted != referenced)
    problems.push_back("the disk size " + std::to_string(counted) +
                       " is not the sum of the referenced files " + std::to_string(referenced));
  if (folder == FolderCheck::kEveryFileReferenced) {
    for (voredod::RecursiveFileIterator it(MC_GlobalBag()->GetDiskCacheDirSpec()); !it.Done();
         it.Next()) {
      voredod::File const file = it.GetFile();
      // Paths are compared as native strings, the same form SumReferenced stored; files with the
      // temporary extension are never reported.
      if (file.GetExtension() != MCp_kTemporarySuffix && !files.count(file.NativePath()))
        problems.push_back("unreferenced file " + file.NativePath());
    }
  }
  return problems;
}

} // namespace mc_support
