// Mixed updates: the update kinds written from the format alone, with a model
// of the host frame, the region cache and the last-frame slots that yields
// the frame a correct decoder must show after each update.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>

#include "Mix264Enc.h"

namespace mix264enc {

// Writes the value little-endian, lowest byte first, so 0x11223344 becomes 44 33 22 11.
void LeBytes::u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

// Keeps only the low 16 bits in two's complement, low byte first: -2 becomes FE FF, and any value
// outside -32768..65535 loses its upper bits.
void LeBytes::i16(int v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> 8));
}

// The low 32-bit half goes first, then the high half, giving eight little-endian bytes.
void LeBytes::u64(uint64_t v) {
    u32(static_cast<uint32_t>(v));
    u32(static_cast<uint32_t>(v >> 32));
}

// The order is left, right, top, bottom, not left, top. mix_file writes rectangles in this order
// and read_mix_file reads them back the same way.
void LeBytes::rect(int left, int right, int top, int bottom) {
    i32(left);
    i32(right);
    i32(top);
    i32(bottom);
}

// ------------------------------------------------------------------ JPEG

std::vector<uint8_t> jpeg_tile(const Image& image, int quality) {
    // Pixels go in as four bytes per pixel in BGRX order. On a little-endian host, a 0x00RRGGBB
    // uint32_t lies in memory as B, G, R, 0, so rows can be handed over without conversion.
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr error{};
    cinfo.err = jpeg_std_error(&error);
    jpeg_create_compress(&cinfo);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // jpeg_mem_dest allocates the output buffer itself. It is copied into tile and then released
    // with free after the compressor is destroyed.
    jpeg_mem_dest(&cinfo, &out, &size);
    cinfo.image_width = static_cast<JDIMENSION>(image.width);
    cinfo.image_height = static_cast<JDIMENSION>(image.height);
    cinfo.input_components = 4;
    cinfo.in_color_space = JCS_EXT_BGRX;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    // Set after jpeg_set_defaults, which would otherwise reset them. A factor of 1 on all three
    // components keeps full-resolution chroma, with no subsampling.
    for (int c = 0; c < 3; ++c) {
        cinfo.comp_info[c].h_samp_factor = 1;
        cinfo.comp_info[c].v_samp_factor = 1;
    }
    jpeg_start_compress(&cinfo, TRUE);
    // A row buffer is used because jpeg_write_scanlines takes a non-const row pointer. This also
    // needs image.pixels to hold at least width × height entries.
    std::vector<uint32_t> row(static_cast<size_t>(image.width));
    while (cinfo.next_scanline < cinfo.image_height) {
        const int y = static_cast<int>(cinfo.next_scanline);
        std::copy_n(image.pixels.begin() + static_cast<ptrdiff_t>(y) * image.width, image.width,
                    row.begin());
        JSAMPROW pointer = reinterpret_cast<JSAMPROW>(row.data());
        jpeg_write_scanlines(&cinfo, &pointer, 1);
    }
    jpeg_finish_compress(&cinfo);
    std::vector<uint8_t> tile(out, out + size);
    jpeg_destroy_compress(&cinfo);
    free(out);
    return tile;
}

// Decodes into an Image of the requested size, which may be smaller than the coded picture. The
// row buffer takes the full output_width, but only the first width columns of the first height
// rows are kept. A tile coded 8 columns wider than its region loses those columns here.
Image jpeg_pixels(const std::vector<uint8_t>& tile, int width, int height) {
    jpeg_decompress_struct cinfo{};
    jpeg_error_mgr error{};
    cinfo.err = jpeg_std_error(&error);
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, tile.data(), static_cast<unsigned long>(tile.size()));
    jpeg_read_header(&cinfo, TRUE);
    cinfo.out_color_space = JCS_EXT_BGRX;
    jpeg_start_decompress(&cinfo);
    std::vector<uint32_t> row(cinfo.output_width);
    Image im;
    im.width = width;
    im.height = height;
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW pointer = reinterpret_cast<JSAMPROW>(row.data());
        jpeg_read_scanlines(&cinfo, &pointer, 1);
        // output_scanline has already advanced past the row just read, so "<= height" keeps rows
        // 0..height-1. Rows below are still read so decompression can finish.
        if (static_cast<int>(cinfo.output_scanline) <= height) {
            for (int x = 0; x < width; ++x) {
                // The mask clears the fourth byte that libjpeg fills in, so pixels compare equal
                // to the 0x00RRGGBB frames of the model.
                im.pixels.push_back(row[static_cast<size_t>(x)] & 0xffffff);
            }
        }
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return im;
}

