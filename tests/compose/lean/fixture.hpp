#pragma once
// Shared fixtures of the Lean store tests.

#include <filesystem>
#include <map>
#include <string>

namespace tamrow::compose::lean::fixture {

inline constexpr const char* kNs = "https://tessaran.org/ontology#";

// Writes `<root>/<key>/store.oxi` from N-Triples text; fails the test on error.
std::filesystem::path make_store(const std::filesystem::path& root, const std::string& key,
                                 const std::string& ntriples);

// Every entry under `dir` (links not followed) with its type, mode, size,
// modification time and, for files, content digest: equal snapshots mean nothing
// was created, removed, written or touched.
std::map<std::string, std::string> snapshot(const std::filesystem::path& dir);

// One N-Triples line "<subject> <tes:local> object ." with object as written.
std::string decl(const std::string& subject, const std::string& local, const std::string& object);

}  // namespace tamrow::compose::lean::fixture
