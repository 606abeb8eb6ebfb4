// Draws decoded pictures with OpenGL through GLX, one static qiro_opengl_shader record per display
// (two in all). qiro_opengl_init opens an X connection, makes a context on the host's window and
// builds the program and textures for the presentation's layout: NV12, planar 4:2:0, or three
// full-size planes. After a size change, qiro_opengl_init_texture remakes the textures.
// qiro_opengl_display checks each picture against the layout, uploads its planes, draws a quad and
// swaps or flushes. For code format 2 with use_pbo, a ring of mapped pixel-unpack buffers lets the
// decoder write pictures in place. Slot ownership sits in slot_state, and ring_open/ring_users let
// a tear-down wait for frame threads, or keep the ring and even its context until they leave.
#define QIRO_LOG_MODULE "qiro_opengl_shader"
#include "qiro_opengl_shader.h"

// GLEW must come before any other GL header.
#include <GL/glew.h>
#include <GL/glx.h>
#include <X11/Xlib.h>
#include <unistd.h>

extern "C" {
#include <libavutil/frame.h>
}

#include <chrono>
#include <cstring>
#include <vector>

#include "qiro_check.h"
#include "qiro_decode.h"
#include "qiro_log.h"
#include "qiro_manager.h"
#include "zentak/os_thread.h"

// The number of ring slots asked for; it is clamped to 1..QIRO_PBO_MAX_SLOTS when a ring is made.
std::atomic<int32_t> g_pbo_cache_cnt{2};
// Per display, non-zero until that display's first set-up. Display 1 clears its own flag on entry
// and then waits for display 0's flag. Display 0 (when screen_num > 1) waits only until display 1
// has entered. So display 0 finishes first, once display 1 has arrived.
std::atomic<int32_t> g_opengl_first_init[2] = {{1}, {1}};
// Each such wait polls every 30 ms for at most 100 polls, so at most 3000 ms.
std::atomic<int32_t> g_opengl_first_init_wait_ms{30};
std::atomic<int32_t> g_opengl_first_init_wait_count{100};
// How long a ring close waits for frame threads before the ring is kept instead of unmapped.
std::atomic<int32_t> g_qiro_ring_close_ms{3000};

namespace {

// Static storage: zeroed at load, and it outlives presentations. This is what lets a kept ring,
// and its kept context, survive into the display's next set-up.
qiro_opengl_shader g_opengl_shader[2];

// Passes each vertex position through and hands its texture coordinate to the fragment stage.
const char* const kVertexShader =
    "attribute vec4 vertexIn; attribute vec2 textureIn;varying vec2 textureOut;void "
    "main(void){gl_Position = vertexIn; textureOut = textureIn;}";

// Samples one single-channel texture per plane, subtracts fixed offsets and multiplies by a fixed
// matrix to get RGB.
const char* const kFragmentShader =
    "varying vec2 textureOut;uniform sampler2D tex_y;uniform sampler2D tex_u;uniform sampler2D "
    "tex_v;void main(void){vec3 yuv;vec3 rgb; yuv.x = texture2D(tex_y, textureOut).r - "
    "0.062500;yuv.y = texture2D(tex_u, textureOut).r - 0.5;yuv.z = texture2D(tex_v, "
    "textureOut).r - 0.5;rgb = mat3( 1.16438,    1.16438,   1.16438,0.0,       -0.39177,    "
    "2.01723,1.59602,   -0.81297,  0.0) * yuv;gl_FragColor = vec4(rgb, 1);}";

// Reads luma from one single-channel texture and both chroma values from the red and green
// channels of one two-channel texture.
const char* const kFragmentShaderNV =
    "varying vec2 textureOut;\tuniform sampler2D tex_nvy;\tuniform sampler2D tex_uv;\tvoid "
    "main(void)\t{\tvec3 yuv;\tvec3 rgb; \tyuv.x = texture2D(tex_nvy, textureOut).r - "
    "0.062500;\tyuv.y = texture2D(tex_uv, textureOut).r - 0.5;\tyuv.z = texture2D(tex_uv, "
    "textureOut).g - 0.5;\trgb = mat3( 1,\t1,   1,\t0.0,\t   -0.39465,\t2.03211,\t1.13983,   "
    "-0.58060,  0.0) * yuv;\tgl_FragColor = vec4(rgb, 1);\t}";

// A full-window quad drawn as a four-vertex triangle strip. Texture v is 1 at the bottom (vertex
// -1,-1 maps to 0,1), so the picture's first row appears at the top.
const GLfloat kVertices[] = {-1.0f, -1.0f, 1.0f, -1.0f, -1.0f, 1.0f, 1.0f, 1.0f};
const GLfloat kTextureCoordinates[] = {0.0f, 1.0f, 1.0f, 1.0f, 0.0f, 0.0f, 1.0f, 0.0f};

// These locations are bound before linking, and both programs use them for their vertex
// attributes.
constexpr GLuint kAttributeVertex = 3;
constexpr GLuint kAttributeTexture = 4;
// A context that keeps reporting errors must not hold the drain forever.
constexpr int kMaxDrainedErrors = 64;

// glGetError returns one recorded error per call, so it is read until it reports none. The 64-read
// cap keeps a context that never clears from spinning forever.
#define QIRO_DRAIN_GL(text)                                         \
    do {                                                            \
        for (int n_ = 0; n_ < kMaxDrainedErrors; ++n_) {            \
            GLenum err_ = glGetError();                             \
            if (err_ == GL_NO_ERROR) {                              \
                break;                                              \
            }                                                       \
            QIRO_LOG(QIRO_LOG_ERROR, text, static_cast<int>(err_)); \
        }                                                           \
    } while (0)

// NV12 wins when is_use_nv12_gl is set; otherwise is_420_soft picks planar 4:2:0 over three
// full-size planes.
enum class Layout { kNv12, kPlanar420, kFullSize };

Layout layout_of(const qiro_presentation* presentation) {
    if (presentation->is_use_nv12_gl != 0) {
        return Layout::kNv12;
    }
    return presentation->is_420_soft != 0 ? Layout::kPlanar420 : Layout::kFullSize;
}

// A ring exists only for full-size planes with use_pbo. Code format 3 is excluded because its U
// and V planes are gathered in CPU vectors.
bool has_ring(const qiro_presentation* presentation) {
    return layout_of(presentation) == Layout::kFullSize && presentation->use_pbo != 0 &&
           presentation->qiro_code_format != 3;
}

Display* display_of(const qiro_presentation* presentation) {
    return static_cast<Display*>(presentation->qiro_hdc);
}

// One thread may serve both displays, each with its own context: every
// operation on a display's GL objects first makes that display's context current.
void make_current(qiro_presentation* presentation) {
    // Does nothing before qiro_opengl_init has stored a context.
    if (presentation->glx_context != nullptr) {
        glXMakeCurrent(display_of(presentation), static_cast<GLXDrawable>(presentation->qiro_hwnd),
                       static_cast<GLXContext>(presentation->glx_context));
    }
}

void refresh_monitor_size(qiro_presentation* presentation) {
    if (presentation->get_monitor_w_h != nullptr) {
        presentation->get_monitor_w_h(static_cast<uint8_t>(presentation->qiro_display_id),
                                      &presentation->monitor_width, &presentation->monitor_height);
    }
}

// A zero from the host keeps the window already stored.
void refetch_window(qiro_presentation* presentation) {
    if (presentation->get_win_id != nullptr) {
        uint64_t window =
            presentation->get_win_id(static_cast<uint8_t>(presentation->qiro_display_id));
        if (window != 0) {
            presentation->qiro_hwnd = window;
        }
    }
}

// The new texture is left bound to the active unit.
void new_texture(GLuint* id, GLint filter) {
    glGenTextures(1, id);
    glBindTexture(GL_TEXTURE_2D, *id);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
}

// Zero means no texture, and the name is reset to zero, so deleting twice is harmless.
void delete_texture(GLuint* id) {
    if (*id != 0) {
        glDeleteTextures(1, id);
        *id = 0;
    }
}

// The three plane textures, made anew; the first bind's error is logged as it stands.
void new_plane_textures(qiro_opengl_shader* record, GLint filter) {
    delete_texture(&record->texture_id_y);
    delete_texture(&record->texture_id_u);
    delete_texture(&record->texture_id_v);
    new_texture(&record->texture_id_y, filter);
    QIRO_LOG(QIRO_LOG_INFO, "glBindTexture ret=%d, textureid:%d", static_cast<int>(glGetError()),
             record->texture_id_y);
    new_texture(&record->texture_id_u, filter);
    new_texture(&record->texture_id_v, filter);
    QIRO_LOG(QIRO_LOG_INFO, "texture_id_y[%d], texture_id_u[%d], texture_id_v[%d]",
             record->texture_id_y, record->texture_id_u, record->texture_id_v);
}

// glTexStorage2D gives immutable storage that cannot be resized or set twice. That is why each
// caller first makes the textures anew (new_plane_textures) before setting storage.
void plane_storage(GLenum unit, GLuint texture, GLint uniform, GLsizei width, GLsizei height) {
    glActiveTexture(GL_TEXTURE0 + unit);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexStorage2D(GL_TEXTURE_2D, 1, GL_R8, width, height);
    glUniform1i(uniform, static_cast<GLint>(unit));
}

void log_stream_size(const qiro_presentation* presentation) {
    QIRO_LOG(QIRO_LOG_INFO,
             "qiro_width[%d], qiro_height[%d], qiro_code_format[%d], qiro_display_id[%d]",
             presentation->qiro_width, presentation->qiro_height, presentation->qiro_code_format,
             presentation->qiro_display_id);
}

// Y is one channel at stream size; UV is two channels at half width and height, so 1920*1080 gives
// Y 1920*1080 and UV 960*540. This path uses mutable glTexImage2D storage, not glTexStorage2D.
void qiro_opengl_init_textureNV(qiro_presentation* presentation) {
    qiro_opengl_shader* record = presentation->render;
    delete_texture(&record->texture_id_nvy);
    delete_texture(&record->texture_id_uv);
    new_texture(&record->texture_id_nvy, GL_LINEAR);
    new_texture(&record->texture_id_uv, GL_LINEAR);
    make_current(presentation);
    refresh_monitor_size(presentation);
    const GLsizei width = static_cast<GLsizei>(presentation->qiro_width);
    const GLsizei height = static_cast<GLsizei>(presentation->qiro_height);
    glViewport(0, 0, width, height);
    log_stream_size(presentation);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, record->texture_id_nvy);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RED, width, height, 0, GL_RED, GL_UNSIGNED_BYTE, nullptr);
    glUniform1i(record->textureUniformNVY, 0);
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, record->texture_id_uv);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RG, width >> 1, height >> 1, 0, GL_RG, GL_UNSIGNED_BYTE,
                 nullptr);
    glUniform1i(record->textureUniformUV, 1);
    QIRO_DRAIN_GL("qiro set texture return error, err=%d");
    QIRO_DRAIN_GL("qiro init texture opengl return error, err=%d");
}

