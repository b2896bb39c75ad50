// Fuzzes the scan's reading of file names: the input is the name of a file planted in the
// disk cache folder, which the one-file scan then enters, deletes or leaves alone.
//
// Invariants after each run: a name without the ".kxcache" extension (a temporary file, a
// stray) is neither entered nor deleted; a name with it is either entered as exactly one
// item or deleted; the bag's disk size is the sum of the sizes of the files its items
// reference.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "FuzzModule.h"

namespace {

using mc_fuzz::Check;

// Whether the name has the extension of a finished file. As for the host's files, the last
// "." starts the extension, except a leading one.
bool HasFinishedExtension(std::string const& name) {
  static std::string const kExtension = ".kxcache";
  size_t const dot = name.rfind('.');
  return dot != std::string::npos && dot > 0 &&
         name.compare(dot, std::string::npos, kExtension) == 0;
}

// One name the OS can hold in a folder.
bool IsFileName(std::string const& name) {
  return !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
         name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

// The file below `dir` (there is one), as a listing gives it: a name that is not valid
// UTF-8 still denotes its file exactly.
voredod::File ListedFile(voredod::Dir const& dir) {
  voredod::RecursiveFileIterator it(dir);
  Check(!it.Done(), "the planted file is not listed");
  return it.GetFile();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  mc_fuzz::Module& module = mc_fuzz::Module::Get();
  std::string const name(reinterpret_cast<char const*>(data), size);
  if (!IsFileName(name))
    return 0;

  voredod::Dir const subfolder(module.Folder(), u"zz");
  subfolder.Create();
  std::string const path = subfolder.NativePath() + "/" + name;
  int const fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  if (fd < 0)
    return 0;
  static char const kContent[] = "not a frame";
  Check(::write(fd, kContent, sizeof kContent) == static_cast<ssize_t>(sizeof kContent), "write");
  ::close(fd);

  voredod::File file = ListedFile(subfolder);
  MC_ScanOneDiskCacheFile(file);

  struct stat st;
  bool const exists = ::lstat(path.c_str(), &st) == 0;
  int references = 0;
  for (MC_StuffPtr const& stuff : MC_GlobalBag()->GetItems())
    if (stuff->GetDiskCacheFile().NativePath() == path)
      ++references;
  if (!HasFinishedExtension(name))
    Check(exists && references == 0, "a name without the extension was entered or deleted");
  else
    Check(exists ? references == 1 : references == 0,
          "a finished name was neither entered nor deleted");
  mc_fuzz::Module::CheckDiskAccounting();

  mc_fuzz::Module::Clear();
  ::unlink(path.c_str());
  return 0;
}
