// The failures of the reliable-UDP library: thrown inside it, or written into an error holder that an
// API function passes down, and kept as the calling thread's last error. code = major x 1000 + minor.
#pragma once

#include <type_traits>

namespace VYX_UDT {

class CUDTException final {
public:
    // A system error of -1 stands for the calling thread's last one.
    explicit CUDTException(int major = 0, int minor = 0, int err = -1);
    // The message is not copied: it is made again when asked for.
    CUDTException(const CUDTException& e);
    CUDTException& operator=(const CUDTException& e);

    // The class's text, the detail's, and for a failure with a system error ": " and the system's text.
    virtual const char* getErrorMessage();
    virtual int getErrorCode() const;
    virtual void clear();
    virtual void setError(int major, int minor, int err);
    virtual bool hasError() const;
    virtual int getMajor() const;
    virtual int getMinor() const;
    virtual int getErrno() const;

    static constexpr int SUCCESS = 0;
    static constexpr int ECONNSETUP = 1000;
    static constexpr int ENOSERVER = 1001;
    static constexpr int ECONNREJ = 1002;
    static constexpr int ESOCKFAIL = 1003;
    static constexpr int ESECFAIL = 1004;
    static constexpr int ECONNFAIL = 2000;
    static constexpr int ECONNLOST = 2001;
    static constexpr int ENOCONN = 2002;
    static constexpr int ERESOURCE = 3000;
    static constexpr int ETHREAD = 3001;
    static constexpr int ENOBUF = 3002;
    static constexpr int EFILE = 4000;
    static constexpr int EINVOP = 5000;
    static constexpr int EBOUNDSOCK = 5001;
    static constexpr int ECONNSOCK = 5002;
    static constexpr int EINVPARAM = 5003;
    static constexpr int EINVSOCK = 5004;
    static constexpr int EUNBOUNDSOCK = 5005;
    static constexpr int ENOLISTEN = 5006;
    static constexpr int ERDVNOSERV = 5007;
    static constexpr int ERDVUNBOUND = 5008;
    static constexpr int ESTREAMILL = 5009;
    static constexpr int EDGRAMILL = 5010;
    static constexpr int EDUPLISTEN = 5011;
    static constexpr int ELARGEMSG = 5012;
    static constexpr int EINVPOLLID = 5013;
    static constexpr int EASYNCFAIL = 6000;
    static constexpr int EASYNCSND = 6001;
    static constexpr int EASYNCRCV = 6002;
    static constexpr int EPEERERR = 7000;
    static constexpr int EUNKNOWN = -1;

private:
    int m_iMajor;
    int m_iMinor;
    int m_iErrno;
    char m_acMsg[384] = {};  // the longest class, detail and system text fit
    bool m_bError = false;
};

// Each thread keeps its last error in a thread-local object. One that needs destroying is registered
// with the runtime on first use, and on Windows that registration is only undone for threads that the
// runtime's own thread library started: the kit's threads would leak it, and never run the destructor.
static_assert(std::is_trivially_destructible_v<CUDTException>);

}  // namespace VYX_UDT
