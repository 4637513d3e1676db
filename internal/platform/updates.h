// Where a new server build waits for the desktop shell: the server stages
// it under this name in the "updates" folder of the data directory, and the
// shell swaps it in before it next starts the server. One name for both
// sides, and the build's own system and processor for the release check.
#pragma once

#include <string_view>

namespace internal::platform {

inline constexpr std::string_view kUpdatesDirName = "updates";
inline constexpr std::string_view kPendingCoreName = "pending-HalvoraCore";

// What the release check asks for: this build's system and processor.
inline constexpr std::string_view kReleaseOS = "linux";
#if defined(__x86_64__)
inline constexpr std::string_view kReleaseArch = "amd64";
#elif defined(__aarch64__)
inline constexpr std::string_view kReleaseArch = "arm64";
#elif defined(__i386__)
inline constexpr std::string_view kReleaseArch = "386";
#elif defined(__riscv) && __riscv_xlen == 64
inline constexpr std::string_view kReleaseArch = "riscv64";
#else
inline constexpr std::string_view kReleaseArch = "unknown";
#endif

}  // namespace internal::platform
