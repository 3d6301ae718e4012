/*
 * Loads the ONNX Runtime library at run time, calls it through numbered slots of its function
 * table, and wraps the raw handles in move-only owners. load_ort_runtime() supplies the shared
 * runtime, OrtSession::open() builds a session on it, and a scoring run then goes through
 * i64_tensor(), run_first_output() and read_floats() in that order. Calls that return a status
 * pass it through OrtRuntime::take(), which converts it to text and releases it. Sessions and
 * tensors keep a pointer to the runtime because the functions that release their handles live in
 * its table.
 */
#include "ml/ort.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>

namespace tamrow::ml {

namespace {

// The C interface is a table of function pointers that the library hands out
// for a requested interface version. Every function used here exists since
// version 1 and keeps its slot in later tables, so asking for version 1 works
// with any release of the runtime.
constexpr std::uint32_t kApiVersion = 1;

// Slots of the functions used, counted from the start of the table.
enum Slot : std::size_t {
  // These numbers are positions in a binary interface, so a wrong one would call a different
  // function through the wrong signature. They must follow the order of the C table and not be
  // renumbered.
  kGetErrorMessage = 2,
  kCreateEnv = 3,
  kCreateSession = 7,
  kRun = 9,
  kCreateSessionOptions = 10,
  kSetSessionGraphOptimizationLevel = 23,
  kSetIntraOpNumThreads = 24,
  kSessionGetOutputCount = 31,
  kSessionGetOutputName = 37,
  kCreateTensorWithDataAsOrtValue = 49,
  kGetTensorMutableData = 51,
  kGetTensorElementType = 60,
  kGetDimensionsCount = 61,
  kGetDimensions = 62,
  kGetTensorShapeElementCount = 64,
  kGetTensorTypeAndShape = 65,
  kCreateCpuMemoryInfo = 69,
  kAllocatorFree = 76,
  kGetAllocatorWithDefaultOptions = 78,
  kReleaseEnv = 92,
  kReleaseStatus = 93,
  kReleaseMemoryInfo = 94,
  kReleaseSession = 95,
  kReleaseValue = 96,
  kReleaseTensorTypeAndShapeInfo = 99,
  kReleaseSessionOptions = 100,
};

// Enumeration values of the C interface.
constexpr int kLoggingLevelError = 3;
constexpr int kArenaAllocator = 1;
constexpr int kMemTypeDefault = 0;
// read_floats() compares the output's element type with this value before it treats the buffer as
// floats.
constexpr int kElementFloat = 1;
constexpr int kElementInt64 = 7;

using StatusPtr = void*;  // null on success; released by the caller otherwise

// Mirrors the C structure returned by OrtGetApiBase, so the order and signatures of its two
// pointers must not change.
struct ApiBase {
  const void* (*get_api)(std::uint32_t version);
  const char* (*get_version_string)();
};

}  // namespace

// What the sessions and tensors share: the dlopen handle, the function table, the library's own
// version text and the environment. The table and the version text point into the loaded library,
// so they are valid only while it stays loaded.
struct OrtRuntime {
  void* handle = nullptr;
  const void* const* table = nullptr;
  const char* version = "";
  void* env = nullptr;

  // Fn must be the exact C signature of the slot, since the cast cannot check it. A mismatch would
  // compile and then call the function with wrongly passed arguments.
  template <class Fn>
  Fn fn(Slot slot) const {
    return reinterpret_cast<Fn>(const_cast<void*>(table[slot]));
  }

