/*
 * Turns a major number, a minor number and a system error into a code and a readable message. The
 * text is put together on request from constant tables, in a buffer inside the object. The
 * constructor and setError both settle the system error at once, but only setError raises the flag
 * that hasError reports.
 */
#include "udt/exception.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <string_view>

#include "platform/error.h"

namespace VYX_UDT {
namespace {

// Resolving -1 here, rather than when the message is read, keeps later system calls from replacing
// the error.
int system_error(int err) {
    return err == -1 ? vyx::platform::last_error() : err;
}

// The position in each of these tables is the minor number, so the order must match the codes in
// the header: 1002 is entry 2, a rejected connection. Entry 0 stands for no detail.
constexpr std::string_view kSetupDetails[] = {"", ": connection time out", ": connection rejected",
                                              ": unable to create/configure UDP socket",
                                              ": abort for security reasons"};
// These entries have no leading colon because major 2 has an empty class text.
constexpr std::string_view kConnectionDetails[] = {"", "Connection was broken", "Connection does not exist"};
constexpr std::string_view kResourceDetails[] = {"", ": unable to create new threads",
                                                 ": unable to allocate buffers"};
constexpr std::string_view kFileDetails[] = {"", ": cannot seek read position", ": failure in read",
                                             ": cannot seek write position", ": failure in write"};
constexpr std::string_view kOperationDetails[] = {
    "",
    ": Cannot do this operation on a BOUND socket",
    ": Cannot do this operation on a CONNECTED socket",
    ": Bad parameters",
    ": Invalid socket ID",
    ": Cannot do this operation on an UNBOUND socket",
    ": Socket is not in listening state",
    ": Listen/accept is not supported in rendezous connection setup",
    ": Cannot call connect on UNBOUND socket in rendezvous connection setup",
    ": This operation is not supported in SOCK_STREAM mode",
    ": This operation is not supported in SOCK_DGRAM mode",
    ": Another socket is already listening on the same port",
    ": Message is too large to send (it must be less than the send buffer size)",
    ": Invalid epoll ID"};
constexpr std::string_view kAsyncDetails[] = {"", ": no buffer available for sending",
                                              ": no data available for reading"};

struct MajorText {
    std::string_view text;
    std::span<const std::string_view> details;
};

MajorText major_text(int major) {
    switch (major) {
        case 0:
            return {"Success", {}};
        case 1:
            return {"Connection setup failure", kSetupDetails};
        case 2:
            return {"", kConnectionDetails};
        case 3:
            return {"System resource failure", kResourceDetails};
        case 4:
            return {"File system failure", kFileDetails};
        case 5:
            return {"Operation not supported", kOperationDetails};
        case 6:
            return {"Non-blocking call failure", kAsyncDetails};
        case 7:
            return {"The peer side has signalled an error", {}};
        default:
            return {"Unknown error", {}};
    }
}

}  // namespace

CUDTException::CUDTException(int major, int minor, int err)
    : m_iMajor(major), m_iMinor(minor), m_iErrno(system_error(err)) {}

CUDTException::CUDTException(const CUDTException& e)
    : m_iMajor(e.m_iMajor), m_iMinor(e.m_iMinor), m_iErrno(e.m_iErrno), m_bError(e.m_bError) {}

// The message buffer is left alone, so a pointer from an earlier getErrorMessage call shows the
// old text until the next call.
CUDTException& CUDTException::operator=(const CUDTException& e) {
    m_iMajor = e.m_iMajor;
    m_iMinor = e.m_iMinor;
    m_iErrno = e.m_iErrno;
    m_bError = e.m_bError;
    return *this;
}

// The returned pointer refers to this object's buffer, so it lasts no longer than the object and
// the next call overwrites it. Major 1, minor 2 and no system error give "Connection setup
// failure: connection rejected".
const char* CUDTException::getErrorMessage() {
    size_t length = 0;
    const auto append = [&](std::string_view piece) {
        // Cuts the piece to the space left, with one byte held back for the terminator. Length
        // therefore never passes 383, and the subtraction cannot wrap.
        const size_t n = std::min(piece.size(), sizeof m_acMsg - 1 - length);
        std::memcpy(m_acMsg + length, piece.data(), n);
        length += n;
    };
    const MajorText major = major_text(m_iMajor);
    append(major.text);
    // A minor number outside the table adds nothing: major 5 with minor 14 gives just "Operation
    // not supported".
    if (m_iMinor > 0 && static_cast<size_t>(m_iMinor) < major.details.size()) append(major.details[m_iMinor]);
    // A default-constructed object picks up the thread's last system error, so success must not
    // print it.
    if (m_iMajor != 0 && m_iErrno > 0) {
        std::array<char, 256> text;
        if (vyx::platform::error_text(m_iErrno, text)) {
            append(": ");
            append(text.data());
        }
    }
    m_acMsg[length] = '\0';
    return m_acMsg;
}

int CUDTException::getErrorCode() const {
    return m_iMajor * 1000 + m_iMinor;
}

void CUDTException::clear() {
    m_iMajor = m_iMinor = m_iErrno = 0;
    m_bError = false;
}

void CUDTException::setError(int major, int minor, int err) {
    m_iMajor = major;
    m_iMinor = minor;
    m_iErrno = system_error(err);
    m_bError = true;
}

bool CUDTException::hasError() const {
    return m_bError;
}

int CUDTException::getMajor() const {
    return m_iMajor;
}

int CUDTException::getMinor() const {
    return m_iMinor;
}

int CUDTException::getErrno() const {
    return m_iErrno;
}

}  // namespace VYX_UDT
