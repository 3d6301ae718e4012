#pragma once
// A layer over SQLite's page cache whose truncation looks up only the pages
// it drops (see sqlite_page_cache.cpp), so that a large cache costs no walk
// of itself at commits.

namespace tamrow::sqlite {

// Puts the layer in place for the whole process; true when it took. Called
// once, before SQLite's first use.
bool use_page_cache_with_cheap_truncation();

}  // namespace tamrow::sqlite
