#pragma once
// SCIP index fixtures written as Protocol Buffers text and encoded by
// Debian's `protoc` against tests/support/scip_test.proto, so the bytes the
// reader meets come from an encoder that is not ours.

#include <filesystem>
#include <string>
#include <string_view>

namespace tamrow::testing {

// The wire bytes of `text` as the message `message` ("Index",
// "UnpackedIndex", ...). Throws, naming the package to install, when protoc
// is missing, and with protoc's message when it refuses the text.
std::string encode_scip_text(std::string_view text, std::string_view message = "Index");

// protoc's own reading of `bytes` as `message`, in its text form: the
// oracle the wire reader is checked against.
std::string decode_scip_bytes(std::string_view bytes, std::string_view message = "Index");

// encode_scip_text, written to `path`.
void write_scip_fixture(const std::filesystem::path& path, std::string_view text,
                        std::string_view message = "Index");

}  // namespace tamrow::testing