// Builds one part of a refresh: the first flag, the length-prefixed part and the complete flag.
// Only on the completing part come the listed ids, each behind a 0xFFFFFFFF marker and ended by a
// 0, then the cache flag and an optional entry id.
LeBytes refresh_update(const std::vector<uint8_t>& part, bool first, bool complete,
                       const std::vector<uint64_t>& listed, bool cache_entry, uint64_t entry_id) {
    LeBytes b;
    b.i32(-1);
    b.u32(first ? 1 : 0);
    b.u32(static_cast<uint32_t>(part.size()));
    b.bytes(part);
    b.u32(complete ? 1 : 0);
    if (complete) {
        for (uint64_t id : listed) {
            b.u32(0xFFFFFFFF);
            b.u64(id);
        }
        b.u32(0);
        b.u32(cache_entry ? 1 : 0);
        if (cache_entry) {
            b.u64(entry_id);
        }
    }
    return b;
}

// ------------------------------------------------------------ the stream

MixStream::MixStream() : md_(new MdEncoder) {}
MixStream::~MixStream() = default;
// Session owns one MixStream, so a single md_ encoder compresses every update of a session in
// order.
std::vector<uint8_t> MixStream::block(const std::vector<uint8_t>& raw) {
    return md_->compress(raw.data(), raw.size());
}

namespace {

// Result codes written per region by write_region. A region written with result 0 draws nothing.
constexpr uint32_t kMatch = 1;
constexpr uint32_t kGlz = 6;
constexpr uint32_t kJpeg = 7;

// The seam filter a decoder runs over the edges of copied regions.
struct Yuv {
    double y, u, v;
};
// The products are computed in single precision and only then widened. Changing the f suffixes
// changes the rounding, which can move a pixel across the thresholds in seam.
Yuv yuv_of(uint32_t c) {
    const int r = (c >> 16) & 0xff, g = (c >> 8) & 0xff, b = c & 0xff;
    const double y = static_cast<double>(0.299f * r + 0.587f * g + 0.114f * b);
    return {y, (b - y) * static_cast<double>(0.492f), (r - y) * static_cast<double>(0.877f)};
}
// Clamps to 0..255; values in range are truncated toward zero.
int to_byte(double v) {
    return v < 0 ? 0 : v > 255 ? 255 : static_cast<int>(v);
}
// Clamps c into the range spanned by a and b, which yields the median of the three: mid3(10, 30,
// 50) is 30 and mid3(10, 30, 5) is 10.
double mid3(double a, double b, double c) {
    double lo = std::min(a, b), hi = std::max(a, b);
    return c < lo ? lo : c > hi ? hi : c;
}
// p is the edge pixel; a and b are its neighbours on either side across the seam. p changes only
// when its luma is within 7 of both neighbours and its u or v lies more than 8 beyond both in the
// same direction. Then u and v are replaced by the median of the three and converted back with p's
// own luma. For example, A.u = 10, P.u = 30 and B.u = 12 gives u = 12.
uint32_t seam(uint32_t p, uint32_t a, uint32_t b) {
    const Yuv P = yuv_of(p), A = yuv_of(a), B = yuv_of(b);
    // The int cast truncates toward zero, so a luma gap of 7.9 still passes the test below.
    const int da = static_cast<int>(P.y - A.y), db = static_cast<int>(P.y - B.y);
    if (std::abs(da) > 7 || std::abs(db) > 7) {
        return p;
    }
    if (!((P.u + 8 < A.u && P.u + 8 < B.u) || (A.u + 8 < P.u && B.u + 8 < P.u) ||
          (P.v + 8 < A.v && P.v + 8 < B.v) || (A.v + 8 < P.v && B.v + 8 < P.v))) {
        return p;
    }
    const double u = mid3(A.u, P.u, B.u), v = mid3(A.v, P.v, B.v);
    const int r = to_byte(P.y + 1.14 * v), g = to_byte(P.y - 0.395 * u - 0.581 * v),
              bl = to_byte(P.y + 2.033 * u);
    return static_cast<uint32_t>(r) << 16 | static_cast<uint32_t>(g) << 8 |
           static_cast<uint32_t>(bl);
}

// left/top/right/bottom use exclusive right and bottom edges. id, src_row and src_col matter only
// for kMatch and give the cache entry and the top-left corner copied from it. payload holds the
// encoded GLZ or JPEG bytes.
struct Region {
    uint32_t result = 0;
    int left = 0, top = 0, right = 0, bottom = 0;  // relative to the job rectangle
    uint64_t id = 0;
    int src_row = 0, src_col = 0;
    std::vector<uint8_t> payload;
    Image pixels;  // what it draws (GLZ and JPEG)
};

// Regions tiling width × height, about a quarter wide and a third high.
std::vector<Region> tile_grid(int width, int height, int minimum) {
    std::vector<Region> regions;
    // Edge tiles are clipped to the frame. For 100 × 50 with minimum 8: tw = 25 and th = 16,
    // giving rows at 0, 16, 32 and 48 (the last 2 high), so 16 regions.
    const int tw = std::max(minimum, width / 4), th = std::max(minimum, height / 3);
    for (int y = 0; y < height; y += th) {
        for (int x = 0; x < width; x += tw) {
            Region r;
            r.left = x;
            r.top = y;
            r.right = std::min(width, x + tw);
            r.bottom = std::min(height, y + th);
            regions.push_back(std::move(r));
        }
    }
    return regions;
}

// A last-frame slot. used marks a kept slot, id names it, and px holds a full frame. A freed slot
// keeps its old pixels, and compose starts from them when it reuses the slot.
struct Slot {
    bool used = false;
    uint64_t id = 0;
    Image px;
};

// screen_ models the frame a decoder shows and target_ the host frame being sent. cache_ is the
// region cache keyed by id; since ids only grow, begin() is the oldest entry and the last entry
// the newest. slots_ holds the kept frames used by refreshes.
class Session {
public:
    // Every slot starts as a copy of the black screen.
    Session(int width, int height, uint32_t seed) : w_(width), h_(height), seed_(seed) {
        screen_.width = width;
        screen_.height = height;
        screen_.pixels.assign(static_cast<size_t>(width) * height, 0);
        for (auto& s : slots_) {
            s.px = screen_;
        }
        target_ = make_screen(width, height, Scene::kDesktop, seed);
    }

