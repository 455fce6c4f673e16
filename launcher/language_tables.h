#pragma once

#include <cstddef>

namespace vexil {

// The built-in language tables as data of the executable (generated from
// res/<language>.json when the build is configured).
struct LanguageText {
    const char16_t* key;
    const char16_t* text;
};

struct LanguageTable {
    const char16_t* language;  // "zh-CN", "en-US"
    const LanguageText* texts;
    size_t size;  // 0 when the stored table is missing or broken
};

extern const LanguageTable kLanguageTables[];
extern const size_t kLanguageTableCount;

}  // namespace vexil