// The window fetched again, the context made current (unless asked not
// to), the monitor size refreshed and the viewport set to the stream; then
// storage for the three planes, the chroma ones shifted by chroma_shift.
void set_plane_storage(qiro_presentation* presentation, bool current, int chroma_shift) {
    // A chroma_shift of 1 halves the chroma planes (1920*1080 gives 960*540), and 0 keeps them at
    // stream size for the 4:4:4 and recombined layouts.
    qiro_opengl_shader* record = presentation->render;
    refetch_window(presentation);
    if (current) {
        make_current(presentation);
    }
    QIRO_LOG(QIRO_LOG_INFO, "qiro_code_format[%d], qiro_display_id[%d]",
             presentation->qiro_code_format, presentation->qiro_display_id);
    refresh_monitor_size(presentation);
    const GLsizei width = static_cast<GLsizei>(presentation->qiro_width);
    const GLsizei height = static_cast<GLsizei>(presentation->qiro_height);
    glViewport(0, 0, width, height);
    log_stream_size(presentation);
    plane_storage(0, record->texture_id_y, record->textureUniformY, width, height);
    plane_storage(1, record->texture_id_u, record->textureUniformU, width >> chroma_shift,
                  height >> chroma_shift);
    plane_storage(2, record->texture_id_v, record->textureUniformV, width >> chroma_shift,
                  height >> chroma_shift);
}

void qiro_opengl_init_textureYUV420P(qiro_presentation* presentation) {
    new_plane_textures(presentation->render, GL_LINEAR);
    QIRO_DRAIN_GL("err=%d");
    set_plane_storage(presentation, true, 1);
    QIRO_DRAIN_GL("err=%d");
}

void qiro_opengl_set_texture(qiro_presentation* presentation) {
    // For code format 1 the context is not made current here; the caller's current context is
    // used.
    set_plane_storage(presentation, presentation->qiro_code_format != 1, 0);
    QIRO_DRAIN_GL("qiro set texture return error, err=%d");
}

void qiro_opengl_init_texture_full(qiro_presentation* presentation) {
    // Full-size planes use nearest filtering, while the subsampled layouts use linear.
    new_plane_textures(presentation->render, GL_NEAREST);
    qiro_opengl_set_texture(presentation);
    QIRO_DRAIN_GL("qiro init texture opengl return error, err=%d");
}

void log_shader_failure(GLuint shader, const char* which) {
    // The buffer is zeroed and at most 511 characters are fetched, so the log text is always
    // terminated. A failed compile is only logged, and the program is still built and used.
    GLint ok = GL_FALSE;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (ok != GL_TRUE) {
        char text[512] = {0};
        glGetShaderInfoLog(shader, sizeof(text) - 1, nullptr, text);
        QIRO_LOG(QIRO_LOG_ERROR, "%s shader does not compile: %s", which, text);
    }
}

// Needs a current context, because glewInit and every call after it act on the current one.
// glewInit runs at each build and its result is only logged. The linked (or failed) program is
// left in use.
void build_program(const char* fragment_text, GLuint* vertex_shader, GLuint* fragment_shader,
                   GLuint* program) {
    QIRO_LOG(QIRO_LOG_INFO, "err=%d", static_cast<int>(glewInit()));
    *vertex_shader = glCreateShader(GL_VERTEX_SHADER);
    *fragment_shader = glCreateShader(GL_FRAGMENT_SHADER);
    glShaderSource(*vertex_shader, 1, &kVertexShader, nullptr);
    glShaderSource(*fragment_shader, 1, &fragment_text, nullptr);
    glCompileShader(*vertex_shader);
    glCompileShader(*fragment_shader);
    log_shader_failure(*vertex_shader, "vertex");
    log_shader_failure(*fragment_shader, "fragment");
    *program = glCreateProgram();
    glAttachShader(*program, *vertex_shader);
    glAttachShader(*program, *fragment_shader);
    glBindAttribLocation(*program, kAttributeVertex, "vertexIn");
    glBindAttribLocation(*program, kAttributeTexture, "textureIn");
    glLinkProgram(*program);
    GLint linked = GL_FALSE;
    glGetProgramiv(*program, GL_LINK_STATUS, &linked);
    if (linked != GL_TRUE) {
        QIRO_LOG(QIRO_LOG_ERROR, "shader program does not link");
    }
    glUseProgram(*program);
}

// The pointers refer to the static arrays in client memory. They stay valid only while no
// GL_ARRAY_BUFFER is bound in this context.
void point_attributes() {
    glVertexAttribPointer(kAttributeVertex, 2, GL_FLOAT, GL_FALSE, 0, kVertices);
    glEnableVertexAttribArray(kAttributeVertex);
    glVertexAttribPointer(kAttributeTexture, 2, GL_FLOAT, GL_FALSE, 0, kTextureCoordinates);
    glEnableVertexAttribArray(kAttributeTexture);
    // Rows are uploaded with their own lengths, never padded to four bytes.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
}

// The program is built, its uniforms looked up and the attributes pointed, all before the
// textures, whose glUniform1i calls need the program in use.
void qiro_init_shaderNV(qiro_presentation* presentation) {
    qiro_opengl_shader* record = presentation->render;
    build_program(kFragmentShaderNV, &record->vertex_shader_nv, &record->fragment_shader_nv,
                  &record->program_nv);
    record->textureUniformNVY = glGetUniformLocation(record->program_nv, "tex_nvy");
    record->textureUniformUV = glGetUniformLocation(record->program_nv, "tex_uv");
    QIRO_LOG(QIRO_LOG_INFO, "textureUniformNVY=%d, textureUniformUV=%d", record->textureUniformNVY,
             record->textureUniformUV);
    point_attributes();
    qiro_opengl_init_textureNV(presentation);
    QIRO_DRAIN_GL("qiro init shader opengl return error, err=%d");
}