    // first_refresh must come first: it fills the slot and the cache entry that plan and
    // refresh_from_slots copy from. Each round advances target_ before each encoding pass; video
    // and refresh_from_slots reuse the frame advanced for slice.
    std::vector<MixUpdate> run(int rounds) {
        std::vector<MixUpdate> out;
        first_refresh(out);
        for (int round = 0; round < rounds; ++round) {
            next_target(6);
            lossless(out, true);
            next_target(4);
            lossless(out, false);
            next_target(5);
            slice(out);
            video(out);
            refresh_from_slots(out);
        }
        return out;
    }

private:
    void next_target(int scroll) {
        // The pre-increment gives each frame its own seed. step_ also seeds the kind rotation in
        // plan.
        target_ = next_frame(target_, scroll, seed_ + static_cast<uint32_t>(++step_));
    }

    // The expected frame is screen_ as it is right now, so callers must finish drawing, filtering
    // or composing before calling this.
    MixUpdate finish(const std::string& what, LeBytes& bytes) {
        MixUpdate u;
        u.what = what;
        u.raw = bytes.out;
        u.block = stream_.block(u.raw);
        u.frame = screen_;
        return u;
    }

    // One encoder per index is created on first use, each with its own id counter. lossless uses
    // index 0 and slice uses 0..2, so band 0 shares its encoder with lossless.
    std::vector<uint8_t> glz(int index, const Image& image) {
        if (!glz_[index]) {
            GlzOptions options;
            options.first_rebuild = 200;
            options.rebuild_interval = 900;
            options.rebuild_modes = {1, 2, 0};
            glz_[index].reset(new GlzEncoder(w_, h_, options));
        }
        const uint64_t id = glz_ids_[index]++;
        // The last argument is 0 for an encoder's first image, 1 for its second and 2 from then
        // on.
        return glz_[index]->encode(image, id, static_cast<uint32_t>(std::min<uint64_t>(id, 2)));
    }

