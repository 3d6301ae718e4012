// SQLite's own page cache, with a truncation that costs what it drops.
//
// The cache SQLite ships forgets the pages past a new end of the file by
// walking its whole hash table whenever the highest page number it ever
// held lies far past that end. A b-tree balance that reorders the pages of
// a split parks a page for a moment under the number after the lock byte's
// page (262,145 with 4 KiB pages), far past the end of any smaller file, so
// nearly every commit after a split walks the whole cache: a cost in
// proportion to the cache's size at each such commit, which made a large
// cache dearer than the page reads it saves.
//
// This layer keeps, for each cache, a bitmap of every page number the cache
// was asked to make a page under or to move a page to. A truncation drops
// the pages of the numbers set at or past the new end, one look-up each,
// and clears them; the shipped cache does everything else. The map holds
// one bit per page number up to the highest, 32 KiB for the parked number.
#include "base/sqlite_page_cache.hpp"

#include <sqlite3.h>

#include <bit>
#include <cstdint>
#include <new>
#include <vector>

namespace tamrow::sqlite {

namespace {

sqlite3_pcache_methods2 shipped{};

struct Cache {
  sqlite3_pcache* inner = nullptr;
  std::vector<std::uint64_t> numbers;  // bit n: a page was made or moved under number n
  // False once a number could not be noted (no memory): truncations then go
  // to the shipped cache's own, which needs no map.
  bool mapped = true;

  void note(unsigned number) {
    if (!mapped) return;
    const std::size_t word = number / 64;
    try {
      if (word >= numbers.size()) numbers.resize(word + 1);
    } catch (const std::bad_alloc&) {
      mapped = false;
      numbers = {};
      return;
    }
    numbers[word] |= std::uint64_t{1} << (number % 64);
  }
};

Cache& of(sqlite3_pcache* cache) { return *reinterpret_cast<Cache*>(cache); }

int init(void*) { return shipped.xInit(shipped.pArg); }
void shutdown(void*) {
  if (shipped.xShutdown) shipped.xShutdown(shipped.pArg);
}

sqlite3_pcache* create(int page_size, int extra, int purgeable) {
  sqlite3_pcache* inner = shipped.xCreate(page_size, extra, purgeable);
  if (!inner) return nullptr;
  auto* cache = new (std::nothrow) Cache;
  if (!cache) {
    shipped.xDestroy(inner);
    return nullptr;
  }
  cache->inner = inner;
  return reinterpret_cast<sqlite3_pcache*>(cache);
}

void cache_size(sqlite3_pcache* cache, int pages) { shipped.xCachesize(of(cache).inner, pages); }
int page_count(sqlite3_pcache* cache) { return shipped.xPagecount(of(cache).inner); }

sqlite3_pcache_page* fetch(sqlite3_pcache* cache, unsigned number, int create_flag) {
  Cache& c = of(cache);
  sqlite3_pcache_page* page = shipped.xFetch(c.inner, number, create_flag);
  // A page found without leave to make one was made under a number noted then.
  if (page && create_flag != 0) c.note(number);
  return page;
}

void unpin(sqlite3_pcache* cache, sqlite3_pcache_page* page, int discard) {
  shipped.xUnpin(of(cache).inner, page, discard);
}

void rekey(sqlite3_pcache* cache, sqlite3_pcache_page* page, unsigned from, unsigned to) {
  Cache& c = of(cache);
  shipped.xRekey(c.inner, page, from, to);
  c.note(to);
}

// Drops every page numbered `limit` or more, as the shipped truncation does.
void truncate(sqlite3_pcache* cache, unsigned limit) {
  Cache& c = of(cache);
  if (!c.mapped) return shipped.xTruncate(c.inner, limit);
  for (std::size_t word = limit / 64; word < c.numbers.size(); ++word) {
    std::uint64_t bits = c.numbers[word];
    if (word == limit / 64) bits &= ~std::uint64_t{0} << (limit % 64);
    c.numbers[word] &= ~bits;
    while (bits != 0) {
      const auto number = static_cast<unsigned>(word * 64 + static_cast<unsigned>(std::countr_zero(bits)));
      bits &= bits - 1;
      if (sqlite3_pcache_page* page = shipped.xFetch(c.inner, number, 0)) shipped.xUnpin(c.inner, page, 1);
    }
  }
}

void destroy(sqlite3_pcache* cache) {
  Cache* c = &of(cache);
  shipped.xDestroy(c->inner);
  delete c;
}

void shrink(sqlite3_pcache* cache) { shipped.xShrink(of(cache).inner); }

}  // namespace

bool use_page_cache_with_cheap_truncation() {
  if (sqlite3_config(SQLITE_CONFIG_GETPCACHE2, &shipped) != SQLITE_OK || !shipped.xCreate) return false;
  static sqlite3_pcache_methods2 layered{};
  layered.iVersion = 1;
  layered.pArg = nullptr;
  layered.xInit = init;
  layered.xShutdown = shutdown;
  layered.xCreate = create;
  layered.xCachesize = cache_size;
  layered.xPagecount = page_count;
  layered.xFetch = fetch;
  layered.xUnpin = unpin;
  layered.xRekey = rekey;
  layered.xTruncate = truncate;
  layered.xDestroy = destroy;
  layered.xShrink = shrink;
  return sqlite3_config(SQLITE_CONFIG_PCACHE2, &layered) == SQLITE_OK;
}

}  // namespace tamrow::sqlite