// Shared by the planar 4:2:0 and full-size layouts; only the texture sizes differ between them.
void build_three_plane_program(qiro_opengl_shader* record) {
    build_program(kFragmentShader, &record->vertex_shader, &record->fragment_shader,
                  &record->program);
    record->textureUniformY = glGetUniformLocation(record->program, "tex_y");
    record->textureUniformU = glGetUniformLocation(record->program, "tex_u");
    record->textureUniformV = glGetUniformLocation(record->program, "tex_v");
    QIRO_LOG(QIRO_LOG_INFO, "textureUniformY=%d, textureUniformU=%d, textureUniformV=%d",
             record->textureUniformY, record->textureUniformU, record->textureUniformV);
    point_attributes();
}

void qiro_init_shaderYUV420P(qiro_presentation* presentation) {
    build_three_plane_program(presentation->render);
    QIRO_DRAIN_GL("err=%d");
    qiro_opengl_init_textureYUV420P(presentation);
}

void delete_program(GLuint* vertex_shader, GLuint* fragment_shader, GLuint* program) {
    // Detaching is skipped when no program exists. GL ignores the deletion of name 0, and every
    // name is reset to 0, so a second call does nothing.
    if (*program != 0) {
        glDetachShader(*program, *vertex_shader);
        glDetachShader(*program, *fragment_shader);
    }
    glDeleteShader(*vertex_shader);
    glDeleteShader(*fragment_shader);
    glDeleteProgram(*program);
    *vertex_shader = *fragment_shader = *program = 0;
}

// Uploads one plane of width x height one-component (or two for GL_RG)
// samples whose rows lie row_length samples apart.
void upload_plane(GLenum unit, GLuint texture, GLint uniform, GLenum format, int row_length,
                  GLsizei width, GLsizei height, const void* pixels) {
    // The row length is counted in samples, not bytes: for GL_RG a sample is two bytes, so
    // render_nv12 halves the byte linesize. A row length of 0 means rows packed at width. The
    // sampler uniform is set again at each upload.
    glActiveTexture(GL_TEXTURE0 + unit);
    glBindTexture(GL_TEXTURE_2D, texture);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, row_length);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, format, GL_UNSIGNED_BYTE, pixels);
    glUniform1i(uniform, static_cast<GLint>(unit));
}

void log_frame(const AVFrame* frame, uint32_t width, uint32_t height) {
    QIRO_LOG(QIRO_LOG_DEBUG, "w*h:%d*%d,w*h:%d*%d, linesize=%d, linesize=%d, linesize=%d", width,
             height, frame->width, frame->height, frame->linesize[0], frame->linesize[1],
             frame->linesize[2]);
}

// All three planes are full size. The row length is reset to 0 afterwards, so any later upload
// that does not set it reads packed rows.
void render_yuv444(qiro_opengl_shader* record, AVFrame* frame, uint32_t width, uint32_t height) {
    log_frame(frame, width, height);
    const GLsizei w = static_cast<GLsizei>(width);
    const GLsizei h = static_cast<GLsizei>(height);
    upload_plane(0, record->texture_id_y, record->textureUniformY, GL_RED, frame->linesize[0], w, h,
                 frame->data[0]);
    upload_plane(1, record->texture_id_u, record->textureUniformU, GL_RED, frame->linesize[1], w, h,
                 frame->data[1]);
    upload_plane(2, record->texture_id_v, record->textureUniformV, GL_RED, frame->linesize[2], w, h,
                 frame->data[2]);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
}

// Chroma is uploaded at half width and height, with each plane's own linesize as its row length.
void render_yuv420P(qiro_opengl_shader* record, AVFrame* frame, uint32_t width, uint32_t height) {
    log_frame(frame, width, height);
    const GLsizei w = static_cast<GLsizei>(width);
    const GLsizei h = static_cast<GLsizei>(height);
    upload_plane(0, record->texture_id_y, record->textureUniformY, GL_RED, frame->linesize[0], w, h,
                 frame->data[0]);
    upload_plane(1, record->texture_id_u, record->textureUniformU, GL_RED, frame->linesize[1],
                 w >> 1, h >> 1, frame->data[1]);
    upload_plane(2, record->texture_id_v, record->textureUniformV, GL_RED, frame->linesize[2],
                 w >> 1, h >> 1, frame->data[2]);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
}

// Padded rows are read with their row length here too: decoders pad them.
void render_nv12(qiro_opengl_shader* record, AVFrame* frame, uint32_t width, uint32_t height) {
    const GLsizei w = static_cast<GLsizei>(width);
    const GLsizei h = static_cast<GLsizei>(height);
    upload_plane(0, record->texture_id_nvy, record->textureUniformNVY, GL_RED, frame->linesize[0],
                 w, h, frame->data[0]);
    // The byte linesize / 2 turns the stride into two-byte samples. frame_covers demands an even
    // linesize for this plane, so the division drops no byte.
    upload_plane(1, record->texture_id_uv, record->textureUniformUV, GL_RG, frame->linesize[1] / 2,
                 w >> 1, h >> 1, frame->data[1]);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
}

// A 4:4:4 picture carried as two 4:2:0 frames: its U plane is the first
// frame's chroma (U rows, then V rows, as one block) over the top half of the
// second frame's luma; its V plane is the bottom half of that luma over the
// second frame's chroma block. The pieces are gathered row by row, so padded
// planes of separate allocations read only their own rows.
void render_double_yuv420(qiro_opengl_shader* record, AVFrame* frame, AVFrame* frame2,
                          uint32_t width, uint32_t height) {
    // For 1920*1080: h2 is 540 and cw is 960, and u and v each hold 1920*1080 bytes. A chroma
    // block is 540 U rows then 540 V rows of 960 bytes, that is 1920*540 bytes, which is exactly
    // half of a 1920-wide plane. picture_acceptable demands an even width and height for this
    // format.
    const size_t w = width;
    const size_t h2 = height >> 1;
    const size_t cw = w >> 1;
    std::vector<uint8_t> u(w * height);
    std::vector<uint8_t> v(w * height);
    auto chroma_block = [&](const AVFrame* f, uint8_t* out) {
        for (size_t r = 0; r < h2; ++r) {
            memcpy(out + r * cw, f->data[1] + r * f->linesize[1], cw);
            memcpy(out + (h2 + r) * cw, f->data[2] + r * f->linesize[2], cw);
        }
    };
    chroma_block(frame, u.data());
    // The second frame's chroma fills v's bottom half, and v's top half gets the bottom half of
    // that frame's luma below.
    chroma_block(frame2, v.data() + h2 * w);
    for (size_t r = 0; r < h2; ++r) {
        memcpy(u.data() + (h2 + r) * w, frame2->data[0] + r * frame2->linesize[0], w);
        memcpy(v.data() + r * w, frame2->data[0] + (h2 + r) * frame2->linesize[0], w);
    }
    const GLsizei gw = static_cast<GLsizei>(width);
    const GLsizei gh = static_cast<GLsizei>(height);
    upload_plane(0, record->texture_id_y, record->textureUniformY, GL_RED, frame->linesize[0], gw,
                 gh, frame->data[0]);
    // u and v are packed at width, so they are uploaded with row length 0.
    upload_plane(1, record->texture_id_u, record->textureUniformU, GL_RED, 0, gw, gh, u.data());
    upload_plane(2, record->texture_id_v, record->textureUniformV, GL_RED, 0, gw, gh, v.data());
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
}

// linesize is in bytes and must cover the row; a zero or negative stride, as for a bottom-up
// frame, is refused.
bool plane_fits(const AVFrame* frame, int plane, uint32_t row_bytes) {
    return frame->data[plane] != nullptr && frame->linesize[plane] > 0 &&
           static_cast<uint32_t>(frame->linesize[plane]) >= row_bytes;
}