  // The status's message, releasing the status; nothing for success.
  std::optional<std::string> take(StatusPtr st) const {
    if (st == nullptr) return std::nullopt;
    // The message belongs to the status, so it is copied into a string before the status is
    // released.
    std::string msg = fn<const char* (*)(const void*)>(kGetErrorMessage)(st);
    fn<void (*)(void*)>(kReleaseStatus)(st);
    return msg;
  }
};

std::filesystem::path ort_library_path() {
  if (const char* v = std::getenv(kOrtLibraryEnv); v != nullptr && *v != '\0') return v;
  std::filesystem::path cache;
  // A relative XDG_CACHE_HOME is ignored and HOME is tried next. Without a usable HOME the cache
  // path is relative to the working directory.
  if (const char* x = std::getenv("XDG_CACHE_HOME"); x != nullptr && *x == '/')
    cache = x;
  else if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0')
    cache = std::filesystem::path(h) / ".cache";
  else
    cache = ".cache";
  // With HOME=/home/u and no other variable set, this gives
  // /home/u/.cache/tamrow/onnxruntime/1.31.1/libonnxruntime.so.1.
  return cache / "tamrow" / "onnxruntime" / std::string(kOrtVersion) / "libonnxruntime.so.1";
}

Res<std::shared_ptr<const OrtRuntime>> load_ort_runtime(const std::filesystem::path& path) {
  // One environment per process is what the runtime expects, and its library
  // must not be unloaded while any of its threads may run: each loaded
  // runtime is kept until the process ends.
  static std::mutex mutex;
  // The map is allocated and not deleted, so no static destructor drops the runtimes at exit while
  // runtime threads may still be working.
  static auto* loaded = new std::map<std::string, std::shared_ptr<const OrtRuntime>>();
  // The lock is held through loading and environment creation, so two first callers with the same
  // path cannot both load it. The second one waits and finds the map entry.
  std::lock_guard lock(mutex);
  // The key is the path's text as given, so two spellings of one file count as two entries.
  if (auto it = loaded->find(path.native()); it != loaded->end()) return it->second;

  // RTLD_NOW makes unresolved symbols fail here, where they can be reported, instead of at a later
  // call. RTLD_LOCAL keeps the library's symbols out of the lookup of libraries loaded afterwards.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return failf("cannot load the ONNX Runtime library {} ({}); run scripts/setup or set {}", path.native(),
                 why != nullptr ? why : "unknown error", kOrtLibraryEnv);
  }
  auto get_base = reinterpret_cast<const ApiBase* (*)()>(dlsym(handle, "OrtGetApiBase"));
  if (get_base == nullptr) {
    dlclose(handle);
    return failf("{} is not an ONNX Runtime library (no OrtGetApiBase)", path.native());
  }
  const ApiBase* base = get_base();
  // get_api() gives null for a version the library does not support, which the next check reports
  // together with a missing base.
  const void* table = base != nullptr ? base->get_api(kApiVersion) : nullptr;
  if (table == nullptr) {
    dlclose(handle);
    return failf("{} does not offer version {} of the ONNX Runtime C interface", path.native(), kApiVersion);
  }
  auto rt = std::make_shared<OrtRuntime>();
  rt->handle = handle;
  rt->table = static_cast<const void* const*>(table);
  rt->version = base->get_version_string();
  auto create_env = rt->fn<StatusPtr (*)(int, const char*, void**)>(kCreateEnv);
  if (auto e = rt->take(create_env(kLoggingLevelError, "tamrow", &rt->env))) return failf("ort environment: {}", *e);
  // Only a fully set up runtime is remembered, so after a failure a later call with the same path
  // tries again.
  loaded->emplace(path.native(), rt);
  return std::shared_ptr<const OrtRuntime>(rt);
}

std::string ort_version(const OrtRuntime& rt) { return rt.version; }

std::string format_shape(std::span<const std::int64_t> shape) {
  std::string out = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i != 0) out += ", ";
    out += std::to_string(shape[i]);
  }
  return out + "]";
}

OrtTensor& OrtTensor::operator=(OrtTensor&& o) noexcept {
  if (this != &o) {
    // The old value is released through the old rt_, so this must come before rt_ is replaced.
    if (value_ != nullptr) rt_->fn<void (*)(void*)>(kReleaseValue)(value_);
    rt_ = std::move(o.rt_);
    value_ = std::exchange(o.value_, nullptr);
  }
  return *this;
}

OrtTensor::~OrtTensor() {
  // A moved-from or default tensor has a null value_ and may have a null rt_, so the check must
  // come before rt_ is used.
  if (value_ != nullptr) rt_->fn<void (*)(void*)>(kReleaseValue)(value_);
}

