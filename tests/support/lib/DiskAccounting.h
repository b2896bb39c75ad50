// The disk accounting invariant of a quiescent cache (no job running, nothing in flight):
// the bag's disk size is the sum of the sizes of the files its items reference, no two
// items share a file, every referenced file exists and, when asked, every finished file in
// the folder belongs to an item.
#pragma once

#include <string>
#include <vector>

namespace mc_support {

enum class FolderCheck {
  kReferencedOnly,      // the referenced files alone
  kEveryFileReferenced, // also: no file of the folder is unreferenced (temporaries aside)
};

// What is wrong, one line of text per problem; empty when the accounting holds.
std::vector<std::string> DiskAccountingProblems(FolderCheck folder);

} // namespace mc_support
