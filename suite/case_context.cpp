#include "suite/case_context.h"

namespace kesh_e2e {
namespace {
thread_local CaseContext* bound_context = nullptr;
}

void CaseContext::log(std::string_view text) {
    std::lock_guard lock(mutex_);
    output_ += text;
}

std::string CaseContext::captured() const {
    std::lock_guard lock(mutex_);
    return output_;
}

CaseContext& this_case() {
    static CaseContext fallback;
    return bound_context != nullptr ? *bound_context : fallback;
}

CaseScope::CaseScope(CaseContext& context) : previous_(bound_context) { bound_context = &context; }
CaseScope::~CaseScope() { bound_context = previous_; }

}  // namespace kesh_e2e