// Works on raw handles until the final line hands them to an OrtSession, so each failing return
// has to release what exists by then. The stage in the error tells the caller which step stopped:
// creating the options or setting threads is Options, and everything from session creation onwards
// is Load.
Result<OrtSession, OrtSession::OpenError> OrtSession::open(std::shared_ptr<const OrtRuntime> rt,
                                                         const std::filesystem::path& model, int optimisation_level,
                                                         int intra_op_threads) {
  auto fail_at = [](Stage stage, std::string msg) {
    return tl::unexpected(OpenError{stage, Error(std::move(msg))});
  };
  void* options = nullptr;
  if (auto e = rt->take(rt->fn<StatusPtr (*)(void**)>(kCreateSessionOptions)(&options)))
    return fail_at(Stage::Options, *e);
  auto release_options = [&] { rt->fn<void (*)(void*)>(kReleaseSessionOptions)(options); };
  if (auto e = rt->take(rt->fn<StatusPtr (*)(void*, int)>(kSetSessionGraphOptimizationLevel)(options, optimisation_level))) {
    release_options();
    return fail_at(Stage::OptimisationLevel, *e);
  }
  // Zero or a negative count leaves the runtime's own thread setting in place.
  if (intra_op_threads > 0) {
    if (auto e = rt->take(rt->fn<StatusPtr (*)(void*, int)>(kSetIntraOpNumThreads)(options, intra_op_threads))) {
      release_options();
      return fail_at(Stage::Options, *e);
    }
  }
  void* session = nullptr;
  auto create = rt->fn<StatusPtr (*)(const void*, const char*, const void*, void**)>(kCreateSession);
  auto created = rt->take(create(rt->env, model.c_str(), options, &session));
  // The options are needed only while the session is created, so releasing them before the result
  // is checked covers success and failure alike.
  release_options();
  if (created) return fail_at(Stage::Load, *created);

  // No destructor guards the session yet, so each error return below has to call this first.
  auto release_session = [&] { rt->fn<void (*)(void*)>(kReleaseSession)(session); };
  std::size_t outputs = 0;
  if (auto e = rt->take(rt->fn<StatusPtr (*)(const void*, std::size_t*)>(kSessionGetOutputCount)(session, &outputs))) {
    release_session();
    return fail_at(Stage::Load, *e);
  }
  // Output 0 is looked up by index below and is the one that runs request, so a model without
  // outputs is refused here.
  if (outputs == 0) {
    release_session();
    return fail_at(Stage::Load, "the model has no outputs");
  }
  void* allocator = nullptr;
  if (auto e = rt->take(rt->fn<StatusPtr (*)(void**)>(kGetAllocatorWithDefaultOptions)(&allocator))) {
    release_session();
    return fail_at(Stage::Load, *e);
  }
  char* name = nullptr;
  auto get_name = rt->fn<StatusPtr (*)(const void*, std::size_t, void*, char**)>(kSessionGetOutputName);
  if (auto e = rt->take(get_name(session, 0, allocator, &name))) {
    release_session();
    return fail_at(Stage::Load, *e);
  }
  // The runtime allocated the name with this allocator, so it is copied and then given back to the
  // same allocator.
  std::string output_name = name;
  (void)rt->take(rt->fn<StatusPtr (*)(void*, void*)>(kAllocatorFree)(allocator, name));  // freeing cannot matter here

  // Describes plain CPU memory. i64_tensor() passes it along to tell the runtime where the
  // borrowed buffers live, so the session keeps it for its whole life.
  void* memory_info = nullptr;
  if (auto e = rt->take(rt->fn<StatusPtr (*)(int, int, void**)>(kCreateCpuMemoryInfo)(kArenaAllocator, kMemTypeDefault,
                                                                                    &memory_info))) {
    release_session();
    return fail_at(Stage::Load, *e);
  }
  // From here on the OrtSession owns the session and the memory info, and its destructor releases
  // both.
  return OrtSession(std::move(rt), session, memory_info, std::move(output_name));
}

// Both handles are set to null in the source, so its destructor releases nothing and no handle is
// freed twice.
OrtSession::OrtSession(OrtSession&& o) noexcept
    : rt_(std::move(o.rt_)),
      session_(std::exchange(o.session_, nullptr)),
      memory_info_(std::exchange(o.memory_info_, nullptr)),
      output_name_(std::move(o.output_name_)) {}

OrtSession& OrtSession::operator=(OrtSession&& o) noexcept {
  if (this != &o) {
    // Must run first, since release() needs the old rt_ to free the old handles.
    release();
    rt_ = std::move(o.rt_);
    session_ = std::exchange(o.session_, nullptr);
    memory_info_ = std::exchange(o.memory_info_, nullptr);
    output_name_ = std::move(o.output_name_);
  }
  return *this;
}

OrtSession::~OrtSession() { release(); }

// The null checks come before any use of rt_, which is null in a moved-from session. Clearing the
// handles afterwards makes a second call do nothing.
void OrtSession::release() {
  if (session_ != nullptr) rt_->fn<void (*)(void*)>(kReleaseSession)(session_);
  if (memory_info_ != nullptr) rt_->fn<void (*)(void*)>(kReleaseMemoryInfo)(memory_info_);
  session_ = nullptr;
  memory_info_ = nullptr;
}

