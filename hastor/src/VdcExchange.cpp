/*
 * Opens and drives one VDC socket. VdcConnect connects, and VdcExchange moves whole buffers with
 * the connection's time-out and cancel flag. Each transfer ends in Result, which maps the helper's
 * return to 0, -1, -2 or -3 and logs a failure in the words of the VdcStep in use.
 */
#include "VdcExchange.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "SockCommon.h"
#include "Torvin/LogFile.h"

namespace {

// Any step other than the two hellos, kClientAck included, gets kVdcClientAck.
const VdcStep& OpeningStep(VdRecordIo::Step step) {
    switch (step) {
        case VdRecordIo::kClientHello:
            return kVdcClientHello;
        case VdRecordIo::kServerHello:
            return kVdcServerHello;
        case VdRecordIo::kClientAck:
            break;
    }
    return kVdcClientAck;
}

}  // namespace

int VdcConnect(const std::string& host, int port, int timeout, const std::atomic<int32_t>* cancel) {
    int fd = cancel != nullptr ? tcp_connect_host_nonblock(host.c_str(), port, timeout, cancel)
                               : tcp_connect_host(host.c_str(), port, timeout);
    // -3 and -2 are returned as they are; every other negative result becomes -1.
    if (fd == -3) {
        MV_LOGI("tcp_connect_host is cancel, quit");
    } else if (fd == -2) {
        MV_LOGE("tcp_connect_host timeout, sfd=%d, errno=%d, strerror=%s", fd, errno,
                strerror(errno));
    } else if (fd < 0) {
        MV_LOGE("tcp_connect_host fail, sfd=%d, errno=%d, strerror=%s", fd, errno, strerror(errno));
        fd = -1;
    }
    return fd;
}

int VdcExchange::Result(const VdcStep& step, bool sending, int ret, int length) {
    // A count equal to length is the only success; a short count that is neither -2 nor -3 ends as
    // -1.
    if (ret == length) {
        return 0;
    }
    // errno is saved first, as the logging and snprintf below may change it.
    const int error = errno;
    if (ret == -3) {
        MV_LOGI("%s", step.cancelText);
        return -3;
    }
    if (ret == -2) {
        char timeoutText[64];
        if (step.timeoutText != nullptr) {
            snprintf(timeoutText, sizeof(timeoutText), "%s", step.timeoutText);
        } else {
            // E.g. a kVdcReplyBody receive that times out logs "recv timeout, pdata", while
            // kVdcReplyHead logs its own timeoutText; texts over 63 characters are cut.
            snprintf(timeoutText, sizeof(timeoutText), "%s timeout, %s", sending ? "write" : "recv",
                     step.name);
        }
        MV_LOGE("%s, ret=%d, errno=%d, strerror=%s", timeoutText, ret, error, strerror(error));
        return -2;
    }
    MV_LOGE("%s fail, %s, ret=%d, errno=%d, strerror=%s", sending ? "write" : "recv", step.name,
            ret, error, strerror(error));
    return -1;
}

int VdcExchange::Send(const VdcStep& step, const void* data, int length) {
    return Result(step, true, send_data_nonblock(fd_, data, length, timeout_, cancel_), length);
}

int VdcExchange::Receive(const VdcStep& step, void* buffer, int length, int* received) {
    int ret = recv_data_nonblock(fd_, buffer, length, timeout_, cancel_);
    // With received, any count from 0 up is success, even one short of length.
    if (received != nullptr && ret >= 0) {
        *received = ret;
        return 0;
    }
    return Result(step, false, ret, length);
}

int VdcExchange::Send(Step step, const unsigned char* data, size_t length) {
    return Send(OpeningStep(step), data, static_cast<int>(length));
}

int VdcExchange::Receive(Step step, unsigned char* buffer, size_t length) {
    return Receive(OpeningStep(step), buffer, static_cast<int>(length));
}
