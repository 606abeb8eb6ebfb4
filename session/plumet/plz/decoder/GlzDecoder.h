// GLZ images: 32-bit pixels coded as literals, colour-cache references and
// matches that copy from earlier in the same image or from an earlier image
// the window still holds, addressed by the server's 64-bit image ids.
//
// Images must reach a decoder in id order with no gap; one that does not, or
// that names a window head behind the one already passed, or that refers to
// an image outside its own window, is refused at once: with one decoding
// thread per window nothing could ever deliver what it would wait for.
//
// A failed image leaves the decoder out of step with the server's coder. The
// window then starts again at the next image that stands on its own: image 0
// (a coder that starts over) or a key image, one whose window head is itself
// and so refers to no earlier image. Both are decoded with fresh entropy
// state; everything in between is refused with a log line.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "plz/decoder/GlzDecodeContext.h"

namespace plumet {

using DecodedImageWinId = int64_t;

constexpr uint32_t GLZ_MAGIC = 0x20205A4C;  // bytes 0x20 0x20 0x5A 0x4C
constexpr uint32_t GLZ_VERSION = 0x00010001;
constexpr size_t GLZ_HEADER_SIZE = 33;
constexpr int GLZ_MAX_HEIGHT = 2560;
constexpr int64_t GLZ_MAX_PIXELS = 2560 * 1920;

class GlzDecodedImage {
public:
    GlzDecodedImage(uint64_t id, uint64_t window_head_id, uint8_t* data, int bytes_per_pixel,
                    int width, int height);
    virtual ~GlzDecodedImage();
    GlzDecodedImage(const GlzDecodedImage&) = delete;
    GlzDecodedImage& operator=(const GlzDecodedImage&) = delete;

    uint64_t get_id() const { return id_; }
    uint64_t get_window_head_id() const { return window_head_id_; }
    uint8_t* get_data() const { return data_; }
    int get_width() const { return width_; }
    int get_height() const { return height_; }
    int get_size() const { return size_; }
    uint8_t* get_pixel_ptr(size_t index) const {
        return data_ ? data_ + index * static_cast<size_t>(bytes_per_pixel_) : nullptr;
    }

private:
    uint64_t id_;
    uint64_t window_head_id_;
    uint8_t* data_;
    int bytes_per_pixel_;
    int size_;
    int width_;
    int height_;
};

class GlzDecodeHandler {
public:
    virtual ~GlzDecodeHandler() = default;
    virtual GlzDecodedImage* alloc_image(void* user_data, uint64_t id, uint64_t window_head_id,
                                         int width, int height, int64_t gross_pixels,
                                         int bytes_per_pixel, bool top_down) = 0;
};

class GlzDecoderDebug {
public:
    virtual ~GlzDecoderDebug() = default;
    virtual void error(const std::string& text) = 0;
    virtual void warn(const std::string& text) = 0;
    virtual void info(const std::string& text) = 0;
};

// Reports through the decoder log (errors and info at 5, warnings at 4).
class GlzDecoderWindowDebug : public GlzDecoderDebug {
public:
    void error(const std::string& text) override;
    void warn(const std::string& text) override;
    void info(const std::string& text) override;
};

class GlzDecodeSurfaceHandler : public GlzDecodeHandler {
public:
    explicit GlzDecodeSurfaceHandler(GlzDecoderDebug& debug) : debug_(debug) {}
    GlzDecodedImage* alloc_image(void* user_data, uint64_t id, uint64_t window_head_id, int width,
                                 int height, int64_t gross_pixels, int bytes_per_pixel,
                                 bool top_down) override;

private:
    GlzDecoderDebug& debug_;
};

class GlzDecoderWindow {
public:
    static constexpr size_t kInitialCapacity = 100;

    GlzDecoderWindow(GlzDecoderDebug& debug, int width, int height);
    virtual ~GlzDecoderWindow();
    GlzDecoderWindow(const GlzDecoderWindow&) = delete;
    GlzDecoderWindow& operator=(const GlzDecoderWindow&) = delete;

    // False when the slots or the decode context could not be allocated.
    bool valid() const { return images_ != nullptr && context_ != nullptr; }

