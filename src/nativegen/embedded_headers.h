// The text of the headers generated native sources include, embedded at
// build time from src/native/native_abi.h, src/nativegen/block_runtime.h
// and the parts of the block runtime it includes.
#pragma once

#include <span>
#include <string_view>

namespace corvanta::nativegen {

struct EmbeddedHeader {
  std::string_view name;  // the file name the sources include it by
  std::string_view text;
};

// native_abi.h first, then block_runtime.h and its parts.
std::span<const EmbeddedHeader> embedded_headers();

}  // namespace corvanta::nativegen
