/*
 * Decodes GLZ-compressed 32-bit images whose matches copy runs either from the same image or from
 * earlier images kept in a sliding window. GlzDecoder::decode reads the header and asks
 * GlzDecoderWindow::pre_decode_update_window for the image's ring slot. It then allocates the
 * image through the surface handler, runs glz_rgb32_decode with the window's shared entropy
 * context, and hands the result to post_decode, which stores it and deletes images before the
 * newest window head. Images must arrive in id order. A failure after the window check clears the
 * window and its context, and refuses images until image 0 or one whose window head is itself. The
 * ring and counters are guarded by lock_, and changed_ wakes wait_for_image when an image lands or
 * an abort happens.
 */
#include "plz/decoder/GlzDecoder.h"

#include <endian.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "plz/common/mix264_log.h"

namespace plumet {

namespace {

constexpr const char* kLogUnit = "cache_manager";

// Header fields are big-endian.
inline uint32_t load_be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
}

// Pixels sit in memory as blue, green, red, unused whatever the host's byte order.
inline uint32_t to_pixel(uint32_t color) {
    return htole32(color);
}

const GlzDecodedImage* decode_operation(_SpiceGlzDecoder* decoder, const uint8_t* data, size_t size,
                                        void* palette, void* user_data) {
    // The C-side decoder is the base of GlzDecoder, whose constructor points ops at this table.
    return static_cast<GlzDecoder*>(decoder)->decode(data, size, palette, user_data);
}

const SpiceGlzDecoderOps kDecoderOps = {decode_operation};

}  // namespace

GlzDecodedImage::GlzDecodedImage(uint64_t id, uint64_t window_head_id, uint8_t* data,
                                 int bytes_per_pixel, int width, int height)
    : id_(id),
      window_head_id_(window_head_id),
      data_(data),
      bytes_per_pixel_(bytes_per_pixel),
      size_(width * height * bytes_per_pixel),
      width_(width),
      height_(height) {}

GlzDecodedImage::~GlzDecodedImage() {
    // The image owns data, which must come from new[].
    delete[] data_;
}

void GlzDecoderWindowDebug::error(const std::string& text) {
    MIX264_LOG(5, kLogUnit, "error", "%s", text.c_str());
}

void GlzDecoderWindowDebug::warn(const std::string& text) {
    MIX264_LOG(4, kLogUnit, "warn", "%s", text.c_str());
}

// Info goes out at level 5, like errors, so under the default level of 5 it is passed on while
// warnings at level 4 are dropped.
void GlzDecoderWindowDebug::info(const std::string& text) {
    MIX264_LOG(5, kLogUnit, "info", "%s", text.c_str());
}

GlzDecodedImage* GlzDecodeSurfaceHandler::alloc_image(void*, uint64_t id, uint64_t window_head_id,
                                                      int width, int height, int64_t gross_pixels,
                                                      int bytes_per_pixel, bool) {
    // gross_pixels must equal width times height, and the logged text names that condition. The
    // last flag is not used.
    if (width < 1 || height < 1 || gross_pixels != int64_t{width} * height ||
        gross_pixels > GLZ_MAX_PIXELS) {
        debug_.error("gross_pixels == width * height");
        return nullptr;
    }
    uint8_t* data = new (std::nothrow)
        uint8_t[static_cast<size_t>(gross_pixels) * static_cast<size_t>(bytes_per_pixel)];
    if (data == nullptr) {
        debug_.error("data != NULL");
        return nullptr;
    }
    GlzDecodedImage* image = new (std::nothrow)
        GlzDecodedImage(id, window_head_id, data, bytes_per_pixel, width, height);
    // No image took ownership of the pixel buffer, so it is released here.
    if (image == nullptr) {
        delete[] data;
        debug_.error("data != NULL");
    }
    return image;
}

GlzDecoderWindow::GlzDecoderWindow(GlzDecoderDebug& debug, int width, int height)
    : images_(new (std::nothrow) GlzDecodedImage*[kInitialCapacity]()),
      head_index_(0),
      tail_id_(0),
      capacity_(kInitialCapacity),
      image_count_(0),
      aborting_(false),
      debug_(debug),
      context_(new (std::nothrow) GlzDecodeContext),
      head_id_(0),
      current_id_(0),
      current_head_id_(0) {
    // A capacity of 0 marks a window without slots; clear and holds_locked check for it.
    if (images_ == nullptr) {
        debug_.error("failed allocating images\n");
        capacity_ = 0;
    }
    // A context whose trees cannot be set up is dropped, leaving context_ null.
    if (context_ != nullptr && glz_context_init(*context_, width, height) != 0) {
        delete context_;
        context_ = nullptr;
    }
    reset();
}