    // Tiles the rectangle (width × height at frame position x0, y0) into
    // regions whose kinds rotate through GLZ, cache copy, JPEG and nothing.
    std::vector<Region> plan(int glz_index, int x0, int y0, int width, int height, int kinds) {
        std::vector<Region> regions = tile_grid(width, height, 8);
        // The switch increments n, so region i gets kind (kinds + i) % 4. With kinds = 6, region 0
        // is JPEG, region 1 empty, region 2 GLZ and region 3 a cache copy.
        int n = kinds;
        for (Region& r : regions) {
            const int x = r.left, y = r.top;
            const int rw = r.right - r.left, rh = r.bottom - r.top;
            const Image part = crop(target_, x0 + x, y0 + y, rw, rh);
            // The newest cache entry, or end() when the cache is empty.
            const auto entry = cache_.empty() ? cache_.end() : std::prev(cache_.end());
            switch (n++ % 4) {
                case 1:
                    // With no entry, or one too small for the region, this case falls through to
                    // GLZ.
                    if (entry != cache_.end() && entry->second.width >= rw &&
                        entry->second.height >= rh) {
                        r.result = kMatch;
                        r.id = entry->first;
                        // A little shifted, as after a scroll.
                        r.src_col = std::min(x0 + x, entry->second.width - rw);
                        r.src_row = std::min(y0 + y + 3, entry->second.height - rh);
                        r.pixels = crop(entry->second, r.src_col, r.src_row, rw, rh);
                        break;
                    }
                    [[fallthrough]];
                case 0:
                    r.result = kGlz;
                    r.payload = glz(glz_index, part);
                    r.pixels = part;
                    break;
                case 2: {
                    r.result = kJpeg;
                    // Every other tile is wider than its region.
                    const bool wide = (n % 3 == 0) && x0 + x + rw + 8 <= w_;
                    const Image source = wide ? crop(target_, x0 + x, y0 + y, rw + 8, rh) : part;
                    r.payload = jpeg_tile(source);
                    r.pixels = jpeg_pixels(r.payload, rw, rh);
                    break;
                }
                default:
                    // Nothing is drawn, so the screen keeps its earlier pixels under this region.
                    r.result = 0;
                    break;
            }
        }
        return regions;
    }

    // A negative slice_id omits the slice prefix, as in lossless updates and refresh bodies.
    // Coordinates are written as 16-bit values, and src_row comes before src_col.
    void write_region(LeBytes& b, const Region& r, int slice_id) {
        if (slice_id >= 0) {
            b.u32(static_cast<uint32_t>(slice_id));
        }
        b.u32(r.result);
        if (r.result == 0) {
            return;
        }
        b.i16(r.left);
        b.i16(r.top);
        b.i16(r.right);
        b.i16(r.bottom);
        if (r.result == kMatch) {
            b.u64(r.id);
            b.i16(r.src_row);
            b.i16(r.src_col);
            return;
        }
        b.u32(static_cast<uint32_t>(r.payload.size()));
        b.bytes(r.payload);
    }

    // Regions come from tile_grid and do not overlap, so their order does not change the result.
    // Coordinates are offset by the job origin x0, y0.
    void draw(const std::vector<Region>& regions, int x0, int y0) {
        for (const Region& r : regions) {
            if (r.result == 0) {
                continue;
            }
            for (int y = r.top; y < r.bottom; ++y) {
                for (int x = r.left; x < r.right; ++x) {
                    screen_.pixels[static_cast<size_t>(y0 + y) * w_ + x0 + x] =
                        r.pixels.at(x - r.left, y - r.top);
                }
            }
        }
    }