// The frame must be at least the picture's size. For interleaved chroma the second plane needs two
// bytes per chroma sample: at width 1920 that means a linesize of 1920 or more, and even.
bool frame_covers(const AVFrame* frame, uint32_t width, uint32_t height, bool chroma_half,
                  bool interleaved) {
    if (frame == nullptr || frame->width < 0 || frame->height < 0 ||
        static_cast<uint32_t>(frame->width) < width ||
        static_cast<uint32_t>(frame->height) < height) {
        return false;
    }
    const uint32_t chroma = chroma_half ? width >> 1 : width;
    if (!plane_fits(frame, 0, width)) {
        return false;
    }
    if (interleaved) {
        return plane_fits(frame, 1, 2 * chroma) && frame->linesize[1] % 2 == 0;
    }
    return plane_fits(frame, 1, chroma) && plane_fits(frame, 2, chroma);
}

// The bytes from a plane's start to the end of its last visible row. For linesize 2048, height
// 1080 and width 1920: 2048*1079 + 1920 = 2211712. Callers have already refused a height of 0, so
// height - 1 does not wrap.
uint64_t plane_extent(const AVFrame* frame, int plane, uint32_t width, uint32_t height) {
    return uint64_t{static_cast<uint32_t>(frame->linesize[plane])} * (height - 1) + width;
}

// Whether the picture can be drawn on the display as it is set up.
bool picture_acceptable(const qiro_presentation* presentation, const AVFrame* frame,
                        const AVFrame* frame2, uint32_t width, uint32_t height) {
    // Code format 1 needs NV12 or planar 4:2:0, format 2 needs full size, and format 3 needs full
    // size, even sides and two 4:2:0 frames. Any other format is accepted and only clears and
    // redraws.
    const Layout layout = layout_of(presentation);
    if (width == 0 || height == 0) {
        return false;
    }
    switch (presentation->qiro_code_format) {
        case 1:
            if (layout == Layout::kFullSize) {
                return false;
            }
            return frame_covers(frame, width, height, true, layout == Layout::kNv12);
        case 2:
            if (layout != Layout::kFullSize || !frame_covers(frame, width, height, false, false)) {
                return false;
            }
            // A copy into a ring slot writes plane_extent bytes, so each plane must fit in one
            // slot's pbo_plane_size.
            if (presentation->use_pbo != 0 && presentation->render->pbo_init != 0) {
                for (int p = 0; p < 3; ++p) {
                    if (plane_extent(frame, p, width, height) >
                        presentation->render->pbo_plane_size) {
                        return false;
                    }
                }
            }
            return true;
        case 3:
            return layout == Layout::kFullSize && width % 2 == 0 && height % 2 == 0 &&
                   frame_covers(frame, width, height, true, false) &&
                   frame_covers(frame2, width, height, true, false);
        default:
            return true;
    }
}

// With a buffer bound, the null pixel pointer means offset 0 in that buffer. The frame's linesize
// is the row length because both in-place and copied pictures keep the frame's row layout. The
// buffer is unbound after each plane, so later client-memory uploads are not read as buffer
// offsets.
void load_yuv444_pbo(qiro_opengl_shader* record, AVFrame* frame, uint32_t width, uint32_t height,
                     GLuint y_name, GLuint u_name, GLuint v_name) {
    QIRO_LOG(QIRO_LOG_DEBUG, "display_id[%d]: yid=%d, uid=%d, vid=%d", record->display_id, y_name,
             u_name, v_name);
    const GLuint names[3] = {y_name, u_name, v_name};
    const GLuint textures[3] = {record->texture_id_y, record->texture_id_u, record->texture_id_v};
    const GLint uniforms[3] = {record->textureUniformY, record->textureUniformU,
                               record->textureUniformV};
    for (GLenum p = 0; p < 3; ++p) {
        glActiveTexture(GL_TEXTURE0 + p);
        glBindTexture(GL_TEXTURE_2D, textures[p]);
        glBindBuffer(GL_PIXEL_UNPACK_BUFFER, names[p]);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, frame->linesize[p]);
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(width),
                        static_cast<GLsizei>(height), GL_RED, GL_UNSIGNED_BYTE, nullptr);
        glUniform1i(uniforms[p], static_cast<GLint>(p));
        glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
    }
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
}

// glBufferData with null data orphans the buffer's old storage and gives size fresh bytes, which
// are then mapped write-only. The pointer is null when mapping fails. The buffer is left bound.
void map_slot_buffer(GLuint name, uint32_t size, uint8_t** pointer) {
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, name);
    glBufferData(GL_PIXEL_UNPACK_BUFFER, size, nullptr, GL_STREAM_DRAW);
    *pointer = static_cast<uint8_t*>(glMapBuffer(GL_PIXEL_UNPACK_BUFFER, GL_WRITE_ONLY));
}

void unmap_slot_buffer(GLuint name, uint8_t** pointer) {
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, name);
    // Only a mapped slot is unmapped; the buffer stays bound either way.
    if (*pointer != nullptr) {
        glUnmapBuffer(GL_PIXEL_UNPACK_BUFFER);
        *pointer = nullptr;
    }
}

// Moves a slot to a new use: the next re-mapping count and the given owner.
void set_slot(qiro_opengl_shader* record, int32_t index, uint32_t owner) {
    // The state is the re-mapping count shifted left 2, with the owner in the low two bits. Old
    // state 13 (count 3, owner 1) with owner 2 becomes (4 << 2) | 2 = 18. A thread holding an old
    // state therefore cannot match the new one.
    const uint32_t old = record->slot_state[index].load();
    record->slot_state[index].store((((old >> 2) + 1) << 2) | owner);
}

// Takes a slot from one owner for another; false when it is not so owned.
bool take_slot(qiro_opengl_shader* record, int32_t index, uint32_t from, uint32_t to) {
    uint32_t state = record->slot_state[index].load();
    // The exchange keeps the count and swaps only the owner. It fails if the state changed after
    // the load, including a new count from a re-mapping.
    return (state & 3) == from &&
           record->slot_state[index].compare_exchange_strong(state, (state & ~3u) | to);
}

// The slot a picture was decoded into in place, -1 when it was not.
int32_t slot_of_picture(const qiro_opengl_shader* record, const AVFrame* frame) {
    // A picture decoded in place is recognised by its Y plane pointer being the slot's mapped Y
    // pointer while the slot is DECODED.
    for (int32_t i = 0; i < record->pbo_cache_cnt; ++i) {
        if (frame->data[0] != nullptr && frame->data[0] == record->ptry[i] &&
            (record->slot_state[i].load() & 3) == QIRO_SLOT_DECODED) {
            return i;
        }
    }
    return -1;
}

// The calling frame thread's kernel id, asked of the kernel once a thread:
// the ring names its threads at every picture.
int32_t frame_thread_id() {
    thread_local const int32_t id = tos::gettid();
    return id;
}

// Who a tear-down that stopped waiting left in the ring.
void log_left_in_ring(const qiro_opengl_shader* record, int32_t waited_ms) {
    QIRO_LOG(QIRO_LOG_ERROR,
             "display_id[%d]: %d frame thread(s) or picture(s) still in the ring after %d ms",
             record->display_id, record->ring_users.load(), waited_ms);
    for (const std::atomic<int32_t>& chooser : record->ring_choosers) {
        const int32_t thread = chooser.load();
        if (thread != 0) {
            QIRO_LOG(QIRO_LOG_ERROR,
                     "display_id[%d]: frame thread %d is still choosing a ring slot",
                     record->display_id, thread);
        }
    }
    for (int32_t slot = 0; slot < record->pbo_cache_cnt; ++slot) {
        if ((record->slot_state[slot].load() & 3) == QIRO_SLOT_DECODED) {
            QIRO_LOG(QIRO_LOG_ERROR,
                     "display_id[%d]: ring slot %d still holds a picture frame thread %d wrote",
                     record->display_id, slot, record->slot_writer[slot].load());
        }
    }
}

// The ring's buffers are gone (unmapped and deleted, or with their context):
// no slot may be taken until a ring is made again.
void forget_ring_buffers(qiro_opengl_shader* record) {
    for (int32_t i = 0; i < record->pbo_cache_cnt; ++i) {
        // Moving each slot to DRAWING with a new count makes every take from FREE or DECODED fail.
        // The null pointers mean no frame can match a slot in slot_of_picture.
        set_slot(record, i, QIRO_SLOT_DRAWING);
        record->ptry[i] = nullptr;
        record->ptru[i] = nullptr;
        record->ptrv[i] = nullptr;
    }
    memset(record->pboIdys, 0, sizeof(record->pboIdys));
    memset(record->pboIdus, 0, sizeof(record->pboIdus));
    memset(record->pboIdvs, 0, sizeof(record->pboIdvs));
    // The ring is made again for a stream of another size.
    record->pbo_init = 0;
}

