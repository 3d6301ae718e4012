#pragma once
// A minimal binding of the ONNX Runtime C interface, opened at run time with
// dlopen so that the programs neither link the runtime nor fail to start
// without it. It covers what the entailment scorer needs: one environment
// per process, sessions from a model file, 64-bit integer input tensors and
// a float output.
//
// The library is TAMROW_ORT_LIBRARY when set and not empty, else the copy
// that scripts/setup installs under the user's cache directory. A missing or
// unusable library is an ordinary error of the load; nothing else depends on
// it.

#include "base/result.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamrow::ml {

inline constexpr const char* kOrtLibraryEnv = "TAMROW_ORT_LIBRARY";
// The runtime release scripts/setup installs (scripts/setup.d/onnxruntime).
inline constexpr std::string_view kOrtVersion = "1.31.1";

// TAMROW_ORT_LIBRARY when set and not empty; else
// <XDG_CACHE_HOME, when absolute, or ~/.cache>/tamrow/onnxruntime/<version>/libonnxruntime.so.1.
std::filesystem::path ort_library_path();

struct OrtRuntime;

// The library at `path` with its C interface and the process's environment.
// Loaded once per path; the library stays loaded for the life of the
// process (the runtime keeps global state that must not be unloaded).
Res<std::shared_ptr<const OrtRuntime>> load_ort_runtime(const std::filesystem::path& path);
// The runtime's own version text ("1.31.1").
std::string ort_version(const OrtRuntime& rt);

// An input or output value; move-only, released when dropped. An input
// tensor borrows the data it was made from, which must outlive it.
class OrtTensor {
 public:
  OrtTensor() = default;
  OrtTensor(std::shared_ptr<const OrtRuntime> rt, void* value) : rt_(std::move(rt)), value_(value) {}
  OrtTensor(OrtTensor&& o) noexcept : rt_(std::move(o.rt_)), value_(std::exchange(o.value_, nullptr)) {}
  OrtTensor& operator=(OrtTensor&& o) noexcept;
  OrtTensor(const OrtTensor&) = delete;
  OrtTensor& operator=(const OrtTensor&) = delete;
  ~OrtTensor();

  void* get() const { return value_; }

 private:
  std::shared_ptr<const OrtRuntime> rt_;
  void* value_ = nullptr;
};

// A float tensor copied out of the runtime.
struct OrtFloats {
  std::vector<float> values;
  std::vector<std::int64_t> shape;
};

// "[5, 3]".
std::string format_shape(std::span<const std::int64_t> shape);

class OrtSession {
 public:
  // Where opening stopped, so callers can name the step.
  enum class Stage { Options, OptimisationLevel, Load };
  struct OpenError {
    Stage stage;
    Error error;
  };

  // Session options with `optimisation_level` (the runtime's numbering) and,
  // when `intra_op_threads` is above 0, that many threads for one operator
  // (else the runtime's own choice), then a session over the model file.
  static Result<OrtSession, OpenError> open(std::shared_ptr<const OrtRuntime> rt,
                                            const std::filesystem::path& model, int optimisation_level,
                                            int intra_op_threads = 0);

  OrtSession(OrtSession&&) noexcept;
  OrtSession& operator=(OrtSession&&) noexcept;
  OrtSession(const OrtSession&) = delete;
  OrtSession& operator=(const OrtSession&) = delete;
  ~OrtSession();

  // A tensor of 64-bit integers over `data` (borrowed), shaped `shape`.
  Res<OrtTensor> i64_tensor(std::span<std::int64_t> data, std::span<const std::int64_t> shape) const;

  // Runs the model on the named inputs and returns its first output. One run
  // at a time per session: callers serialise.
  Res<OrtTensor> run_first_output(std::span<const char* const> names, std::span<const OrtTensor* const> inputs);

  // The tensor's values as 32-bit floats, with its shape.
  Res<OrtFloats> read_floats(const OrtTensor& t) const;

  const std::string& first_output_name() const { return output_name_; }

 private:
  OrtSession(std::shared_ptr<const OrtRuntime> rt, void* session, void* memory_info, std::string output_name)
      : rt_(std::move(rt)), session_(session), memory_info_(memory_info), output_name_(std::move(output_name)) {}
  void release();

  std::shared_ptr<const OrtRuntime> rt_;
  void* session_ = nullptr;
  void* memory_info_ = nullptr;
  std::string output_name_;
};

}  // namespace tamrow::ml
