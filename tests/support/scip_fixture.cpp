/*
 * Converts SCIP messages between text and wire form by running protoc with the input on standard
 * input and taking the result from standard output. Both directions share one runner, and so the
 * same schema and the same exceptions.
 */
#include "support/scip_fixture.hpp"

#include "base/files.hpp"
#include "base/process.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <stdexcept>

namespace tamrow::testing {

namespace {

// protoc `--encode` or `--decode` of `input` as one message of the test schema.
std::string run_protoc(std::string_view mode, std::string_view input, std::string_view message) {
  const char* path = std::getenv("PATH");
  // Checked first so that a missing protoc names the package to install; an unset PATH counts as
  // empty.
  if (!proc::find_program_on_path("protoc", path != nullptr ? path : ""))
    throw std::runtime_error(
        "protoc is not on PATH: install the Debian package protobuf-compiler (scripts/setup does); "
        "the SCIP fixtures are encoded with it");
  const std::filesystem::path proto_dir = std::filesystem::path(TAMROW_SOURCE_DIR) / "tests/support";
  proc::RunOptions o;
  // protoc needs the schema to lie under an -I directory. Mode "encode" with message "Index" gives
  // --encode=tamrow_test.Index.
  o.argv = {"protoc", "-I" + proto_dir.string(), fmt::format("--{}=tamrow_test.{}", mode, message),
            (proto_dir / "scip_test.proto").string()};
  o.stdin_mode = proc::Input::Bytes;
  o.stdin_data = std::string(input);
  auto r = proc::run(o);
  if (!r) throw std::runtime_error("run protoc: " + r.error().message());
  if (!r->success()) throw std::runtime_error(fmt::format("protoc --{} failed ({}): {}", mode, r->describe(), r->err));
  return r->out;
}

}  // namespace

std::string encode_scip_text(std::string_view text, std::string_view message) {
  return run_protoc("encode", text, message);
}

std::string decode_scip_bytes(std::string_view bytes, std::string_view message) {
  return run_protoc("decode", bytes, message);
}

void write_scip_fixture(const std::filesystem::path& path, std::string_view text, std::string_view message) {
  auto st = fs::write_file_atomic(path, encode_scip_text(text, message));
  if (!st) throw std::runtime_error("write SCIP fixture: " + st.error().message());
}

}  // namespace tamrow::testing