GlzDecoderWindow::~GlzDecoderWindow() {
    clear();
    delete[] images_;
    delete context_;
}

void GlzDecoderWindow::start_at(uint64_t id) {
    // The window then spans only image id, still missing: one slot at ring index 0, with head and
    // tail both at id. Slots are not cleared here, so callers start from a zeroed ring or clear it
    // first.
    missing_.assign(1, id);
    head_index_ = 0;
    tail_id_ = id;
    image_count_ = 1;
    head_id_ = id;
}

void GlzDecoderWindow::reset() {
    start_at(0);
    aborting_ = false;
    restarting_ = false;
}

void GlzDecoderWindow::clear() {
    std::lock_guard<std::mutex> hold(lock_);
    // Deletes the held images, going round the ring from the head. It then restores the trees,
    // colour cache and reader to their fresh state, so the next image decodes as the first after
    // construction; the static codes for the frame size are kept.
    for (size_t i = 0; i < image_count_ && capacity_ > 0; ++i) {
        GlzDecodedImage*& image = images_[(head_index_ + i) % capacity_];
        delete image;
        image = nullptr;
    }
    reset();
    if (context_ != nullptr) {
        for (int channel = 0; channel < GLZ_CHANNELS; ++channel) {
            huffman_tree_init(context_->trees[channel], 1, kGlzChannelAlphabet[channel]);
        }
        context_->colors.reset();
        context_->reader.reset(nullptr, 0);
    }
}

void GlzDecoderWindow::restart_after_failure() {
    // abort releases threads in wait_for_image with false before the ring is emptied. restarting_
    // is set last because clear resets it.
    abort();
    clear();
    std::lock_guard<std::mutex> hold(lock_);
    restarting_ = true;
}

void GlzDecoderWindow::abort() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        aborting_ = true;
        ++abort_count_;
    }
    changed_.notify_all();
}

bool GlzDecoderWindow::wait_for_image(uint64_t id) {
    std::unique_lock<std::mutex> hold(lock_);
    // Snapshot of the abort count: any abort during the wait makes the result false, even if the
    // image lands later.
    const uint64_t aborts = abort_count_;
    changed_.wait(hold, [&] { return abort_count_ != aborts || holds_locked(id); });
    return abort_count_ == aborts;
}

size_t GlzDecoderWindow::slot_of(uint64_t id) const {
    // Ring index of id, counted from the head. Example: head index 3, head id 10, capacity 8 and
    // id 14 give (3 + 4) % 8 = 7. Needs a capacity above 0 and an id not below the head.
    return static_cast<size_t>((head_index_ + (id - head_id_)) % capacity_);
}

DecodedImageWinId GlzDecoderWindow::pre_decode_update_window(uint64_t id, uint64_t window_head_id) {
    if (!valid()) {
        return -1;
    }
    std::lock_guard<std::mutex> hold(lock_);
    if (restarting_) {
        // Only an image that refers to nothing before it can start again.
        if (id != 0 && window_head_id != id) {
            debug_.error("image " + std::to_string(id) +
                         " refused: after a failed image the window waits for image 0 or a key "
                         "image");
            return -1;
        }
        // The failed image and everything before it are forgotten, and the window starts at this
        // id.
        start_at(id);
    }
    const bool first = !missing_.empty();
    // The oldest missing id if there is one, otherwise the id after the tail.
    const uint64_t expected = first ? missing_.front() : tail_id_ + 1;
    if (id != expected) {
        debug_.error("image " + std::to_string(id) + " refused: the window expects image " +
                     std::to_string(expected));
        return -1;
    }
    // The head must lie among the held images so that far references from this image can reach it.
    if (window_head_id > id || window_head_id < head_id_) {
        debug_.error("image " + std::to_string(id) + " refused: its window head " +
                     std::to_string(window_head_id) + " lies outside the held images from " +
                     std::to_string(head_id_));
        return -1;
    }
    if (id > tail_id_) {
        // Keeps the ring at least half again as large as the images it holds. Example: 10 held,
        // capacity 16 and one new id give needed 16.5, which exceeds 16. The ring grows to
        // max(16.5, 24) = 24 and is unrolled to start at index 0.
        const double needed = static_cast<double>(image_count_ + (id - tail_id_)) * 1.5;
        if (needed > static_cast<double>(capacity_)) {
            const size_t grown =
                static_cast<size_t>(std::max(needed, static_cast<double>(capacity_) * 1.5));
            GlzDecodedImage** slots = new (std::nothrow) GlzDecodedImage*[grown]();
            if (slots == nullptr) {
                debug_.error("failed allocating images array");
                return -1;
            }
            for (size_t i = 0; i < image_count_; ++i) {
                slots[i] = images_[(head_index_ + i) % capacity_];
            }
            delete[] images_;
            images_ = slots;
            capacity_ = grown;
            head_index_ = 0;
        }
        for (uint64_t missing = tail_id_ + 1; missing <= id; ++missing) {
            missing_.push_back(missing);
        }
        image_count_ += static_cast<size_t>(id - tail_id_);
        tail_id_ = id;
    }
    // Recorded for get_ref_pixel_rowcol, which limits image distances to this image's window.
    current_id_ = id;
    current_head_id_ = window_head_id;
    // The slot serves as the image's handle during the decode, which runs with the lock released.
    return static_cast<DecodedImageWinId>(slot_of(id));
}

