// SPDX-License-Identifier: MIT
// The C boundary: no exception leaves an exported function.
#pragma once

#include <utility>

namespace isoprofile {

// Runs body and returns its result, or fail when it throws (allocation failure
// included).
template <class R, class F> R guarded(R fail, F &&body) noexcept {
    try {
        return std::forward<F>(body)();
    } catch (...) {
        return fail;
    }
}

template <class F> void guarded_void(F &&body) noexcept {
    try {
        std::forward<F>(body)();
    } catch (...) {
    }
}

} // namespace isoprofile
