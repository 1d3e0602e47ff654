// The text of the headers generated native sources include, embedded at
// build time from src/native/native_abi.h and src/nativegen/block_runtime.h.
#pragma once

#include <string_view>

namespace corvanta::nativegen {

extern const std::string_view kNativeAbiHeaderText;
extern const std::string_view kBlockRuntimeHeaderText;

}  // namespace corvanta::nativegen
