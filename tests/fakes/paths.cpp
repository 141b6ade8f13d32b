/*
 * Fakes path lookups and link creation from one shared PathsState. Lookups answer from the test's
 * maps through AnswerLookup. Each link step appends a line to calls, so tests can check the order
 * of steps. Every step except CloseLink can be made to fail, and a failure leaves an error code
 * that LastPathError returns.
 */
#include "platform/paths.h"
#include "platform/shared/answer.h"

#include "common/utf.h"
#include "fake_paths.h"

namespace fake {

PathsState& Paths() {
    static PathsState state;
    return state;
}

}  // namespace fake

namespace platform {

const char16_t kPathSeparator = u'\\';
const char16_t* const kSharedDataDirectory = u"C:\\ProgramData";

struct LinkTarget {
    std::u16string path;
};

namespace {

fake::PathsState& P() {
    return fake::Paths();
}

// Stores the error for LastPathError and answers 0, the failure result of the lookup functions.
std::uint32_t Fail(std::uint32_t error) {
    P().last_error = error;
    return 0;
}

}  // namespace

// Answers the mapped full path, or the input unchanged when no mapping exists; full_path_fails
// makes every call fail whatever the path.
std::uint32_t FullPathName(const char16_t* path, char16_t* buffer, std::uint32_t size) {
    if (P().full_path_fails) {
        return Fail(3);
    }
    const auto found = P().full_paths.find(path);
    return AnswerLookup(found != P().full_paths.end() ? found->second : path, buffer, size);
}

// Only paths with a mapped short name succeed; any other path fails.
std::uint32_t ShortPathName(const char16_t* path, char16_t* buffer, std::uint32_t size) {
    const auto found = P().short_names.find(path);
    if (found == P().short_names.end()) {
        return Fail(2);
    }
    return AnswerLookup(found->second, buffer, size);
}

std::uint32_t TempPath(char16_t* buffer, std::uint32_t size) {
    if (P().temp_fails) {
        return Fail(5);
    }
    return AnswerLookup(P().temp_path, buffer, size);
}

bool PrepareLinkLocation(const char16_t* link) {
    P().calls.push_back("Prepare " + EncodeUtf8(link));
    if (P().prepare_fails) {
        Fail(P().prepare_error);
        return false;
    }
    return true;
}

// A successful open allocates a LinkTarget that CloseLink deletes; a failed open returns null and
// allocates nothing.
LinkHandle OpenLink(const char16_t* link) {
    P().calls.push_back("Open " + EncodeUtf8(link));
    if (P().open_fails) {
        Fail(P().open_error);
        return nullptr;
    }
    return new LinkTarget{link};
}

// Stores the mount point and target before checking set_fails, so a test can inspect what was sent
// even when the call fails.
bool SetLinkTarget(LinkHandle, const std::vector<std::uint8_t>& mount_point,
                   const char16_t* target) {
    P().calls.push_back("Set");
    P().mount_point = mount_point;
    P().link_target = target;
    if (P().set_fails) {
        Fail(P().set_error);
        return false;
    }
    return true;
}

void CloseLink(LinkHandle handle) {
    P().calls.push_back("Close");
    delete handle;
}

// Has no failure result; it sets last_error only when discard_error is non-zero, so an earlier
// error stays in place otherwise.
void DiscardLinkLocation(const char16_t* link) {
    P().calls.push_back("Discard " + EncodeUtf8(link));
    if (P().discard_error != 0) {
        P().last_error = P().discard_error;
    }
}

std::uint32_t LastPathError() {
    return P().last_error;
}

}  // namespace platform