    // Runs after draw and works in place on screen_, so a later seam reads pixels an earlier one
    // already changed. The order (top row, bottom row, left column, right column, regions in list
    // order) is therefore part of the expected frame. Edges lying on the job rectangle's border
    // are skipped, which keeps every neighbour inside it.
    void filter(const std::vector<Region>& regions, int x0, int y0, int dw, int dh) {
        // Takes coordinates relative to the job rectangle.
        auto px = [&](int x, int y) -> uint32_t& {
            return screen_.pixels[static_cast<size_t>(y0 + y) * w_ + x0 + x];
        };
        for (const Region& r : regions) {
            if (r.result != kMatch) {
                continue;
            }
            // A one-row region has its top and bottom row in the same place, so no horizontal seam
            // is filtered.
            if (r.bottom - r.top > 1) {
                if (r.top > 0) {
                    for (int x = r.left; x < r.right; ++x) {
                        px(x, r.top) = seam(px(x, r.top), px(x, r.top - 1), px(x, r.top + 1));
                    }
                }
                if (r.bottom < dh) {
                    for (int x = r.left; x < r.right; ++x) {
                        px(x, r.bottom - 1) =
                            seam(px(x, r.bottom - 1), px(x, r.bottom - 2), px(x, r.bottom));
                    }
                }
            }
            if (r.right - r.left > 1) {
                if (r.left > 0) {
                    for (int y = r.top; y < r.bottom; ++y) {
                        px(r.left, y) = seam(px(r.left, y), px(r.left - 1, y), px(r.left + 1, y));
                    }
                }
                if (r.right < dw) {
                    for (int y = r.top; y < r.bottom; ++y) {
                        px(r.right - 1, y) =
                            seam(px(r.right - 1, y), px(r.right - 2, y), px(r.right, y));
                    }
                }
            }
        }
    }

    // Copies from screen_ after draw and filter, so an entry holds what a decoder shows, not
    // target_. Saving an existing id replaces it.
    void save(uint64_t id, int left, int top, int width, int height) {
        cache_[id] = crop(screen_, left, top, width, height);
    }

    // Refresh data made of JPEG tiles over the whole frame, sent in three
    // parts; it keeps its slot and fills a region cache entry.
    void first_refresh(std::vector<MixUpdate>& out) {
        LeBytes data;  // no slot deletions: the region count comes first
        // JPEG tiles here are at least 16 pixels on a side.
        std::vector<Region> regions = tile_grid(w_, h_, 16);
        for (Region& r : regions) {
            r.result = kJpeg;
            r.payload = jpeg_tile(crop(target_, r.left, r.top, r.right - r.left, r.bottom - r.top));
            r.pixels = jpeg_pixels(r.payload, r.right - r.left, r.bottom - r.top);
        }
        // The body is built before compose, and both use next_slot_id_ before it is incremented.
        const std::vector<uint8_t> body = refresh_body(data, regions, true, next_slot_id_);
        // The first two parts show the frame as it was before, marked with present = 0.
        const Image before = screen_;
        compose(regions, {}, true, next_slot_id_++);
        // Saved after compose, because compose clears the cache. The new id, next_cache_id_ - 1,
        // travels in the last part.
        save(next_cache_id_++, 0, 0, w_, h_);
        // The last part takes the remainder: a 100-byte body splits as 33, 33 and 34.
        const size_t third = body.size() / 3;
        const size_t cuts[] = {0, third, 2 * third, body.size()};
        for (int part = 0; part < 3; ++part) {
            LeBytes b = refresh_update(
                std::vector<uint8_t>(body.begin() + static_cast<ptrdiff_t>(cuts[part]),
                                     body.begin() + static_cast<ptrdiff_t>(cuts[part + 1])),
                part == 0, part == 2, {77}, true, next_cache_id_ - 1);
            MixUpdate u = finish("refresh part " + std::to_string(part + 1), b);
            if (part < 2) {
                u.frame = before;
                u.present = 0;
            }
            u.rects = {{0, w_, 0, h_}};
            out.push_back(std::move(u));
        }
    }

    // Appends to data, which may already hold slot deletions, and returns a copy of the whole
    // buffer: the region count, the regions without slice prefixes, the keep flag and the optional
    // id.
    std::vector<uint8_t> refresh_body(LeBytes& data, const std::vector<Region>& regions, bool keep,
                                      uint64_t keep_id) {
        data.u32(static_cast<uint32_t>(regions.size()));
        for (const Region& r : regions) {
            write_region(data, r, -1);
        }
        data.u32(keep ? 1 : 0);
        if (keep) {
            data.u64(keep_id);
        }
        return data.out;
    }

