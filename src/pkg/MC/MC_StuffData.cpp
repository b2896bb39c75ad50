/*
 * Supplies base defaults that subclasses override: both match tests answer true, disk caching is
 * refused, and header, write and read do nothing. Factories live in one process-wide map, created
 * on first registration, keyed by the matchname converted to UTF-16; CreateSubclass looks one up
 * and calls it with a header.
 */
#include "MC_StuffData.h"

#include <AppServices.h>

MC_StuffData::FactoryMap* MC_StuffData::S_factory_funcsP = nullptr;

bool MC_StuffData::IdenticalRequest(MC_StuffData const*) const {
  return true;
}
bool MC_StuffData::CanSatisfyRequest(MC_StuffData const*) const {
  return true;
}
bool MC_StuffData::CanDiskCache() const {
  return false;
}
char const* MC_StuffData::GetSubclassMatchname() const {
  return nullptr;
}
void MC_StuffData::GetHeader(Header&) const {}
void MC_StuffData::Write(voredod::OByteStream&) const {}
void MC_StuffData::Read(voredod::IByteStream&) {}
void MC_StuffData::YourDiskCacheFileWasDeleted() const {}

void MC_StuffData::RegisterFactory(char const* matchname, Factory const& factory) {
  if (!S_factory_funcsP)
    S_factory_funcsP = new FactoryMap;
  (*S_factory_funcsP)[U_AsciiToUTF16String(matchname)] = factory;
}

boost::intrusive_ptr<MC_StuffData> MC_StuffData::CreateSubclass(char const* matchname,
                                                                Header const& header) {
  if (!S_factory_funcsP)
    return nullptr;
  // The key is converted the same way RegisterFactory converted it, so the lookup finds the stored
  // entry.
  auto const it = S_factory_funcsP->find(U_AsciiToUTF16String(matchname));
  // An empty boost::function counts as missing, since calling it would throw.
  if (it == S_factory_funcsP->end() || it->second.empty())
    return nullptr;
  return it->second(header);
}

void MC_StuffData::Death() {
  // Deleting null is a no-op, so a second Death call does nothing.
  delete S_factory_funcsP;
  S_factory_funcsP = nullptr;
}
