// The texts and counters behind the tray's notices: clipboard error balloons,
// the administrator broadcast's escapes, the USB plug-in balloon and the
// file-transfer progress with its remaining-time estimate.
#pragma once

#include <QString>
#include <cstdint>
#include <string>

namespace fennig {

// The balloon text of a clipboard error code; false for a code without one.
// reason fills the two numbers of code 6 ("count/limit").
bool ClipboardErrorText(int64_t code, const std::string& reason, QString* text);

// A broadcast's escapes: "\\" gives one backslash, "\n" a line break; any
// other escaped character, and a backslash at the end, stay as they are.
std::string UnescapeBroadcast(const std::string& text);

// The plug-in balloon of a device whose ids are decimal texts; false when
// either is not a decimal number.
bool UsbPluginNoticeText(const std::string& vid, const std::string& pid, QString* text);

// The message history keeps this many entries (broadcasts and the phone hint).
constexpr size_t kMaxHistory = 1000;

// The file-transfer progress: what the four file-transfer methods set and
// what every 50 ms tick of its timer makes of it.
class FileTransferProgress {
public:
    static constexpr int kTickMs = 50;
    static constexpr int32_t kDone = 10000;

    void Start(uint64_t vmid);
    // A percentage beyond 0..10000 counts as one step after the stored one.
    void Update(int64_t percentage, uint64_t remain);
    void End() { mVmid = 0; }
    // One tick: true with the new label when a second has passed and the
    // progress moved since the last label.
    bool Tick(QString* label);
    // The value the dialog shows: the progress, never complete on its own.
    int32_t Value();

    uint64_t vmid() const { return mVmid; }
    int32_t progress() const { return mUpdate; }
    uint64_t ticks() const { return mTicks; }

private:
    uint64_t mVmid = 0;
    uint64_t mTicks = 0;
    int32_t mUpdate = 0;
    int32_t mLastUpdate = 0;
    uint64_t mRemain = 0;
    double mTimeAll = 0;
    double mTimeAvr = 0;
    uint64_t mSamples = 0;
};

}  // namespace fennig