// The runtime keeps the pointer to data instead of copying it, so the buffer must stay alive and
// unmoved until the tensor is gone. The length is passed in bytes: 10 integers are 80 bytes.
Res<OrtTensor> OrtSession::i64_tensor(std::span<std::int64_t> data, std::span<const std::int64_t> shape) const {
  void* value = nullptr;
  auto create = rt_->fn<StatusPtr (*)(const void*, void*, std::size_t, const std::int64_t*, std::size_t, int, void**)>(
      kCreateTensorWithDataAsOrtValue);
  if (auto e = rt_->take(create(memory_info_, data.data(), data.size_bytes(), shape.data(), shape.size(),
                                kElementInt64, &value)))
    return fail(std::move(*e));
  return OrtTensor(rt_, value);
}

Res<OrtTensor> OrtSession::run_first_output(std::span<const char* const> names,
                                            std::span<const OrtTensor* const> inputs) {
  // The names and values are parallel arrays, but the run receives a single count for both, so a
  // shorter list of names would be read past its end.
  if (names.size() != inputs.size()) return failf("{} input names for {} inputs", names.size(), inputs.size());
  std::vector<const void*> values;
  values.reserve(inputs.size());
  for (const auto* t : inputs) values.push_back(t->get());
  const char* output_names[] = {output_name_.c_str()};
  // A null entry asks the runtime to allocate the output itself; the returned OrtTensor then owns
  // it.
  void* outputs[] = {nullptr};
  auto run = rt_->fn<StatusPtr (*)(void*, const void*, const char* const*, const void* const*, std::size_t,
                                const char* const*, std::size_t, void**)>(kRun);
  if (auto e = rt_->take(run(session_, nullptr, names.data(), values.data(), values.size(), output_names, 1, outputs)))
    return fail(std::move(*e));
  return OrtTensor(rt_, outputs[0]);
}

// Checks the element type first, then reads the shape and the element count, and copies the data
// last. The result therefore stays valid after the tensor is released.
Res<OrtFloats> OrtSession::read_floats(const OrtTensor& t) const {
  void* info = nullptr;
  if (auto e = rt_->take(rt_->fn<StatusPtr (*)(const void*, void**)>(kGetTensorTypeAndShape)(t.get(), &info)))
    return fail(std::move(*e));
  // Releases the type and shape info on each return below, including the early error returns.
  struct InfoGuard {
    const OrtRuntime& rt;
    void* info;
    ~InfoGuard() { rt.fn<void (*)(void*)>(kReleaseTensorTypeAndShapeInfo)(info); }
  } guard{*rt_, info};
  int type = 0;
  if (auto e = rt_->take(rt_->fn<StatusPtr (*)(const void*, int*)>(kGetTensorElementType)(info, &type)))
    return fail(std::move(*e));
  if (type != kElementFloat) return failf("the output holds elements of type {}, not 32-bit floats", type);
  std::size_t rank = 0;
  if (auto e = rt_->take(rt_->fn<StatusPtr (*)(const void*, std::size_t*)>(kGetDimensionsCount)(info, &rank)))
    return fail(std::move(*e));
  OrtFloats out;
  // The runtime writes rank dimensions straight into this buffer, so it must have that size before
  // the call.
  out.shape.resize(rank);
  if (auto e = rt_->take(
          rt_->fn<StatusPtr (*)(const void*, std::int64_t*, std::size_t)>(kGetDimensions)(info, out.shape.data(), rank)))
    return fail(std::move(*e));
  std::size_t count = 0;
  if (auto e = rt_->take(rt_->fn<StatusPtr (*)(const void*, std::size_t*)>(kGetTensorShapeElementCount)(info, &count)))
    return fail(std::move(*e));
  // An empty tensor returns its shape with no values, and the data pointer is not requested.
  if (count == 0) return out;
  void* data = nullptr;
  if (auto e = rt_->take(rt_->fn<StatusPtr (*)(void*, void**)>(kGetTensorMutableData)(t.get(), &data)))
    return fail(std::move(*e));
  const auto* f = static_cast<const float*>(data);
  // count is in elements, not bytes: a shape of [5, 3] copies 15 floats.
  out.values.assign(f, f + count);
  return out;
}

}  // namespace tamrow::ml
