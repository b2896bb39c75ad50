// Storing bytes that were not rendered here (a file fetched from the shared tier) in the
// disk cache folder, through the background writer's own durable path. Not installed.
#pragma once

#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

#include "MC_Stuff.h"

class MC_Bag;

// Stores `length` bytes as the disk cache file `name` of `stuff` in `bag`'s folder, as the
// writer stores a payload: room made within the size limit, a temporary file, fdatasync,
// the rename, the folder synced; then the file is given to the item (or entered as the scan
// enters a file, when the item has left the cache). A failure deletes what it wrote
// (counted as the writer's deletions are) and returns false: the item is then served from
// memory alone. Runs without the module lock; never throws.
bool MCp_StoreFileDurably(MC_StuffPtr const& stuff, boost::shared_ptr<MC_Bag> const& bag,
                          std::u16string const& name, unsigned char const* bytes,
                          uint64_t length) noexcept;