void GlzDecoderWindow::post_decode(GlzDecodedImage* image) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        // The first image decoded after a restart ends the restart.
        if (restarting_) {
            restarting_ = false;
            aborting_ = false;
            debug_.info("window starts again at image " + std::to_string(image->get_id()));
        }
        post_decode_locked(image);
    }
    // Notified after the lock is released, so woken waiters can take it.
    changed_.notify_all();
}

void GlzDecoderWindow::post_decode_locked(GlzDecodedImage* image) {
    const uint64_t id = image->get_id();
    images_[slot_of(id)] = image;
    // Removing the oldest missing id also removes any following ids whose images are already in
    // place.
    if (!missing_.empty() && missing_.front() == id) {
        missing_.pop_front();
        while (!missing_.empty() && images_[slot_of(missing_.front())] != nullptr) {
            missing_.pop_front();
        }
    }
    // The newest image with no gap before it decides how far the head may advance.
    const GlzDecodedImage* last =
        missing_.empty() ? images_[slot_of(tail_id_)] : images_[slot_of(missing_.front() - 1)];
    if (last == nullptr) {
        return;
    }
    const uint64_t new_head = last->get_window_head_id();
    if (new_head <= head_id_) {
        return;
    }
    // Drops the images before that image's window head, never the newest slot. Example: head 5
    // with six held (5 to 10) and new head 8 drops three, leaving head 8 with three held. Later
    // images naming a head before 8 are refused by pre_decode_update_window.
    const size_t drop =
        static_cast<size_t>(std::min<uint64_t>(new_head - head_id_, image_count_ - 1));
    for (size_t i = 0; i < drop; ++i) {
        GlzDecodedImage*& old = images_[head_index_];
        delete old;
        old = nullptr;
        head_index_ = (head_index_ + 1) % capacity_;
    }
    image_count_ -= drop;
    head_id_ += drop;
}

const uint32_t* GlzDecoderWindow::get_ref_pixel_rowcol(DecodedImageWinId slot,
                                                       uint32_t image_distance, uint32_t row,
                                                       uint32_t column, uint32_t length) {
    // The distance counts back from the current image. It may reach no further than that image's
    // window head, and must stay within one turn of the ring.
    if (image_distance == 0 || image_distance > current_id_ - current_head_id_ ||
        image_distance >= capacity_ || slot < 0 || static_cast<size_t>(slot) >= capacity_) {
        debug_.error("ref_image_index < _images_capacity");
        return nullptr;
    }
    size_t index = static_cast<size_t>(slot);
    // Wraps below index 0. Example: slot 2, distance 5 and capacity 16 give 2 + 16 - 5 = 13.
    index = image_distance > index ? index + capacity_ - image_distance : index - image_distance;
    const GlzDecodedImage* image = images_[index];
    if (image == nullptr) {
        debug_.error("_images[ref_image_index]");
        return nullptr;
    }
    const uint64_t width = static_cast<uint64_t>(image->get_width());
    const uint64_t height = static_cast<uint64_t>(image->get_height());
    const uint64_t at = width * row + column;
    // The run starts at row times width plus column and must end inside the referenced image.
    if (column >= width || row >= height || at + length > width * height) {
        debug_.error("reference outside image " + std::to_string(image->get_id()));
        return nullptr;
    }
    return reinterpret_cast<const uint32_t*>(image->get_pixel_ptr(static_cast<size_t>(at)));
}

size_t GlzDecoderWindow::held_images() const {
    std::lock_guard<std::mutex> hold(lock_);
    size_t held = 0;
    // Counts every non-null slot across the whole array, not only those between head and tail.
    for (size_t i = 0; i < capacity_; ++i) {
        held += images_[i] != nullptr;
    }
    return held;
}