    // The model of a composed refresh: slot deletions, the target slot,
    // its regions, then the frame.
    void compose(const std::vector<Region>& regions, const std::vector<uint64_t>& deletions,
                 bool keep, uint64_t keep_id) {
        // Each deletion frees the first used slot with that id.
        for (uint64_t id : deletions) {
            for (Slot& s : slots_) {
                if (s.used && s.id == id) {
                    s.used = false;
                    break;
                }
            }
        }
        // The target is the first unused slot in array order.
        Slot* target = nullptr;
        for (Slot& s : slots_) {
            if (!s.used) {
                target = &s;
                break;
            }
        }
        // The base is the slot's old pixels, not screen_, so pixels no region covers show that
        // slot's stale frame.
        Image composed = target->px;
        for (const Region& r : regions) {
            for (int y = r.top; y < r.bottom; ++y) {
                for (int x = r.left; x < r.right; ++x) {
                    // Coordinates here are frame-absolute, with row stride w_.
                    composed.pixels[static_cast<size_t>(y) * w_ + x] =
                        r.pixels.at(x - r.left, y - r.top);
                }
            }
        }
        target->px = composed;
        if (keep) {
            target->used = true;
            target->id = keep_id;
        }
        screen_ = composed;
        // All cache entries are dropped after every composed refresh.
        cache_.clear();
    }

    void lossless(std::vector<MixUpdate>& out, bool dirty_part) {
        LeBytes b;
        b.i32(0);
        // Keep the cache small: drop all but the newest entry.
        while (cache_.size() > 1) {
            b.u32(0xFFFFFFFF);
            b.u64(cache_.begin()->first);
            cache_.erase(cache_.begin());
        }
        // For 640 × 480 the partial rectangle is left 80, top 80, right 512, bottom 412.
        const int left = dirty_part ? w_ / 8 : 0, top = dirty_part ? h_ / 6 : 0;
        const int right = dirty_part ? w_ - w_ / 5 : w_, bottom = dirty_part ? h_ - h_ / 7 : h_;
        const int dw = right - left, dh = bottom - top;
        std::vector<Region> regions = plan(0, left, top, dw, dh, step_);
        b.u32(static_cast<uint32_t>(regions.size()));
        b.rect(left, right, top, bottom);
        for (const Region& r : regions) {
            write_region(b, r, -1);
        }
        draw(regions, left, top);
        // The filter must follow draw, and save must follow the filter, so the new entry matches
        // the filtered screen.
        filter(regions, left, top, dw, dh);
        const uint64_t id = next_cache_id_++;
        // Announces a new cache entry with this id, saved from the job rectangle; the cache then
        // holds up to two entries.
        b.u32(1);
        b.u64(id);
        save(id, left, top, dw, dh);
        MixUpdate u =
            finish(dirty_part ? "lossless, part of the frame" : "lossless, whole frame", b);
        u.rects = {{left, right, top, bottom}};
        out.push_back(std::move(u));
    }

    // Three bands and an empty fourth slice; each band its own GLZ window.
    void slice(std::vector<MixUpdate>& out) {
        LeBytes b;
        b.i32(-2);
        const int bands = 3;
        b.i32(bands + 1);
        std::vector<MixRect> rects;
        for (int s = 0; s < bands; ++s) {
            // Band edges fall at h_ * s / 3; for height 480 that is 0, 160, 320 and 480.
            const MixRect r{0, w_, h_ * s / bands, h_ * (s + 1) / bands};
            rects.push_back(r);
        }
        // Listed out of order, to show the id and not the position counts.
        b.i32(bands);
        // Slice id 3 gets a zero-width rectangle (left = right = 5), making the empty fourth
        // slice. Bands 2, 1 and 0 follow.
        b.rect(5, 5, 0, h_);
        for (int s = bands - 1; s >= 0; --s) {
            b.i32(s);
            b.rect(rects[s].left, rects[s].right, rects[s].top, rects[s].bottom);
        }
        std::vector<std::vector<Region>> per_slice;
        int total = 0;
        for (int s = 0; s < bands; ++s) {
            const MixRect& r = rects[static_cast<size_t>(s)];
            per_slice.push_back(
                plan(s, r.left, r.top, r.right - r.left, r.bottom - r.top, step_ + s));
            total += static_cast<int>(per_slice.back().size());
        }
        b.i32(total);
        // Regions of the slices interleaved, as a server may send them.
        for (size_t i = 0; total > 0; ++i) {
            for (int s = 0; s < bands; ++s) {
                if (i < per_slice[static_cast<size_t>(s)].size()) {
                    write_region(b, per_slice[static_cast<size_t>(s)][i], s);
                    --total;
                }
            }
        }
        for (int s = 0; s < bands; ++s) {
            const MixRect& r = rects[static_cast<size_t>(s)];
            draw(per_slice[static_cast<size_t>(s)], r.left, r.top);
            filter(per_slice[static_cast<size_t>(s)], r.left, r.top, r.right - r.left,
                   r.bottom - r.top);
        }
        // In the model this trailing list removes the oldest cache entry and saves the centre
        // rectangle, e.g. 160..480 by 120..360 for 640 × 480, as a new entry. The 0 ends the list.
        b.i32(1);
        const uint64_t oldest = cache_.begin()->first;
        b.i32(-1);
        b.u64(oldest);
        cache_.erase(oldest);
        b.i32(-4);
        const uint64_t id = next_cache_id_++;
        b.i32(-2);
        b.u64(id);
        b.rect(w_ / 4, w_ * 3 / 4, h_ / 4, h_ * 3 / 4);
        save(id, w_ / 4, h_ / 4, w_ * 3 / 4 - w_ / 4, h_ * 3 / 4 - h_ / 4);
        b.i32(0);  // ends the list
        MixUpdate u = finish("slice", b);
        // Only the three bands are reported; the empty slice has none.
        u.rects = rects;
        out.push_back(std::move(u));
    }