// In the context that holds the ring's buffers, made current.
void delete_ring_buffers(qiro_opengl_shader* record) {
    // Slots are unmapped before their buffers are deleted. glDeleteBuffers ignores zero names, so
    // it is also fine for slots that were never made.
    for (int32_t i = 0; i < record->pbo_cache_cnt; ++i) {
        unmap_slot_buffer(record->pboIdys[i], &record->ptry[i]);
        unmap_slot_buffer(record->pboIdus[i], &record->ptru[i]);
        unmap_slot_buffer(record->pboIdvs[i], &record->ptrv[i]);
    }
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
    glDeleteBuffers(record->pbo_cache_cnt, record->pboIdys);
    glDeleteBuffers(record->pbo_cache_cnt, record->pboIdus);
    glDeleteBuffers(record->pbo_cache_cnt, record->pboIdvs);
    forget_ring_buffers(record);
    QIRO_LOG(QIRO_LOG_INFO, "pbo --- glDeleteBuffersARB -- over");
}

// A ring kept for the frame threads a tear-down left in it goes once they
// have all left: with its own context when that was kept for it, else in the
// display's context, current here (when context_current). False while it
// stays.
bool let_kept_ring_go(qiro_opengl_shader* record, bool context_current) {
    if (!record->ring_kept.load()) {
        return true;
    }
    if (record->ring_users.load() != 0 || (record->kept_context == nullptr && !context_current)) {
        return false;
    }
    // The ring's own kept context is destroyed along with its X connection, and the buffers go
    // with that context. So only the record's names are forgotten here, with no GL call on them.
    if (record->kept_context != nullptr) {
        auto* dpy = static_cast<Display*>(record->kept_display);
        glXDestroyContext(dpy, static_cast<GLXContext>(record->kept_context));
        XCloseDisplay(dpy);
        record->kept_context = nullptr;
        record->kept_display = nullptr;
        forget_ring_buffers(record);
    } else {
        // Without a kept context, the buffers live in the display's context, which the caller has
        // made current.
        delete_ring_buffers(record);
    }
    record->ring_kept.store(false);
    QIRO_LOG(QIRO_LOG_INFO, "display_id[%d]: the kept ring is let go, its frame threads have left",
             record->display_id);
    return true;
}

}  // namespace

qiro_opengl_shader* qiro_opengl_record(uint32_t display_id) {
    // Any display other than 0 or 1 gets null.
    return display_id < 2 ? &g_opengl_shader[display_id] : nullptr;
}

// The size of one plane slot: width rounded up to 64, times height rounded up to 32, plus
// QIRO_PBO_PLANE_SLACK. For 1920*1080 that is 1920*1088 = 2088960 plus the slack. The result is 0
// for a zero side, or a side above the lower of QIRO_PBO_MAX_SIDE and the GL texture limit (which
// applies only when positive).
uint32_t qiro_pbo_plane_size(uint32_t width, uint32_t height, int32_t max_texture_size) {
    uint32_t limit = QIRO_PBO_MAX_SIDE;
    if (max_texture_size > 0 && static_cast<uint32_t>(max_texture_size) < limit) {
        limit = static_cast<uint32_t>(max_texture_size);
    }
    if (width == 0 || height == 0 || width > limit || height > limit) {
        return 0;
    }
    const uint32_t row = (width + 63u) & ~63u;
    // The decoder's pictures cover whole macroblock rows (1088 for 1080),
    // pairs of them when fields may be coded.
    const uint32_t rows = (height + 31u) & ~31u;
    return row * rows + QIRO_PBO_PLANE_SLACK;
}

bool qiro_opengl_is_support(qiro_presentation* presentation) {
    QIRO_CHECK(presentation);
    return true;
}

// Needs the display's context current. It builds the program and textures for the layout, plus the
// ring when has_ring allows one.
void qiro_init_shader(qiro_presentation* presentation) {
    switch (layout_of(presentation)) {
        case Layout::kNv12:
            qiro_init_shaderNV(presentation);
            break;
        case Layout::kPlanar420:
            qiro_init_shaderYUV420P(presentation);
            break;
        case Layout::kFullSize:
            build_three_plane_program(presentation->render);
            qiro_opengl_init_texture_full(presentation);
            if (has_ring(presentation)) {
                init_pbo_yuv444(presentation, presentation->render);
            }
            QIRO_DRAIN_GL("qiro init shader opengl return error, err=%d");
            break;
    }
}

// For NV12 only the program is deleted here, its textures going in qiro_opengl_uninit_texture. For
// planar 4:2:0 the textures are deleted again, which does nothing once their names are zero. For
// full size the ring is closed first.
void qiro_opengl_uninit_shader(qiro_presentation* presentation) {
    qiro_opengl_shader* record = presentation->render;
    QIRO_LOG(QIRO_LOG_INFO, "qiro_opengl_uninit_shader presentation->render[%p]", record);
    switch (layout_of(presentation)) {
        case Layout::kNv12:
            QIRO_LOG(QIRO_LOG_INFO, "qiro_opengl_uninit_shader presentation->render[%p]", record);
            delete_program(&record->vertex_shader_nv, &record->fragment_shader_nv,
                           &record->program_nv);
            break;
        case Layout::kPlanar420:
            qiro_opengl_uninit_texture(presentation);
            delete_program(&record->vertex_shader, &record->fragment_shader, &record->program);
            QIRO_DRAIN_GL("err=%d");
            break;
        case Layout::kFullSize:
            uinit_pbo_yuv444(presentation);
            delete_program(&record->vertex_shader, &record->fragment_shader, &record->program);
            break;
    }
}

// No ring is made while a kept ring still has frame threads, or when the stream is beyond the
// buffer limits; the display then uploads from frames. Otherwise each slot's three buffers are
// made and mapped and every slot is marked FREE.
void init_pbo_yuv444(qiro_presentation* presentation, qiro_opengl_shader* record) {
    if (!let_kept_ring_go(record, true)) {
        QIRO_LOG(QIRO_LOG_ERROR,
                 "display_id[%d]: frame threads are still in the kept ring, no ring is made; "
                 "pictures are uploaded from their frames",
                 presentation->qiro_display_id);
        return;
    }
    GLint max_texture_size = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_texture_size);
    const uint32_t size =
        qiro_pbo_plane_size(presentation->qiro_width, presentation->qiro_height, max_texture_size);
    if (size == 0) {
        QIRO_LOG(QIRO_LOG_ERROR,
                 "display_id[%d]: stream %u*%u is outside the pixel-buffer limits, pictures are "
                 "uploaded from their frames",
                 presentation->qiro_display_id, presentation->qiro_width,
                 presentation->qiro_height);
        return;
    }
    int32_t count = g_pbo_cache_cnt.load();
    count = count < 1 ? 1 : (count > QIRO_PBO_MAX_SLOTS ? QIRO_PBO_MAX_SLOTS : count);
    record->pbo_cache_cnt = count;
    record->pbo_plane_size = size;
    // Kept so qiro_opengl_init_texture can tell a width change: 1366 rounds up to 1408.
    record->pbo_row_length = (presentation->qiro_width + 63u) & ~63u;
    glGenBuffers(count, record->pboIdys);
    glGenBuffers(count, record->pboIdus);
    glGenBuffers(count, record->pboIdvs);
    QIRO_LOG(QIRO_LOG_INFO,
             "display_id=%d, pbo current_opengl_shader[%p], g_pbo_use_state[%d], pbo_cache_cnt[%d]",
             presentation->qiro_display_id, record, record->pbo_use_state, count);
    for (int32_t i = 0; i < count; ++i) {
        map_slot_buffer(record->pboIdys[i], size, &record->ptry[i]);
        map_slot_buffer(record->pboIdus[i], size, &record->ptru[i]);
        map_slot_buffer(record->pboIdvs[i], size, &record->ptrv[i]);
        QIRO_LOG(QIRO_LOG_INFO,
                 "display_id[%d]: pboIdys[%d]=%d, ptry[%d]=%p; pboIdus[%d]=%d, ptru[%d]=%p; "
                 "pboIdvs[%d]=%d,  ptrv[%d]=%p",
                 record->display_id, i, record->pboIdys[i], i, record->ptry[i], i,
                 record->pboIdus[i], i, record->ptru[i], i, record->pboIdvs[i], i, record->ptrv[i]);
    }
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
    record->r_index = 0;
    record->w_index = 0;
    for (int32_t i = 0; i < count; ++i) {
        set_slot(record, i, QIRO_SLOT_FREE);
    }
    QIRO_LOG(QIRO_LOG_INFO, "pbo --- glMapBufferARB -- over");
    // ring_open is raised only after every slot is mapped and FREE, so a frame thread that enters
    // sees a complete ring.
    record->pbo_init = 1;
    record->ring_open.store(true);
}