bool GlzDecoderWindow::holds(uint64_t id) const {
    std::lock_guard<std::mutex> hold(lock_);
    return holds_locked(id);
}

bool GlzDecoderWindow::holds_locked(uint64_t id) const {
    // Only ids from the head up to the tail count. A missing id's slot is null, and a stored image
    // must carry the same id.
    if (capacity_ == 0 || id < head_id_ || id - head_id_ >= image_count_) {
        return false;
    }
    const GlzDecodedImage* image = images_[slot_of(id)];
    return image != nullptr && image->get_id() == id;
}

namespace {

// Fails the image with the condition it broke.
int64_t malformed(GlzDecoderDebug& debug, const char* condition) {
    debug.error(condition);
    return -1;
}

}  // namespace

int64_t glz_rgb32_decode(GlzDecoderWindow& window, const uint8_t* in, const uint8_t* in_end,
                         uint8_t* out, int64_t gross_pixels, int width, DecodedImageWinId slot,
                         GlzDecoderDebug& debug) {
    if (width <= 0 || width > GLZ_MAX_WIDTH) {
        return malformed(debug, "0 < image_width && image_width <= GLZ_MAX_WIDTH");
    }
    // Pixels are written as 32-bit words, so out must be 4-byte aligned.
    if ((reinterpret_cast<uintptr_t>(out) & 3) != 0 || gross_pixels < 0) {
        return malformed(debug, "output alignment");
    }
    GlzDecodeContext& context = window.context();
    // The reader is bounded to this image's input, while the trees and colour cache keep their
    // state from earlier images.
    context.reader.reset(in, static_cast<size_t>(in_end - in));
    uint32_t* const start = reinterpret_cast<uint32_t*>(out);
    uint32_t* const limit = start + gross_pixels;
    uint32_t* op = start;
    const int64_t row_stride = width;
    for (;;) {
        int value;
        if (!decode_value_adaptive(context, value, 3)) {
            return malformed(debug, "value < 256 + D_ELEMENTS * L_ELEMENTS + COLOR_CACHE_SIZE");
        }
        // Below 256 the value is a literal whose green is the value; from 304 it is a cached
        // colour; values in between are matches.
        if (value < GLZ_MATCH_FIRST || value >= GLZ_COLOR_FIRST) {
            uint32_t color;
            if (!decode_rgb(context, value, color)) {
                return malformed(debug, value < GLZ_MATCH_FIRST ? "find(cache->lru, color) == NULL"
                                                                : "id < cache->count");
            }
            if (op >= limit) {
                return malformed(debug, "op <= op_limit");
            }
            *op++ = to_pixel(color);
            continue;
        }
        uint32_t image_distance = 0;
        uint32_t row = 0;
        int32_t column = 0;
        uint32_t length = 0;
        bool end = false;
        if (!decode_match2d(context, value, image_distance, row, column, length, end)) {
            return malformed(debug, "match fields");
        }
        if (end) {
            break;
        }
        if (length == 0) {
            return malformed(debug, "len > 0");
        }
        if (length > static_cast<uint64_t>(limit - op)) {
            return malformed(debug, "op + len <= op_limit");
        }
        if (image_distance == 0) {
            // A local column lies strictly within one row either side; a one-pixel-wide image also
            // accepts column 1.
            if (!(column > -width && (column < width || (width == 1 && column == 1)))) {
                return malformed(debug, "col_dist > -(int)image_width");
            }
            // Example: width 100, row 1 and column -3 give offset 97, the pixel 97 places before
            // the current one.
            const int64_t offset = static_cast<int64_t>(row) * row_stride + column;
            // The run starts before the current pixel: a reference to the
            // pixel itself would read one not yet decoded.
            if (offset <= 0 || offset > op - start) {
                return malformed(debug, "pixel_ofs >= 0");
            }
            const uint32_t* ref = op - offset;
            // A run longer than its offset overlaps its own output, which memcpy does not allow.
            // Copying pixel by pixel repeats the pattern, so offset 1 with length 5 writes the
            // previous pixel five times.
            if (offset >= static_cast<int64_t>(length)) {
                std::memcpy(op, ref, size_t{length} * 4);
            } else {
                for (uint32_t i = 0; i < length; ++i) {
                    op[i] = ref[i];
                }
            }
        } else {
            // Far references take unsigned columns, so a negative column is refused.
            if (column < 0) {
                return malformed(debug, "col_dist >= 0");
            }
            const uint32_t* ref = window.get_ref_pixel_rowcol(
                slot, image_distance, row, static_cast<uint32_t>(column), length);
            if (ref == nullptr) {
                // get_ref_pixel_rowcol has already logged the reason.
                return -1;
            }
            std::memcpy(op, ref, size_t{length} * 4);
        }
        op += length;
    }
    // The end marker must come exactly when every pixel is filled.
    if (op != limit) {
        return malformed(debug, "image ends before its last pixel");
    }
    // On success, the number of input bytes the reader loaded.
    return static_cast<int64_t>(context.reader.bytes_loaded());
}

