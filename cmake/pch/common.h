// The headers that nearly every unit of the test build reads, parsed once
// for the whole build (see halvora_use_pch in cmake/halvora.cmake). Only the
// standard library and fmt: the JSON library stays behind kit's fence.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
