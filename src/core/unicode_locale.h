#pragma once
// glibc's C.UTF-8 carries the Unicode character tables (case, graphic characters); one
// locale object serves the whole process. Internal to core.

#include <locale.h>

namespace zolt {

inline locale_t unicodeLocale() {
    static locale_t loc = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        if (l == static_cast<locale_t>(0))
            l = newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
        return l;
    }();
    return loc;
}

}  // namespace zolt
