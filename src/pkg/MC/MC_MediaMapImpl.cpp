#include "MC_MediaMapImpl.h"

// The bridge lists nothing yet: every call answers as an empty map would.
namespace kx {

bool MC_MediaMapImpl::AddStuff(MC_StuffPtr const&) {
  return false;
}
bool MC_MediaMapImpl::RemoveStuff(MC_StuffPtr const& stuff) {
  return Purge(stuff);
}
bool MC_MediaMapImpl::Purge(MC_StuffPtr const&) {
  return false;
}
void MC_MediaMapImpl::Touch(MC_StuffPtr const&) {}
uint64_t MC_MediaMapImpl::GetMemorySizeInBytes() const {
  return 0;
}
uint64_t MC_MediaMapImpl::Size() const {
  return 0;
}
void MC_MediaMapImpl::Clear() {}

} // namespace kx

kx::MC_MediaMapImpl* GetMediaMap() {
  static kx::MC_MediaMapImpl map;
  return &map;
}

void MCp_ReleaseMediaMap() {}
uint64_t MCp_MediaMapSize() {
  return GetMediaMap()->GetMemorySizeInBytes();
}
