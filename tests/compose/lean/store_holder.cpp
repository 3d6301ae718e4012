// Test helper: opens a Lean store read-write, as its writer would, writes
// one key that stays in the write-ahead log, prints "ready" and holds the
// store (and its lock) until its standard input closes.

#include "compose/lean/encoding.hpp"

#include <rocksdb/db.h>

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv) {
  namespace lay = tamrow::compose::lean::layout;
  if (argc != 2) return 2;
  rocksdb::DBOptions opts;
  std::vector<rocksdb::ColumnFamilyDescriptor> cfs;
  for (auto name : {lay::kCfDefault, lay::kCfId2Term, lay::kCfTerm2Id, lay::kCfSpo, lay::kCfPos})
    cfs.emplace_back(std::string(name), rocksdb::ColumnFamilyOptions());
  std::vector<rocksdb::ColumnFamilyHandle*> handles;
  rocksdb::DB* db = nullptr;
  auto st = rocksdb::DB::Open(opts, argv[1], cfs, &handles, &db);
  if (!st.ok()) {
    std::fprintf(stderr, "%s\n", st.ToString().c_str());
    return 1;
  }
  st = db->Put(rocksdb::WriteOptions(), handles[0], "holder", "writing");
  std::printf(st.ok() ? "ready\n" : "failed\n");
  std::fflush(stdout);
  char buf[64];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  for (auto* h : handles) (void)db->DestroyColumnFamilyHandle(h);
  (void)db->Close();
  delete db;
  return 0;
}
