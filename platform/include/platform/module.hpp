#pragma once
// Libraries the window does not need to appear (HTTP and TLS, the signature check, rarer image
// codecs) live in shared modules of our own beside the executable, loaded on first use. A module
// offers one table of functions through one exported entry that checks the interface version.
// A missing or broken module leaves the table null: each request answers its own failure and
// the reason is logged once. Test programs and tools link the same tables in-process instead
// (the CMake property NALVO_LOADS_MODULES picks which), and tests may put any table in place.
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include <dlfcn.h>

#include <platform/result.hpp>

namespace platform::modules {

struct ModuleFile {
    const char* what;   // for the diagnostic line: "HTTP", "signature", ...
    const char* file;   // beside the executable
    const char* entry;  // extern "C" const Table* entry(int interface_version)
    int version;
};

inline std::filesystem::path beside_executable(const char* file) {
    std::error_code error;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return file;
    return executable.parent_path() / file;
}

// The table the module at path offers, or why it offers none. Never closed: what the module
// made may outlive any caller.
template <class Table>
Result<const Table*> load_module(const std::filesystem::path& path, const ModuleFile& module) {
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        return fail(why ? why : path.string() + ": cannot be loaded");
    }
    using Entry = const Table* (*)(int);
    auto entry = reinterpret_cast<Entry>(::dlsym(handle, module.entry));
    if (!entry) return fail(path.string() + ": no module entry");
    const Table* table = entry(module.version);
    if (!table) return fail(path.string() + ": built for another shell");
    return table;
}

// The module beside the executable, or null with the reason logged.
template <class Table>
const Table* load_module_beside_executable(const ModuleFile& module) {
    auto loaded = load_module<Table>(beside_executable(module.file), module);
    if (!loaded)
        std::fprintf(stderr, "[Nalvo native] %s module unavailable: %s\n", module.what, loaded.error().c_str());
    return loaded.value_or(nullptr);
}

// One table per process: the first call takes it from the program's provider (the module file,
// or the tables linked in), later calls answer the same. Safe from any thread.
template <class Table>
class ModuleSlot {
public:
    using Provider = const Table* (*)();
    explicit ModuleSlot(Provider provider) : provider_(provider) {}

    const Table* get() {
        std::lock_guard guard(lock_);
        if (!table_) table_ = provider_();
        return *table_;
    }
    // Tests: a table of their own, or null for a missing module.
    void replace(const Table* table) {
        std::lock_guard guard(lock_);
        table_ = table;
    }

private:
    Provider provider_;
    std::mutex lock_;
    std::optional<const Table*> table_;  // empty: not asked yet
};

} // namespace platform::modules