    // The slot of the image id, whose window starts at window_head_id; -1
    // (nothing changed) when the image cannot be taken.
    DecodedImageWinId pre_decode_update_window(uint64_t id, uint64_t window_head_id);
    // Holds the image and lets go of those before its window head.
    void post_decode(GlzDecodedImage* image);
    // A pixel of an earlier image and the run of length pixels after it;
    // null when the image is not held or the run leaves it.
    const uint32_t* get_ref_pixel_rowcol(DecodedImageWinId slot, uint32_t image_distance,
                                         uint32_t row, uint32_t column, uint32_t length);
    // Drops every image and the entropy state; the next image must be id 0.
    void clear();
    // After a failed image: wakes every wait, drops every image and the
    // entropy state; the next image taken is image 0 or a key image.
    void restart_after_failure();
    bool restarting() const { return restarting_; }

    // Blocks until the window holds image id, false when the window is
    // aborted (or restarted after a failure) first. Only another thread than
    // the one decoding into the window may wait: the decoding thread would
    // wait for itself.
    bool wait_for_image(uint64_t id);
    // Ends every wait_for_image now in progress with false.
    void abort();

    GlzDecodeContext& context() { return *context_; }
    size_t capacity() const { return capacity_; }
    size_t image_count() const { return image_count_; }
    size_t held_images() const;
    bool holds(uint64_t id) const;

private:
    void reset();
    void start_at(uint64_t id);
    void post_decode_locked(GlzDecodedImage* image);
    size_t slot_of(uint64_t id) const;
    bool holds_locked(uint64_t id) const;

    GlzDecodedImage** images_;
    size_t head_index_;
    uint64_t tail_id_;
    size_t capacity_;
    size_t image_count_;
    std::deque<uint64_t> missing_;
    bool aborting_;
    bool restarting_ = false;
    uint64_t abort_count_ = 0;  // lets a wait tell an abort from a later clear
    // Guards what wait_for_image reads against the decoding thread's changes.
    mutable std::mutex lock_;
    std::condition_variable changed_;
    GlzDecoderDebug& debug_;
    GlzDecodeContext* context_;
    uint64_t head_id_;     // id of the image at head_index_
    uint64_t current_id_;  // the image being decoded, and its window head
    uint64_t current_head_id_;
};

// Decodes one image body into out (gross_pixels 32-bit pixels, 4-byte
// aligned). Bytes of input taken, -1 for a malformed image.
int64_t glz_rgb32_decode(GlzDecoderWindow& window, const uint8_t* in, const uint8_t* in_end,
                         uint8_t* out, int64_t gross_pixels, int width, DecodedImageWinId slot,
                         GlzDecoderDebug& debug);

class GlzDecoder;

// The C-style operation table of the decoder's second base.
struct SpiceGlzDecoderOps {
    const GlzDecodedImage* (*decode)(struct _SpiceGlzDecoder* decoder, const uint8_t* data,
                                     size_t size, void* palette, void* user_data);
};

struct _SpiceGlzDecoder {
    const SpiceGlzDecoderOps* ops;
};

class GlzDecoder : public _SpiceGlzDecoder {
public:
    // Owns all three.
    GlzDecoder(GlzDecoderWindow* window, GlzDecodeHandler* handler, GlzDecoderDebug* debug);
    virtual ~GlzDecoder();
    GlzDecoder(const GlzDecoder&) = delete;
    GlzDecoder& operator=(const GlzDecoder&) = delete;

    // The decoded image (held by the window, valid until a later image's
    // window passes it), or null when the image was refused or malformed.
    // A malformed image leaves the decoder out of step with the server's
    // encoder, so the window is cleared and later images are refused until
    // image 0 or a key image starts it again. palette is not used.
    const GlzDecodedImage* decode(const uint8_t* data, size_t size, void* palette, void* user_data);

    GlzDecoderWindow& window() { return *window_; }

private:
    void restart_window();

    // The window and handler report through the debug object: it goes last.
    std::unique_ptr<GlzDecoderDebug> debug_;
    std::unique_ptr<GlzDecodeHandler> handler_;
    std::unique_ptr<GlzDecoderWindow> window_;
    const uint8_t* in_start_ = nullptr;
    const uint8_t* in_now_ = nullptr;
    const uint8_t* in_end_ = nullptr;
    uint64_t image_id_ = 0;
    int width_ = 0;
    int height_ = 0;
    int64_t gross_pixels_ = 0;
    bool top_down_ = true;
    uint32_t window_head_dist_ = 0;
    uint8_t* image_data_ = nullptr;
};

}  // namespace plumet