    // Two rectangles, the top-left and bottom-right quarters, and no pixel data. screen_ is left
    // unchanged, so the expected frame is the current screen.
    void video(std::vector<MixUpdate>& out) {
        LeBytes b;
        b.i32(2);
        b.rect(0, w_ / 2, 0, h_ / 2);
        b.rect(w_ / 2, w_, h_ / 2, h_);
        MixUpdate u = finish("video", b);
        u.video = 1;
        u.rects = {{0, w_ / 2, 0, h_ / 2}, {w_ / 2, w_, h_ / 2, h_}};
        out.push_back(std::move(u));
    }

    // A refresh copying a kept slot, shifted, with one new tile.
    void refresh_from_slots(std::vector<MixUpdate>& out) {
        LeBytes data;
        std::vector<uint64_t> deletions;
        // Copies from the newest kept slot; drops the oldest once two are kept.
        const Slot* source = nullptr;
        const Slot* oldest = nullptr;
        int kept = 0;
        for (const Slot& s : slots_) {
            if (s.used) {
                ++kept;
                if (source == nullptr || s.id > source->id) {
                    source = &s;
                }
                if (oldest == nullptr || s.id < oldest->id) {
                    oldest = &s;
                }
            }
        }
        const uint64_t source_id = source->id;
        if (kept >= 2) {
            deletions.push_back(oldest->id);
        }
        for (uint64_t id : deletions) {
            data.u32(0xFFFFFFFF);
            data.u64(id);
        }
        std::vector<Region> regions;
        Region copy;
        copy.result = kMatch;
        copy.left = 0;
        copy.top = 0;
        copy.right = w_;
        // The copy takes rows 4..h-1 of the newest slot into rows 0..h-5. The last four rows come
        // from the target slot's old pixels except where the bottom tile covers them.
        copy.bottom = h_ - 4;
        copy.id = source_id;
        copy.src_row = 4;
        copy.src_col = 0;
        copy.pixels = crop(source->px, 0, 4, w_, h_ - 4);
        regions.push_back(copy);
        Region tile;
        tile.result = kJpeg;
        tile.left = w_ / 3;
        tile.top = h_ - 16;
        // The tile covers the bottom 16 rows, up to 48 columns wide from a third of the frame.
        tile.right = std::min(w_, tile.left + 48);
        tile.bottom = h_;
        const Image part =
            crop(target_, tile.left, tile.top, tile.right - tile.left, tile.bottom - tile.top);
        tile.payload = jpeg_tile(part);
        tile.pixels = jpeg_pixels(tile.payload, part.width, part.height);
        regions.push_back(tile);
        const uint64_t keep_id = next_slot_id_++;
        // The return value is unused; data.out already holds the body.
        refresh_body(data, regions, true, keep_id);
        compose(regions, deletions, true, keep_id);
        // The whole body goes out as one part that is both first and complete.
        LeBytes b = refresh_update(data.out, true, true);
        MixUpdate u = finish("refresh from slots", b);
        u.rects = {{0, w_, 0, h_}};
        out.push_back(std::move(u));
    }

