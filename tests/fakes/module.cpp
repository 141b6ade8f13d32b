/*
 * Fake module lookup: ModulePath logs each handle it is asked about in queried_handles and answers
 * the file name the test set.
 */
#include "platform/module.h"
#include "fake_platform.h"

namespace fake {

ModuleState& Module() {
    static ModuleState state;
    return state;
}

}  // namespace fake

namespace platform {

std::u16string ModulePath(ModuleHandle module) {
    fake::Module().queried_handles.push_back(module);
    return fake::Module().file_name;
}

}  // namespace platform