// The caller gets false when the ring is closed, with its count already undone, and must then not
// call leave. On true, place is a chooser entry naming this thread for the close's log, or -1 when
// all QIRO_RING_NAMED_CHOOSERS are taken; the thread still counts as a user.
bool qiro_pbo_ring_enter(qiro_opengl_shader* record, int32_t* place) {
    *place = -1;
    // Entered before the look at ring_open, as the close lowers it before it
    // counts: one of the two sees the other.
    record->ring_users.fetch_add(1);
    if (!record->ring_open.load()) {
        record->ring_users.fetch_sub(1);
        return false;
    }
    const int32_t self = frame_thread_id();
    for (int32_t i = 0; i < QIRO_RING_NAMED_CHOOSERS && *place < 0; ++i) {
        int32_t none = 0;
        if (record->ring_choosers[i].compare_exchange_strong(none, self)) {
            *place = i;
        }
    }
    return true;
}

void qiro_pbo_ring_chosen(qiro_opengl_shader* record, int32_t place, int32_t slot) {
    // A place of -1 or an unknown slot is ignored, so callers may pass what they got without
    // checking it.
    if (slot >= 0 && slot < QIRO_PBO_MAX_SLOTS) {
        record->slot_writer[slot].store(frame_thread_id());
    }
    if (place >= 0 && place < QIRO_RING_NAMED_CHOOSERS) {
        record->ring_choosers[place].store(0);
    }
}

// Must follow each enter that returned true; close waits for this count to reach zero.
void qiro_pbo_ring_leave(qiro_opengl_shader* record) {
    record->ring_users.fetch_sub(1);
}

// True when the ring is empty at once or empties within g_qiro_ring_close_ms (polled every 1 ms).
// False after the remaining users are logged, and the ring stays closed either way.
bool qiro_pbo_ring_close(qiro_opengl_shader* record) {
    record->ring_open.store(false);
    const int32_t users = record->ring_users.load();
    if (users == 0) {
        return true;
    }
    // Only a tear-down waits here, never a picture: polling keeps the frame
    // path free of any lock or wake-up.
    const int32_t limit_ms = g_qiro_ring_close_ms.load();
    QIRO_LOG(QIRO_LOG_INFO,
             "display_id[%d]: ring closed, waiting for %d frame thread(s) or picture(s) in it "
             "(at most %d ms) before its buffers are unmapped",
             record->display_id, users, limit_ms);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (record->ring_users.load() != 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            log_left_in_ring(record, limit_ms);
            return false;
        }
        usleep(1000);
    }
    QIRO_LOG(QIRO_LOG_INFO, "display_id[%d]: ring left by every frame thread", record->display_id);
    return true;
}

void uinit_pbo_yuv444(qiro_presentation* presentation) {
    qiro_opengl_shader* record = presentation->render;
    QIRO_LOG(QIRO_LOG_INFO,
             "pbo --- uinit pbo --current_opengl_shader[%p], pbo_cache_cnt[%d], pbo_init[%d]",
             record, record->pbo_cache_cnt, record->pbo_init);
    if (!qiro_pbo_ring_close(record)) {
        // A frame thread left in the ring may still take a slot, write into
        // it, or have its picture drawn: nothing of the ring may change under
        // it. The display draws without a ring until the ring is let go.
        if (record->pbo_init != 0) {
            record->pbo_init = 0;
            record->ring_kept.store(true);
            QIRO_LOG(QIRO_LOG_ERROR,
                     "display_id[%d]: ring kept mapped for the frame threads still in it; "
                     "pictures are uploaded from their frames until it is let go",
                     record->display_id);
        }
        return;
    }
    // On a clean close, a ring kept by an earlier tear-down is let go as well, since the context
    // is current, and then this ring's buffers are deleted.
    let_kept_ring_go(record, true);
    if (record->pbo_init != 0) {
        delete_ring_buffers(record);
    }
}

// Gives a drawn slot fresh orphaned storage and marks it FREE again. r_index moves past the slot,
// so the next search starts there; it wraps at the next draw. An index out of range, such as -1,
// is ignored.
void pbo_map_new_memory(qiro_opengl_shader* record, int32_t index) {
    if (index < 0 || index >= record->pbo_cache_cnt) {
        return;
    }
    map_slot_buffer(record->pboIdys[index], record->pbo_plane_size, &record->ptry[index]);
    map_slot_buffer(record->pboIdus[index], record->pbo_plane_size, &record->ptru[index]);
    map_slot_buffer(record->pboIdvs[index], record->pbo_plane_size, &record->ptrv[index]);
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
    QIRO_LOG(QIRO_LOG_DEBUG,
             "display_id[%d], recover pboIdys[%d]=%d, pboIdus[%d]=%d, pboIdus[%d]=%d,ptry[%d]=%p, "
             "ptru[%d]=%p, ptrv[%d]=%p,",
             record->display_id, index, record->pboIdys[index], index, record->pboIdus[index],
             index, record->pboIdvs[index], index, record->ptry[index], index, record->ptru[index],
             index, record->ptrv[index]);
    set_slot(record, index, QIRO_SLOT_FREE);
    record->r_index = index + 1;
}

// A picture the decoder wrote into a ring slot (our_get_buffer) is uploaded
// from that slot as it stands. Any other picture reaches a free slot on the
// thread that owns the context, just before the slot's upload; with no slot
// free it is uploaded from the frame. Either way the slot gets fresh storage
// before the decoder may take it again. The slot drawn is returned, -1 when
// none was.
int32_t render_pbo_yuv444(qiro_presentation* presentation, AVFrame* frame,
                          qiro_opengl_shader* record, uint32_t width, uint32_t height) {
    QIRO_LOG(QIRO_LOG_DEBUG,
             "qiro_display_id[%d], pbo_cache_cnt[%d], current_opengl_shader[%p] PBO_RAW "
             "r_index[%d], w*h:%d*%d, w*h:%d*%d, linesize[%d]",
             presentation->qiro_display_id, record->pbo_cache_cnt, record, record->r_index, width,
             height, frame->width, frame->height, frame->linesize[0]);
    // After re-mapping the last slot, r_index equals the count: with 2 slots, slot 1 re-mapped
    // leaves 2, which resets to 0 here.
    if (record->r_index >= record->pbo_cache_cnt) {
        record->r_index = 0;
    }
    int32_t r = slot_of_picture(record, frame);
    // A picture is drawn in place only if its slot is still DECODED at this exchange; otherwise it
    // is treated like any other picture.
    const bool in_place = r >= 0 && take_slot(record, r, QIRO_SLOT_DECODED, QIRO_SLOT_DRAWING);
    if (!in_place) {
        r = -1;
        for (int32_t i = 0; i < record->pbo_cache_cnt && r < 0; ++i) {
            const int32_t slot = (record->r_index + i) % record->pbo_cache_cnt;
            // Only a slot whose three planes are mapped is used, because a failed map leaves a
            // null pointer.
            if (record->ptry[slot] != nullptr && record->ptru[slot] != nullptr &&
                record->ptrv[slot] != nullptr &&
                take_slot(record, slot, QIRO_SLOT_FREE, QIRO_SLOT_DRAWING)) {
                r = slot;
            }
        }
        if (r < 0) {
            QIRO_LOG(QIRO_LOG_DEBUG, "display_id[%d]: no ring slot free, uploaded from the frame",
                     record->display_id);
            render_yuv444(record, frame, width, height);
            return -1;
        }
    }
    QIRO_LOG(QIRO_LOG_DEBUG,
             "display_id[%d]: pboIdys[%d]=%d, ptry[%d]=%p; pboIdus[%d]=%d, ptru[%d]=%p; "
             "pboIdus[%d]=%d,  ptrv[%d]=%p",
             record->display_id, r, record->pboIdys[r], r, record->ptry[r], r, record->pboIdus[r],
             r, record->ptru[r], r, record->pboIdvs[r], r, record->ptrv[r]);
    if (in_place) {
        record->drawn_in_place.fetch_add(1);
    } else {
        uint8_t* const targets[3] = {record->ptry[r], record->ptru[r], record->ptrv[r]};
        for (int p = 0; p < 3; ++p) {
            // Each plane is copied with its own linesize layout, so load_yuv444_pbo reads it with
            // that row length. picture_acceptable has already checked that each extent fits a
            // slot.
            memcpy(targets[p], frame->data[p], plane_extent(frame, p, width, height));
        }
    }
    // GL cannot read a buffer that is still mapped, so each slot is unmapped before the upload.
    unmap_slot_buffer(record->pboIdys[r], &record->ptry[r]);
    unmap_slot_buffer(record->pboIdus[r], &record->ptru[r]);
    unmap_slot_buffer(record->pboIdvs[r], &record->ptrv[r]);
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
    load_yuv444_pbo(record, frame, width, height, record->pboIdys[r], record->pboIdus[r],
                    record->pboIdvs[r]);
    // With pbo_position_after 0 the slot is re-mapped straight after its upload; otherwise that
    // happens in qiro_opengl_display after the swap.
    if (presentation->pbo_position_after == 0) {
        pbo_map_new_memory(record, r);
    }
    return r;
}

