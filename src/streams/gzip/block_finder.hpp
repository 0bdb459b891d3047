// Finds where deflate blocks may start inside a stream, without decoding what
// comes before: a non-final dynamic-Huffman block whose header describes
// complete codes, or a non-final stored block whose length is followed by its
// complement. A position found is only a candidate; decoding from it tells a
// real block start from a false one.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace quarn {

// A candidate block start. A stored block's three header bits and the zero
// padding after them may begin anywhere from `bit` to `last_bit`, decoding the
// same; a dynamic block starts exactly at `bit` (`last_bit` equal).
struct BlockStart {
  uint64_t bit = 0;
  uint64_t last_bit = 0;
};

// The first candidate at or after bit `from` and before bit `to` of `in`
// (for a stored block: whose latest start is at or after `from`).
std::optional<BlockStart> find_block_start(std::span<const uint8_t> in, uint64_t from, uint64_t to);

}  // namespace quarn
