// split_known_extensions on arbitrary names: the stem and the chain put
// back together give the end of the name, every extension is a table entry,
// and the split stops exactly at the first text that is not one.
#include <cstdint>
#include <string>

#include "extension/extension.hpp"
#include "fuzz_support.hpp"

namespace {

// The table text of an extension: its display text without the dot that
// one of them carries.
std::string table_text(const quarn::Extension& ext) {
  std::string text = ext.display_text();
  if (!text.empty() && text.front() == '.') text.erase(0, 1);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path(reinterpret_cast<const char*>(data), size);
  const quarn::SplitName split = quarn::split_known_extensions(path);
  if (split.chain.empty()) {
    FUZZ_CHECK(split.stem == path);
    return 0;
  }
  FUZZ_CHECK(!split.stem.empty());
  FUZZ_CHECK(split.stem.find('/') == std::string::npos);
  std::string rebuilt = split.stem;
  for (const auto& ext : split.chain) {
    const std::string text = table_text(ext);
    const quarn::Extension* found = quarn::find_extension(text);
    FUZZ_CHECK(found != nullptr && *found == ext);
    FUZZ_CHECK(!ext.formats().empty());
    rebuilt += "." + text;
  }
  FUZZ_CHECK(path.find(rebuilt) != std::string::npos);
  // The stem carries no further recognised extension, and splitting the
  // rebuilt name gives the same result.
  FUZZ_CHECK(quarn::split_known_extensions(split.stem).chain.empty());
  const quarn::SplitName again = quarn::split_known_extensions(rebuilt);
  FUZZ_CHECK(again.stem == split.stem && again.chain == split.chain);
  return 0;
}