// Sets up display 0 or 1 on the calling thread, whose context it leaves current. It returns false
// with every resource it made released. On success the presentation owns the X connection
// (qiro_hdc) and the context.
bool qiro_opengl_init(qiro_presentation* presentation) {
    if (presentation == nullptr) {
        QIRO_LOG(QIRO_LOG_ERROR, "presentation is NULL");
        return false;
    }
    const uint32_t d = presentation->qiro_display_id;
    if (d > 1) {
        QIRO_LOG(QIRO_LOG_ERROR, "display id %u has no renderer", d);
        return false;
    }
    const int step_ms = g_opengl_first_init_wait_ms.load();
    const int max_waits = g_opengl_first_init_wait_count.load();
    int waits = -1;
    // Display 1's first set-up clears its own flag and waits for display 0's to clear. With
    // defaults that wait is at most 100 * 30 ms. waits stays -1, and nothing is logged, when
    // neither wait applies.
    if (d == 1 && g_opengl_first_init[1].load() != 0) {
        g_opengl_first_init[1] = 0;
        waits = 0;
        while (g_opengl_first_init[0].load() != 0 && waits < max_waits) {
            usleep(static_cast<useconds_t>(step_ms) * 1000);
            ++waits;
        }
    } else if (d == 0 && g_opengl_first_init[0].load() != 0 && presentation->manager != nullptr &&
               presentation->manager->screen_num > 1) {
        waits = 0;
        while (g_opengl_first_init[1].load() != 0 && waits < max_waits) {
            usleep(static_cast<useconds_t>(step_ms) * 1000);
            ++waits;
        }
    }
    if (waits >= 0) {
        QIRO_LOG(QIRO_LOG_INFO, "display_id[%d],sleep %d ms", d, waits * step_ms);
    }

    qiro_opengl_shader* record = &g_opengl_shader[d];
    presentation->render = record;
    // The 4:4:4 decoder finds the ring through its context.
    qiro_decode_attach_ring(presentation->decode, record);
    record->pbo_use_state = static_cast<uint8_t>(presentation->use_pbo & 0xFF);
    // The ring stays closed, with no ring recorded, until qiro_init_shader makes one.
    record->ring_open.store(false);
    record->pbo_init = 0;
    // Frame threads still in a kept ring read these.
    if (let_kept_ring_go(record, false)) {
        record->pbo_cache_cnt = g_pbo_cache_cnt.load();
        record->r_index = 0;
        record->w_index = 0;
        record->display_id = d;
    }

    // Each display opens its own X connection, which the presentation keeps as qiro_hdc.
    Display* dpy = XOpenDisplay(nullptr);
    if (dpy == nullptr) {
        QIRO_LOG(QIRO_LOG_ERROR, "dpy is NULL");
        return false;
    }
    int dummy = 0;
    if (!glXQueryExtension(dpy, &dummy, &dummy)) {
        QIRO_LOG(QIRO_LOG_ERROR, "X server has no OpenGL GLX extension, dummy[%d]", dummy);
        XCloseDisplay(dpy);
        return false;
    }
    QIRO_LOG(QIRO_LOG_INFO,
             "glXQueryExtension, presentation->qiro_display_id[%d], pbo_cache_cnt[%d]", d,
             record->pbo_cache_cnt);
    // A double-buffered visual with 8 bits per colour is tried first, then a single-buffered one;
    // doubleBuffer records which was found.
    int double_attributes[] = {GLX_RGBA, GLX_RED_SIZE,   8,  GLX_GREEN_SIZE,   8,   GLX_BLUE_SIZE,
                               8,        GLX_DEPTH_SIZE, 12, GLX_DOUBLEBUFFER, None};
    int single_attributes[] = {
        GLX_RGBA, GLX_RED_SIZE, 1, GLX_GREEN_SIZE, 1, GLX_BLUE_SIZE, 1, GLX_DEPTH_SIZE, 12, None};
    XVisualInfo* visual = glXChooseVisual(dpy, DefaultScreen(dpy), double_attributes);
    record->doubleBuffer = 1;
    if (visual == nullptr) {
        visual = glXChooseVisual(dpy, DefaultScreen(dpy), single_attributes);
        record->doubleBuffer = 0;
    }
    if (visual == nullptr) {
        QIRO_LOG(QIRO_LOG_ERROR, "no RGB visual with depth buffer");
        XCloseDisplay(dpy);
        return false;
    }
    QIRO_LOG(QIRO_LOG_INFO, "glXChooseVisual.doubleBuffer[%d], glXCreateContext.",
             record->doubleBuffer);
    // A direct-rendering context that shares no objects with any other context.
    GLXContext context = glXCreateContext(dpy, visual, nullptr, True);
    XFree(visual);
    if (context == nullptr) {
        QIRO_LOG(QIRO_LOG_ERROR, "could not create rendering context");
        XCloseDisplay(dpy);
        return false;
    }
    QIRO_LOG(QIRO_LOG_INFO, "get_win_id, qiro_display_id[%d]", d);
    const uint64_t window =
        presentation->get_win_id != nullptr ? presentation->get_win_id(static_cast<uint8_t>(d)) : 0;
    if (window == 0) {
        // The host keeps running without this display rather than ending.
        QIRO_LOG(QIRO_LOG_ERROR, "get win id failed!");
        glXDestroyContext(dpy, context);
        XCloseDisplay(dpy);
        return false;
    }
    presentation->qiro_hwnd = window;
    QIRO_LOG(QIRO_LOG_INFO, "qiro_opengl_init.dpy[%p], qiro_hdc[%p], win[%d],cx[%p] glXMakeCurrent",
             static_cast<void*>(dpy), presentation->qiro_hdc, static_cast<int>(window),
             static_cast<void*>(context));
    // The context must be current before qiro_init_shader, since every GL call there acts on the
    // current context.
    glXMakeCurrent(dpy, static_cast<GLXDrawable>(window), context);
    presentation->glx_context = context;
    presentation->qiro_hdc = dpy;
    QIRO_LOG(QIRO_LOG_INFO, "qiro_init_shader.");
    qiro_init_shader(presentation);
    // Cleared only on success, so a failed display 0 makes display 1's first set-up wait the full
    // limit.
    g_opengl_first_init[d] = 0;
    return true;
}

