#pragma once
// Pillow (Debian's python3-pil) as an independent PNG reader. The test
// program defines TAMROW_PILLOW_DECODE, the path of pillow_decode.py.

#include "base/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tamrow::testing {

// Pillow's reading of a PNG: "width height mode", and the pixels as bytes.
struct Decoded {
  std::string header;
  std::vector<std::uint8_t> pixels;
};

inline Decoded pillow_decode(const std::string& png) {
  TempDir dir;
  dir.write("image.png", png);
  auto run = proc::run(proc::RunOptions{
      .argv = {"/usr/bin/python3", TAMROW_PILLOW_DECODE, (dir / "image.png").string(), (dir / "pixels").string()},
      .timeout = std::chrono::milliseconds(60000)});
  EXPECT_TRUE(run && run->exit_code == 0) << (run ? run->err : run.error().message());
  if (!run || run->exit_code != 0) return {};
  std::ifstream in(dir / "pixels", std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  const std::string raw = bytes.str();
  std::string header = run->out;
  while (!header.empty() && header.back() == '\n') header.pop_back();
  return Decoded{header, std::vector<std::uint8_t>(raw.begin(), raw.end())};
}

}  // namespace tamrow::testing