    int w_, h_;
    uint32_t seed_;
    int step_ = 0;
    Image screen_;
    Image target_;
    // An ordered map, so begin() is the smallest, oldest id.
    std::map<uint64_t, Image> cache_;
    std::array<Slot, 4> slots_;
    std::unique_ptr<GlzEncoder> glz_[16];
    uint64_t glz_ids_[16] = {};
    // Cache ids and slot ids are drawn from separate counters.
    uint64_t next_cache_id_ = 1000;
    uint64_t next_slot_id_ = 9000;
    MixStream stream_;
};

}  // namespace

// Each call runs a fresh Session, so the same arguments give the same updates.
std::vector<MixUpdate> mix_session(int width, int height, uint32_t seed, int rounds) {
    return Session(width, height, seed).run(rounds);
}

// After the "MIX1" header come width, height and the update count. Each frame is written with no
// pixel count, since the reader assumes width × height pixels.
std::vector<uint8_t> mix_file(int width, int height, const std::vector<MixUpdate>& updates) {
    LeBytes b;
    b.out = {'M', 'I', 'X', '1'};
    b.u32(static_cast<uint32_t>(width));
    b.u32(static_cast<uint32_t>(height));
    b.u32(static_cast<uint32_t>(updates.size()));
    for (const MixUpdate& u : updates) {
        b.i32(u.result);
        b.i32(u.present);
        b.i32(u.video);
        b.i32(static_cast<int32_t>(u.rects.size()));
        for (const MixRect& r : u.rects) {
            b.rect(r.left, r.right, r.top, r.bottom);
        }
        b.u32(static_cast<uint32_t>(u.block.size()));
        b.bytes(u.block);
        for (uint32_t px : u.frame.pixels) {
            b.u32(px);
        }
    }
    return b.out;
}

bool read_mix_file(const std::vector<uint8_t>& bytes, int& width, int& height,
                   std::vector<MixUpdate>& updates) {
    size_t at = 0;
    bool ok = bytes.size() >= 4 && std::memcmp(bytes.data(), "MIX1", 4) == 0;
    at = 4;
    // Reads little-endian by walking the four bytes from the last one back. After the first short
    // read ok stays false, and every later read returns 0 without moving.
    auto u32 = [&]() -> uint32_t {
        // Comparing the remaining size avoids overflowing at + 4.
        if (!ok || bytes.size() - at < 4) {
            ok = false;
            return 0;
        }
        uint32_t v = 0;
        for (int i = 3; i >= 0; --i) {
            v = v << 8 | bytes[at + static_cast<size_t>(i)];
        }
        at += 4;
        return v;
    };
    width = static_cast<int>(u32());
    height = static_cast<int>(u32());
    const uint32_t count = u32();
    // Dimensions must lie in 1..2560.
    ok = ok && width > 0 && height > 0 && width <= 2560 && height <= 2560;
    updates.clear();
    for (uint32_t i = 0; ok && i < count; ++i) {
        MixUpdate u;
        u.result = static_cast<int32_t>(u32());
        u.present = static_cast<int32_t>(u32());
        u.video = static_cast<int32_t>(u32());
        const uint32_t rects = u32();
        // At most 1024 rectangles per update.
        ok = ok && rects <= 1024;
        for (uint32_t r = 0; ok && r < rects; ++r) {
            MixRect rect;
            rect.left = static_cast<int32_t>(u32());
            rect.right = static_cast<int32_t>(u32());
            rect.top = static_cast<int32_t>(u32());
            rect.bottom = static_cast<int32_t>(u32());
            u.rects.push_back(rect);
        }
        const uint32_t length = u32();
        ok = ok && bytes.size() - at >= length;
        if (!ok) {
            break;
        }
        u.block.assign(bytes.begin() + static_cast<ptrdiff_t>(at),
                       bytes.begin() + static_cast<ptrdiff_t>(at + length));
        at += length;
        u.frame.width = width;
        u.frame.height = height;
        const size_t pixels = static_cast<size_t>(width) * height;
        // The whole frame must be present before any pixel is read; each pixel keeps only its low
        // 24 bits.
        ok = ok && (bytes.size() - at) / 4 >= pixels;
        for (size_t p = 0; ok && p < pixels; ++p) {
            u.frame.pixels.push_back(u32() & 0xffffff);
        }
        updates.push_back(std::move(u));
    }
    return ok;
}

}  // namespace mix264enc
