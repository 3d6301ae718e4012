#pragma once
// A whole CSV file read into records, on libcsv: comma separated,
// double-quoted fields (a doubled quote is one quote; quoted fields may hold
// separators and line breaks), records ended by LF, CR or CRLF, empty lines
// skipped, a leading UTF-8 byte-order mark ignored. The first record is the
// header; every record must have as many fields as the header; every field
// must be UTF-8 and is trimmed of white space.

#include "base/result.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::extract {

struct CsvTable {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;
};

struct CsvError {
  // 0: the header; k: the k-th data record (counting from 1).
  std::size_t record = 0;
  std::string message;
};

Result<CsvTable, CsvError> read_csv(std::string_view bytes);

}  // namespace tamrow::extract
