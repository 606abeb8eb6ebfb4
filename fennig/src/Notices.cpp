/*
 * Turns codes and raw texts from peer requests into the tray's notice strings, and keeps the
 * timing state of the file-transfer dialog. Each text function fills its output only on success;
 * on false the output is left untouched. FileTransferProgress is driven in order: Start resets it,
 * Update records each reported percentage, Tick runs on every timer tick and yields a label about
 * once a second, and Value feeds the progress bar. End clears only the vm id.
 */
#include "Notices.h"

#include <QCoreApplication>
#include <QStringList>
#include <map>

#include "Torvin/LogFile.h"
#include "Torvin/Number.h"

namespace fennig {

namespace {

// Translates in the "QObject" context, the same context the table marks its strings with, so the
// marked English text is looked up in the current language at call time.
QString Generic(const char* text) {
    return QCoreApplication::translate("QObject", text);
}

// Built once on first use; the strings stay untranslated here and are translated when looked up.
const std::map<int64_t, const char*>& ClipboardErrors() {
    static const std::map<int64_t, const char*> table = {
        {1, QT_TRANSLATE_NOOP("QObject", "Copy failed due to network connection error.")},
        {2,
         QT_TRANSLATE_NOOP(
             "QObject",
             "Disk space is insufficient. Please free up local disk space before copying file (the "
             "copied file size cannot be greater than one third of remaining space of the home "
             "directory).")},
        {3,
         QT_TRANSLATE_NOOP(
             "QObject",
             "Error occurred when copying file across operating system. Please check whether file "
             "name, path length or file attribute is compatible with this operating system.")},
        {4, QT_TRANSLATE_NOOP("QObject",
                              "There are over %0100,00 files. Please compress these files first.")},
        {5, QT_TRANSLATE_NOOP("QObject",
                              "Size of the data or image being copied exceeds the upper limit (25 "
                              "MB). Please save it "
                              "as a file and then copy the file.")},
        {6, QT_TRANSLATE_NOOP("QObject",
                              "%1 characters are being copied, exceeding the maximum (%2) "
                              "specified by administrator "
                              "and the extra characters will not be copied.")},
        {11, QT_TRANSLATE_NOOP("QObject",
                               "Failed to obtain data from clipboard, possibly because size of the "
                               "copied data or image "
                               "is too large or the clipboard at peer side has been cleaned up. "
                               "Please copy less data.")},
        {12, QT_TRANSLATE_NOOP("QObject",
                               "Failed to request file, possibly because the file is protected or "
                               "a special directory "
                               "file such as cloud storage network drive. Please remove protection "
                               "from this file and "
                               "then try again.")},
        {15, QT_TRANSLATE_NOOP("QObject",
                               "Failed to copy file possibly due to permission restriction. Please "
                               "copy the file to a "
                               "local directory such as Downloads and then try again.")},
        {16,
         QT_TRANSLATE_NOOP(
             "QObject",
             "The length of the copied file name or path exceeds upper limit by Windows system. "
             "Therefore, the corresponding file and directory cannot be displayed properly.")},
        {17,
         QT_TRANSLATE_NOOP(
             "QObject",
             "Some files failed to be copied possibly due to file privilege restrictions. Please "
             "remove the restrictions and then try again.")},
    };
    return table;
}

bool DecimalId(const std::string& text, unsigned* value) {
    long long number = 0;
    // Accepts only a number within 0..0xFFFFFFFF, so the cast below cannot wrap.
    if (!torvin::ParseWholeDecimal(text, 0, 0xFFFFFFFFll, number)) {
        return false;
    }
    *value = static_cast<unsigned>(number);
    return true;
}

}  // namespace

bool ClipboardErrorText(int64_t code, const std::string& reason, QString* text) {
    auto found = ClipboardErrors().find(code);
    // Code 0 and any code not in the table give false, with text unchanged.
    if (code == 0 || found == ClipboardErrors().end()) {
        return false;
    }
    QString result = Generic(found->second);
    if (code == 6) {
        // A reason of "1200/1000" fills "%1" with 1200 and "%2" with 1000; any parts after the
        // second are ignored.
        QStringList parts = QString::fromStdString(reason).split('/');
        if (parts.size() >= 2) {
            MV_LOGI("strings all:%s, limit:%s", parts[0].toUtf8().constData(),
                    parts[1].toUtf8().constData());
            result.replace("%1", parts[0]).replace("%2", parts[1]);
        } else {
            // No count and limit to name: the sentence keeps its meaning
            // without the two numbers.
            result.replace("%1", "?").replace("%2", "?");
        }
    } else if (code == 4) {
        result.replace("%01", "1");
    }
    *text = result;
    return true;
}

std::string UnescapeBroadcast(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // A backslash that is the last character has no partner, so it falls through and is copied
        // as is.
        if (text[i] == '\\' && i + 1 < text.size()) {
            // Pairs are consumed left to right, so the characters a, backslash, backslash, n give
            // a, backslash, n rather than a line break.
            if (text[i + 1] == '\\') {
                out += '\\';
                ++i;
                continue;
            }
            if (text[i + 1] == 'n') {
                out += '\n';
                ++i;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

bool UsbPluginNoticeText(const std::string& vid, const std::string& pid, QString* text) {
    unsigned vendor = 0;
    unsigned product = 0;
    if (!DecimalId(vid, &vendor) || !DecimalId(pid, &product)) {
        MV_LOGE("usb device ids are not numbers: vid %s pid %s", vid.c_str(), pid.c_str());
        return false;
    }
    *text = QObject::tr("usb device:") + "\n" + QObject::tr("it is detected of USB device ") +
            QString::asprintf("(VID:PID %04x:%04x)", vendor, product) +
            QObject::tr(
                ", which is connected to the local PC by default. If you need to change the "
                "access position, please adjust it in the USB device management of the "
                "tray.");
    return true;
}

// Resets every counter for a new transfer, so estimates from an earlier transfer do not carry
// over.
void FileTransferProgress::Start(uint64_t vmid) {
    mVmid = vmid;
    mTicks = 0;
    mUpdate = 0;
    mRemain = 0;
    mLastUpdate = 0;
    mTimeAll = 0;
    mTimeAvr = 0;
    mSamples = 0;
}

void FileTransferProgress::Update(int64_t percentage, uint64_t remain) {
    // An out-of-range report still advances the progress: with 500 stored, a report of -3 stores
    // 501.
    if (percentage < 0 || percentage > kDone) {
        MV_LOGE("invalid  mFileStpDlgUpdate value=%lld", static_cast<long long>(percentage));
        percentage = static_cast<int64_t>(mUpdate) + 1;
    }
    mRemain = remain;
    mUpdate = static_cast<int32_t>(percentage);
}

bool FileTransferProgress::Tick(QString* label) {
    ++mTicks;
    // Labels come only on every 20th tick (20 × 50 ms = one second), and only when the progress
    // has changed since the last label.
    if (mTicks % 20 != 0 || mUpdate == mLastUpdate) {
        return false;
    }
    int32_t p = mUpdate;
    mLastUpdate = p;
    if (p >= 1) {
        ++mSamples;
        // mTicks counts from Start, so each sample is the milliseconds per progress unit over the
        // whole transfer so far, and mTimeAvr averages the samples. At tick 20 with p at 500, the
        // sample is 20 × 50 / 500 = 2 ms per unit. A progress of 0 adds no sample.
        mTimeAll += mTicks * static_cast<double>(kTickMs) / p;
        mTimeAvr = mTimeAll / mSamples;
    }
    int32_t left = p > kDone ? 0 : kDone - p;
    // At 2 ms per unit and p at 500, the 9500 units left give 19000 ms, shown as 0 min 19 s.
    // mRemain is shown in whole MiB, rounded down.
    auto remainMs = static_cast<uint64_t>(mTimeAvr * left);
    uint64_t minutes = remainMs / 60000;
    uint64_t seconds = remainMs / 1000 - minutes * 60;
    uint64_t mib = mRemain / 1048576;
    MV_LOGI(
        "remainUpdate:%d, mFileStpDlgUpdate:%d, mTspTimecnt:%lu,mModuleTimeAvr:%f, "
        "mCntTime:%lu, mModuleTimeAll:%f",
        static_cast<int>(remainMs), p, static_cast<unsigned long>(mTicks), mTimeAvr,
        static_cast<unsigned long>(mSamples), mTimeAll);
    *label = QCoreApplication::translate("SystemTray",
                                         "Transferring file(s)...\nTime Remaining: %1 min(s) %2 "
                                         "sec(s)\nThe Remain Size: %3M")
                 .arg(minutes)
                 .arg(seconds)
                 .arg(mib);
    return true;
}

int32_t FileTransferProgress::Value() {
    // Capped at kDone - 1 and stored back, so the bar stops one step short of full even after a
    // report of 10000.
    if (mUpdate > kDone - 1) {
        mUpdate = kDone - 1;
    }
    return mUpdate;
}

}  // namespace fennig