GlzDecoder::GlzDecoder(GlzDecoderWindow* window, GlzDecodeHandler* handler, GlzDecoderDebug* debug)
    : debug_(debug), handler_(handler), window_(window) {
    // Lets the C side reach decode through decode_operation.
    ops = &kDecoderOps;
}

GlzDecoder::~GlzDecoder() = default;

void GlzDecoder::restart_window() {
    debug_->error("image " + std::to_string(image_id_) +
                  " failed: the window is cleared and waits for image 0 or a key image");
    window_->restart_after_failure();
}

const GlzDecodedImage* GlzDecoder::decode(const uint8_t* data, size_t size, void*,
                                          void* user_data) {
    // Failures up to the window check leave the window and its context untouched.
    if (data == nullptr || size < GLZ_HEADER_SIZE) {
        debug_->error("image header cut short");
        return nullptr;
    }
    in_start_ = data;
    in_now_ = data;
    in_end_ = data + size;
    // A wrong magic or version is only warned about; decoding goes on.
    if (load_be32(in_now_) != GLZ_MAGIC) {
        debug_->warn("bad magic\n");
    }
    if (load_be32(in_now_ + 4) != GLZ_VERSION) {
        debug_->warn("bad version\n");
    }
    const uint8_t type = in_now_[8];
    // A nonzero high nibble in the type byte marks a top-down image, the only layout decoded.
    top_down_ = (type >> 4) != 0;
    const uint32_t width = load_be32(in_now_ + 9);
    const uint32_t height = load_be32(in_now_ + 13);
    // The 64-bit id is stored as two big-endian halves, high half first.
    image_id_ = static_cast<uint64_t>(load_be32(in_now_ + 21)) << 32 | load_be32(in_now_ + 25);
    window_head_dist_ = load_be32(in_now_ + 29);
    in_now_ += GLZ_HEADER_SIZE;

    if (!top_down_) {
        debug_->error("bottom-up images are not supported");
        return nullptr;
    }
    if (width < 1 || width > GLZ_MAX_WIDTH || height < 1 || height > GLZ_MAX_HEIGHT ||
        uint64_t{width} * height > GLZ_MAX_PIXELS) {
        debug_->error("0 < image_width && image_width <= GLZ_MAX_WIDTH");
        return nullptr;
    }
    // A distance beyond the id would put the head before image 0 once subtracted.
    if (window_head_dist_ > image_id_) {
        debug_->error("image " + std::to_string(image_id_) + " refused: its window head distance " +
                      std::to_string(window_head_dist_) + " reaches before image 0");
        return nullptr;
    }
    width_ = static_cast<int>(width);
    height_ = static_cast<int>(height);
    gross_pixels_ = int64_t{width_} * height_;
    // Example: image 40 with distance 3 has window head 37.
    const uint64_t head_id = image_id_ - window_head_dist_;

    const DecodedImageWinId slot = window_->pre_decode_update_window(image_id_, head_id);
    if (slot < 0) {
        // The server's coder went on through this image; the images after it
        // cannot be read with this side's state until a fresh start.
        if (!window_->restarting()) {
            restart_window();
        }
        return nullptr;
    }
    GlzDecodedImage* image = handler_->alloc_image(user_data, image_id_, head_id, width_, height_,
                                                   gross_pixels_, 4, top_down_);
    if (image == nullptr || image->get_data() == nullptr) {
        debug_->error("_image.data != NULL");
        delete image;
        // The window now expects this id and no image will fill it, so allocation failure restarts
        // too.
        restart_window();
        return nullptr;
    }
    image_data_ = image->get_data();
    window_->context().reader.clear_bits();
    const int64_t used = glz_rgb32_decode(*window_, in_now_, in_end_, image_data_, gross_pixels_,
                                          width_, slot, *debug_);
    if (used < 0) {
        // The context may have changed partway through the image, so the window and its context
        // restart together.
        delete image;
        image_data_ = nullptr;
        restart_window();
        return nullptr;
    }
    in_now_ += used;
    // The window owns the image from here and deletes it when its head passes the image or on
    // clear; the returned pointer refers to that held image.
    window_->post_decode(image);
    return image;
}

}  // namespace plumet