// Remakes the textures after a stream change, in the display's context. For full size the ring is
// also remade when there is none (for example, an earlier attempt found the stream out of limits)
// or its sizes no longer match.
void qiro_opengl_init_texture(qiro_presentation* presentation) {
    QIRO_CHECK(presentation);
    if (presentation->render == nullptr || presentation->glx_context == nullptr) {
        QIRO_LOG(QIRO_LOG_ERROR, "qiro_display_id[%d] is not set up, no textures made",
                 presentation->qiro_display_id);
        return;
    }
    make_current(presentation);
    switch (layout_of(presentation)) {
        case Layout::kNv12:
            qiro_opengl_init_textureNV(presentation);
            break;
        case Layout::kPlanar420:
            qiro_opengl_init_textureYUV420P(presentation);
            break;
        case Layout::kFullSize: {
            qiro_opengl_init_texture_full(presentation);
            qiro_opengl_shader* record = presentation->render;
            // The stored size was computed with the GL limit, which only turns sizes to 0. So
            // computing without the limit gives the same value for any stream that has a ring:
            // 1920*1080 gives 1920 and 1088 rows on both sides.
            const bool resized =
                record->pbo_init != 0 &&
                (record->pbo_row_length != ((presentation->qiro_width + 63u) & ~63u) ||
                 record->pbo_plane_size !=
                     qiro_pbo_plane_size(presentation->qiro_width, presentation->qiro_height, 0));
            if (has_ring(presentation) && (record->pbo_init == 0 || resized)) {
                uinit_pbo_yuv444(presentation);
                init_pbo_yuv444(presentation, record);
            }
            // The decoder's owner closes the ring before any stream setup
            // of another size; one that kept the ring opens it again.
            record->ring_open.store(record->pbo_init != 0);
            break;
        }
    }
}

// Deletes the layout's textures in the display's context. It does nothing for a display never set
// up.
void qiro_opengl_uninit_texture(qiro_presentation* presentation) {
    qiro_opengl_shader* record = presentation->render;
    QIRO_LOG(QIRO_LOG_INFO,
             "qiro_opengl_uninit_texture, qiro_display_id[%d], presentation->render[%p]",
             presentation->qiro_display_id, record);
    if (record == nullptr || presentation->glx_context == nullptr) {
        return;
    }
    make_current(presentation);
    switch (layout_of(presentation)) {
        case Layout::kNv12:
            QIRO_LOG(QIRO_LOG_INFO,
                     "qiro_opengl_uninit_texture, qiro_display_id[%d], presentation->render[%p]",
                     presentation->qiro_display_id, record);
            delete_texture(&record->texture_id_nvy);
            delete_texture(&record->texture_id_uv);
            QIRO_DRAIN_GL("qiro uninit texture return error, err=%d");
            break;
        case Layout::kPlanar420:
            QIRO_LOG(QIRO_LOG_INFO, "qiro_display_id[%d], presentation->render[%p]",
                     presentation->qiro_display_id, record);
            delete_texture(&record->texture_id_y);
            delete_texture(&record->texture_id_u);
            delete_texture(&record->texture_id_v);
            QIRO_DRAIN_GL("err=%d");
            break;
        case Layout::kFullSize:
            delete_texture(&record->texture_id_y);
            delete_texture(&record->texture_id_u);
            delete_texture(&record->texture_id_v);
            QIRO_DRAIN_GL("qiro uninit texture return error, err=%d");
            break;
    }
}

// Returns -1, with nothing drawn, for a display not set up or a picture that does not fit;
// otherwise 0. Without queue render no context is made current here, so the calling thread's
// current context is used.
int32_t qiro_opengl_display(qiro_presentation* presentation, AVFrame* frame, AVFrame* frame2,
                            uint32_t width, uint32_t height) {
    if (presentation == nullptr || presentation->render == nullptr ||
        presentation->glx_context == nullptr) {
        QIRO_LOG(QIRO_LOG_ERROR, "qiro_display_id[%d] is not set up, picture not drawn",
                 presentation != nullptr ? static_cast<int>(presentation->qiro_display_id) : -1);
        return -1;
    }
    qiro_opengl_shader* record = presentation->render;
    if (!picture_acceptable(presentation, frame, frame2, width, height)) {
        QIRO_LOG(QIRO_LOG_ERROR,
                 "qiro_display_id[%d]: picture %u*%u of code format %u does not fit the frame or "
                 "the display's buffers, refused",
                 presentation->qiro_display_id, width, height, presentation->qiro_code_format);
        return -1;
    }
    _profile_begin(presentation->render_profile);
    if (presentation->is_queue_render != 0) {
        make_current(presentation);
    }
    // When the monitor size differs from the stream's, the host is asked for the monitor size
    // again and the viewport is set to the picture size.
    if (presentation->monitor_width != presentation->qiro_width ||
        presentation->monitor_height != presentation->qiro_height) {
        refresh_monitor_size(presentation);
        glViewport(0, 0, static_cast<GLsizei>(width), static_cast<GLsizei>(height));
    }
    glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    // Set only when a ring slot was drawn, so the slot can be re-mapped after the swap.
    int32_t ring_index = -1;
    switch (presentation->qiro_code_format) {
        case 3:
            render_double_yuv420(record, frame, frame2, width, height);
            break;
        case 2:
            if (presentation->use_pbo != 0 && record->pbo_init != 0) {
                ring_index = render_pbo_yuv444(presentation, frame, record, width, height);
            } else {
                render_yuv444(record, frame, width, height);
            }
            break;
        case 1:
            if (layout_of(presentation) == Layout::kPlanar420) {
                render_yuv420P(record, frame, width, height);
            } else {
                render_nv12(record, frame, width, height);
            }
            break;
        default:
            break;
    }
    // The quad is drawn with whatever textures were last uploaded; for an unknown code format
    // those are the previous picture's.
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    glBindTexture(GL_TEXTURE_2D, 0);
    QIRO_DRAIN_GL("qiro_opengl_display opengl return error, err=%d");
    if (record->doubleBuffer == 0) {
        glFlush();
    } else {
        glXSwapBuffers(display_of(presentation), static_cast<GLXDrawable>(presentation->qiro_hwnd));
    }
    QIRO_DRAIN_GL("glXSwapBuffers opengl return error, err=%d");
    // Re-mapping after the swap keeps the slot's storage in use until the swap has been issued.
    if (ring_index >= 0 && presentation->pbo_position_after != 0) {
        pbo_map_new_memory(record, ring_index);
    }
    _profile_end(presentation->render_profile);
    _profile_check_output(presentation->render_profile, presentation->qiro_display_id);
    return 0;
}

// Clears the window, deletes the textures and the shader (which may keep the ring) and releases
// the context. It returns false, keeping the context, when the release fails. If the ring was kept
// and has no context of its own yet, the context and X connection pass to the record instead of
// being destroyed.
bool qiro_opengl_uninit(qiro_presentation* presentation) {
    if (presentation == nullptr) {
        QIRO_LOG(QIRO_LOG_ERROR, "presentation is NULL");
        return false;
    }
    if (presentation->render == nullptr || presentation->glx_context == nullptr) {
        QIRO_LOG(QIRO_LOG_INFO, "qiro_display_id[%d], presentation->render == NULL, not inited!",
                 presentation->qiro_display_id);
        presentation->render = nullptr;
        return true;
    }
    make_current(presentation);
    glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    glFinish();
    qiro_opengl_uninit_texture(presentation);
    qiro_opengl_uninit_shader(presentation);
    Display* dpy = display_of(presentation);
    if (!glXMakeCurrent(dpy, None, nullptr)) {
        QIRO_LOG(QIRO_LOG_ERROR, "uninit opengl fail.");
        return false;
    }
    qiro_opengl_shader* record = presentation->render;
    if (record->ring_kept.load() && record->kept_context == nullptr) {
        // The kept ring's buffers go with this context: both stay until its
        // frame threads have left, and go with the display's next set-up.
        record->kept_display = dpy;
        record->kept_context = presentation->glx_context;
        QIRO_LOG(QIRO_LOG_ERROR,
                 "display_id[%d]: context and X connection kept for the frame threads still in "
                 "the ring",
                 presentation->qiro_display_id);
        presentation->glx_context = nullptr;
        presentation->render = nullptr;
        presentation->qiro_hdc = nullptr;
        return true;
    }
    glXDestroyContext(dpy, static_cast<GLXContext>(presentation->glx_context));
    QIRO_LOG(QIRO_LOG_INFO,
             "qiro_opengl_unint seccuss presentation->qiro_display_id[%d], dpy[%d], qiro_hwnd[%d]",
             presentation->qiro_display_id, static_cast<int>(reinterpret_cast<uintptr_t>(dpy)),
             static_cast<int>(presentation->qiro_hwnd));
    presentation->glx_context = nullptr;
    presentation->render = nullptr;
    presentation->qiro_hdc = nullptr;
    XCloseDisplay(dpy);
    return true;
}
