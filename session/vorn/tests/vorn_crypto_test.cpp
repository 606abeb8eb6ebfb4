/*
 * Tests a record layer that seals plaintext into records made of a 13-byte header (three magic
 * bytes, flag1, a zero byte, then big-endian data length and body length) followed by a ciphered
 * body, across five AES-256 modes. Most tests pair two Layer instances over in-memory MemorySock
 * transports: the writer seals records, its sent bytes are queued on the reader's socket, and each
 * read is checked for its count and its bytes. The helpers queue records whole or in pieces with
 * "nothing now" answers between them, and mark the caller's buffer so that any write past a read's
 * reported count is caught. The last tests run a separate peer process, either over a real socket
 * or through a recorded stream read back in pieces.
 */
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "TestSupport.h"
#include "VornTestUtil.h"
#include "vorn/vorn_crypto.h"
#include "vorn_crypto_body.h"

namespace {

using vorntest::LogCapture;
using vorntest::MemorySock;
using vorntest::Pattern;
using vorntest::Settings;

// Every loop over modes walks these five; in the length checks below, CBC is the only one whose
// body length differs from its data length.
constexpr uint32_t kMethods[] = {VORN_CRYPTO_AES_256_CFB, VORN_CRYPTO_AES_256_OFB,
                                 VORN_CRYPTO_AES_256_CTR, VORN_CRYPTO_AES_256_CBC,
                                 VORN_CRYPTO_AES_256_GCM};

// Casts each byte through uint8_t before widening so that a byte such as 0xFF does not sign-extend
// into the upper bits; bytes 00 00 01 00 give 256. Offsets 5 and 9 of a record hold its data
// length and body length.
uint32_t BigEndian32(const std::string& bytes, size_t at) {
    auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + i])); };
    return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// Builds a header by hand so that tests can forge lengths, flags or magic that the writer never
// produces. For example, Header(20, 32) gives the magic, 01, 00, then 00 00 00 14 and 00 00 00 20,
// which is 13 bytes in all.
std::string Header(uint32_t data_len, uint32_t body_len, uint8_t flag1 = 1,
                   const char* magic = "\x17\x03\x01") {
    std::string header(magic, 3);
    header += static_cast<char>(flag1);
    header += '\0';
    for (uint32_t value : {data_len, body_len}) {
        // Shifts of 24, 16, 8 and 0 emit the most significant byte first.
        for (int shift = 24; shift >= 0; shift -= 8) {
            header += static_cast<char>(value >> shift);
        }
    }
    return header;
}

// One instance over an in-memory transport.
struct Layer {
    MemorySock sock;
    vorn_crypto_instance* handle = nullptr;
    // A failed init is only reported as a test failure, so the test keeps running with the handle
    // it has.
    explicit Layer(uint32_t method) {
        sslevp_setting_info settings = Settings(method);
        sock_base base = sock.Base();
        handle = vorn_crypto_new(&settings, &base);
        EXPECT_EQ(vorn_crypto_init(handle), 0);
    }
    ~Layer() { vorn_crypto_destroy(handle); }
    // Reads until n bytes came or a call answers 0 or less.
    std::string ReadAll(size_t n, uint32_t chunk = 65536) {
        std::string out;
        std::string buffer(chunk, '\0');
        while (out.size() < n) {
            int32_t got = vorn_crypto_read(handle, &buffer[0], chunk);
            // A 0 ("nothing now") ends the loop as well, so the whole record must already be
            // queued before this is called.
            if (got <= 0) {
                break;
            }
            out.append(buffer, 0, got);
        }
        return out;
    }
    // Makes one record of the plaintext with this layer's own writer.
    std::string Seal(const std::string& plain) {
        sock.sent.clear();
        EXPECT_EQ(vorn_crypto_write(handle, plain.data(), plain.size()),
                  static_cast<int32_t>(plain.size()));
        return sock.sent;
    }
};

// The caller's buffer: `room` bytes offered to each read, and a guard behind
// them, all marked before each read, so that a byte written past what the
// read reports shows in any build.
struct CallerBuffer {
    static constexpr char kMark = '\xA5';
    static constexpr size_t kGuard = 32;
    uint32_t room;
    std::string bytes;
    // The string holds the offered room plus the guard, so a read that runs past room lands on
    // marked bytes that UntouchedFrom then inspects.
    explicit CallerBuffer(uint32_t size) : room(size), bytes(size + kGuard, kMark) {}
    int32_t Read(vorn_crypto_instance* handle) {
        std::fill(bytes.begin(), bytes.end(), kMark);
        return vorn_crypto_read(handle, &bytes[0], room);
    }
    // The check runs from `at` through the guard, so it covers both the unused part of room and
    // the bytes behind it.
    bool UntouchedFrom(size_t at) const {
        return std::all_of(bytes.begin() + at, bytes.end(), [](char c) { return c == kMark; });
    }
};

// The caller's buffer beside a record's plaintext: that length plus
// `beyond`, or `fixed` bytes where that is not 0.
struct Room {
    const char* label;
    int32_t beyond;
    uint32_t fixed;
};
const Room kRooms[] = {
    {"exactly the data", 0, 0},
    {"a byte more than the data", 1, 0},
    {"a block more than the data", 16, 0},
    {"a byte less than the data", -1, 0},
    {"seven bytes", 0, 7},
};
// Example: with length 20, "a byte less" gives 19, and "seven bytes" gives 7 whatever the length.
// With length 1, a beyond of -1 gives 0, which callers skip.
uint32_t RoomFor(const Room& room, size_t length) {
    return room.fixed != 0 ? room.fixed : static_cast<uint32_t>(length + room.beyond);
}

enum class Delivery { kWhole, kPieces };
const Delivery kDeliveries[] = {Delivery::kWhole, Delivery::kPieces};

// Queues a record in one piece, or cut inside the header, after the body's
// first byte and at its half, with a "nothing now" after every piece.
void Deliver(MemorySock& sock, const std::string& record, Delivery delivery) {
    if (delivery == Delivery::kWhole) {
        sock.Feed(record);
        return;
    }
    // The body is everything after the fixed-size header.
    const size_t body = record.size() - VORN_CRYPTO_HEADER_LEN;
    // Pieces of 5 and 8 split the 13-byte header, then come 1 body byte and half the body. For a
    // 20-byte body, the cuts fall 5, 13, 14 and 24 bytes into the record.
    sock.FeedSplit(record, {5, 0, 8, 0, 1, 0, body / 2, 0});
}

// One read, past the "nothing now" answers of pieces still queued; no answer
// writes past what it reports.
int32_t ReadSome(Layer& reader, CallerBuffer& buffer) {
    // A read answering 0 is retried only when it used up a queued piece, which shows that the 0
    // came from a "nothing now" piece; a 0 that consumed nothing is returned to the caller.
    for (;;) {
        const size_t queued = reader.sock.pieces.size();
        int32_t n = buffer.Read(reader.handle);
        // On 0 or an error, the whole buffer must still be marked; otherwise only the bytes past
        // the reported count must be.
        EXPECT_TRUE(buffer.UntouchedFrom(n > 0 ? n : 0)) << "read answered " << n;
        if (n != 0 || reader.sock.pieces.size() >= queued) {
            return n;
        }
    }
}

// Reads one record of `size` bytes: each read hands out all the buffer takes
// of the record's rest, never part of the next record.
std::string ReadRecord(Layer& reader, CallerBuffer& buffer, size_t size) {
    std::string got;
    while (got.size() < size) {
        const size_t rest = size - got.size();
        int32_t n = ReadSome(reader, buffer);
        // Each read must answer exactly min(room, rest); for example, 25 bytes into a 7-byte room
        // arrive as 7, 7, 7, then 4. Any other answer stops the loop, so a stuck read cannot spin
        // forever.
        if (n != static_cast<int32_t>(std::min<size_t>(buffer.room, rest))) {
            ADD_FAILURE() << "read answered " << n << " with " << rest << " bytes of " << size
                          << " to come into " << buffer.room;
            break;
        }
        got.append(buffer.bytes, 0, n);
    }
    return got;
}

TEST(RecordLayer, EveryModeRoundTripsWithItsBodyLength) {
    // The lengths sit around the 16-byte block edges and reach 65488, the largest data one record
    // carries.
    const size_t lengths[] = {1, 15, 16, 20, 32, 1000, 65488};
    for (uint32_t method : kMethods) {
        for (size_t length : lengths) {
            Layer writer(method);
            std::string plain = Pattern(length, method);
            std::string record = writer.Seal(plain);
            // CBC rounds the body up to whole blocks (20 becomes 32, 16 stays 16); in the other
            // modes, GCM included, the body is exactly as long as the data.
            uint32_t body = method == VORN_CRYPTO_AES_256_CBC ? (length + 15) / 16 * 16 : length;
            ASSERT_EQ(record.size(), 13 + body) << method << " " << length;
            EXPECT_EQ(record.substr(0, 5), std::string("\x17\x03\x01\x01\x00", 5));
            EXPECT_EQ(BigEndian32(record, 5), length);
            EXPECT_EQ(BigEndian32(record, 9), body);
            // A body that differs from the plaintext shows that ciphering took place.
            EXPECT_NE(record.substr(13, length), plain.substr(0, length));

            Layer reader(method);
            reader.sock.Feed(record);
            EXPECT_EQ(reader.ReadAll(length), plain) << method << " " << length;
        }
    }
}

TEST(RecordLayer, LargeWriteSendsOneFullRecord) {
    for (uint32_t method : kMethods) {
        Layer layer(method);
        std::string plain = Pattern(100000);
        // Only 65488 of the 100000 bytes are taken, which makes a single record of 65488 + 13 =
        // 65501 bytes.
        EXPECT_EQ(vorn_crypto_write(layer.handle, plain.data(), plain.size()), 65488);
        EXPECT_EQ(layer.sock.sent.size(), 65501u);
        EXPECT_EQ(BigEndian32(layer.sock.sent, 5), 65488u);
        Layer reader(method);
        reader.sock.Feed(layer.sock.sent);
        EXPECT_EQ(reader.ReadAll(65488), plain.substr(0, 65488));
    }
}

TEST(RecordLayer, PendingRecordIsFinishedBeforeNewData) {
    Layer layer(VORN_CRYPTO_AES_256_CTR);
    const std::string first = Pattern(100);
    // With nothing accepted, the write answers 0 but keeps the record pending inside the layer.
    layer.sock.send_limit = 0;
    EXPECT_EQ(vorn_crypto_write(layer.handle, first.data(), first.size()), 0);
    // Now the transport takes 5 bytes a call: the header is not out after
    // the first two, the rest comes in small steps, each answered 0.
    layer.sock.send_limit = 5;
    int calls = 0;
    int32_t ret = 0;
    const std::string other = "ignored while a record is pending";
    while ((ret = vorn_crypto_write(layer.handle, other.data(), other.size())) == 0) {
        ++calls;
        ASSERT_LT(calls, 100);
    }
    // Once the pending record is fully out, the write reports the 100 bytes of the first data, not
    // the length of `other`, which never enters the stream; 113 is 13 header bytes plus a 100-byte
    // CTR body.
    EXPECT_EQ(ret, 100);
    EXPECT_EQ(layer.sock.sent.size(), 113u);
    layer.sock.send_limit = -5;
    // A negative transport answer is passed straight back to the caller.
    EXPECT_EQ(vorn_crypto_write(layer.handle, other.data(), other.size()), -5);

    Layer reader(VORN_CRYPTO_AES_256_CTR);
    reader.sock.Feed(layer.sock.sent);
    EXPECT_EQ(reader.ReadAll(100), first);
}

TEST(RecordLayer, CbcPadsOnlyAPartialLastBlock) {
    Layer layer(VORN_CRYPTO_AES_256_CBC);
    std::string twenty = layer.Seal(Pattern(20));
    EXPECT_EQ(BigEndian32(twenty, 5), 20u);
    // 20 bytes of data are padded to two blocks, while 32 bytes already fill two blocks and gain
    // no extra padding block.
    EXPECT_EQ(BigEndian32(twenty, 9), 32u);
    std::string thirtyTwo = layer.Seal(Pattern(32));
    EXPECT_EQ(BigEndian32(thirtyTwo, 9), 32u);
    Layer reader(VORN_CRYPTO_AES_256_CBC);
    reader.sock.Feed(twenty + thirtyTwo);
    char buffer[64];
    // Each read stops at its record's end even though the 64-byte buffer could hold both records.
    EXPECT_EQ(vorn_crypto_read(reader.handle, buffer, sizeof(buffer)), 20);
    EXPECT_EQ(std::string(buffer, 20), Pattern(20));
    EXPECT_EQ(vorn_crypto_read(reader.handle, buffer, sizeof(buffer)), 32);
    EXPECT_EQ(std::string(buffer, 32), Pattern(32));
}

TEST(RecordLayer, ReadsAssembleAcrossPiecesAndHandOutInSteps) {
    for (uint32_t method : kMethods) {
        Layer writer(method);
        const std::string a = Pattern(25, 1);
        const std::string b = Pattern(300, 2);
        const std::string stream = writer.Seal(a) + writer.Seal(b);
        // 25 bytes into a 10-byte buffer: 10, 10, 5, then the next record.
        Layer reader(method);
        reader.sock.Feed(stream);
        char buffer[10];
        EXPECT_EQ(vorn_crypto_read(reader.handle, buffer, 10), 10);
        EXPECT_EQ(vorn_crypto_read(reader.handle, buffer, 10), 10);
        EXPECT_EQ(vorn_crypto_read(reader.handle, buffer, 10), 5);
        EXPECT_EQ(std::string(buffer, 5), a.substr(20));
        EXPECT_EQ(vorn_crypto_read(reader.handle, buffer, 10), 10);
        EXPECT_EQ(std::string(buffer, 10), b.substr(0, 10));

        // The header as 7 and 6 bytes with nothing in between, then the body
        // cut at every position.
        const std::string record = writer.Seal(b);
        // The cut starts at 1 and steps by 7 while staying below the body length of 300. The test
        // expects one 0 answer for each "nothing now" piece before all 300 bytes come at once.
        for (size_t cut = 1; cut < record.size() - 13; cut += 7) {
            Layer split(method);
            split.sock.FeedSplit(record, {7, 0, 6, cut, 0});
            std::string got(400, '\0');
            EXPECT_EQ(vorn_crypto_read(split.handle, &got[0], 400), 0);
            EXPECT_EQ(vorn_crypto_read(split.handle, &got[0], 400), 0);
            EXPECT_EQ(vorn_crypto_read(split.handle, &got[0], 400), 300);
            EXPECT_EQ(got.substr(0, 300), b) << method << " cut " << cut;
        }
    }
}

// A caller's buffer that takes a whole record gets it deciphered straight in;
// a smaller one gets it in steps. Either way each read hands out the same
// bytes, in the same counts, and writes nothing past them (a CBC record's
// padding included), whole or in pieces, with the next record intact.
TEST(RecordLayer, ReadsFillCallerBuffersOfEverySize) {
    // 65487 and 65488 test one byte below, and exactly at, the largest record, where a record fits
    // a buffer exactly or falls one byte short of it.
    const size_t lengths[] = {1, 15, 16, 20, 33, 4096, 65487, 65488};
    const std::string next = Pattern(40, 9);
    for (uint32_t method : kMethods) {
        Layer writer(method);
        // One trailing record, sealed once, follows every record under test; reading it intact
        // shows that the reader never hands out bytes across a record boundary.
        const std::string nextRecord = writer.Seal(next);
        for (size_t length : lengths) {
            // Seeding with method + length gives each case its own plaintext.
            const std::string plain = Pattern(length, method + length);
            const std::string record = writer.Seal(plain);
            for (const Room& room : kRooms) {
                const uint32_t size = RoomFor(room, length);
                // A zero room occurs only for length 1 combined with "a byte less", and such a
                // read is skipped.
                if (size == 0) {
                    continue;
                }
                for (Delivery delivery : kDeliveries) {
                    SCOPED_TRACE(std::string(get_algorithm_name(method)) + ", " +
                                 std::to_string(length) + " bytes into " + room.label +
                                 (delivery == Delivery::kPieces ? ", in pieces" : ""));
                    Layer reader(method);
                    Deliver(reader.sock, record, delivery);
                    Deliver(reader.sock, nextRecord, Delivery::kWhole);
                    CallerBuffer buffer(size);
                    EXPECT_TRUE(ReadRecord(reader, buffer, length) == plain);
                    CallerBuffer large(65536);
                    EXPECT_EQ(ReadRecord(reader, large, next.size()), next);
                }
            }
        }
    }
}

// CBC bodies of whole blocks, their header then made to claim less data, so
// that what the reader takes for padding is chosen here. A bad padding is
// refused into any buffer, large or small, whole or in pieces, before a byte
// of the record reaches it, and the stream stays refused.
TEST(RecordLayer, ABadPaddingIsRefusedWithNothingHandedOut) {
    struct Case {
        const char* label;
        std::string body;
        uint32_t data_len;
        bool good;
    };
    // Each padding byte holds the padding's own length, for example 20 data bytes followed by 12
    // bytes of 0x0c make 32. The bad cases break one byte at the start or at the end.
    const Case cases[] = {
        {"padding right, data in two blocks", Pattern(20) + std::string(12, '\x0c'), 20, true},
        {"padding right, one block", Pattern(1) + std::string(15, '\x0f'), 1, true},
        {"padding right after many blocks", Pattern(65480) + std::string(8, '\x08'), 65480, true},
        {"padding's last byte wrong", Pattern(20) + std::string(11, '\x0c') + '\x0b', 20, false},
        {"padding's first byte wrong", Pattern(20) + '\x0d' + std::string(11, '\x0c'), 20, false},
        {"bad padding in the only block", Pattern(1) + std::string(14, '\x0f') + '\x0e', 1, false},
        {"bad padding after many blocks", Pattern(65480) + std::string(7, '\x08') + '\0', 65480,
         false},
    };
    Layer writer(VORN_CRYPTO_AES_256_CBC);
    const std::string after = writer.Seal(Pattern(40, 9));
    for (const Case& c : cases) {
        // Each body is already whole blocks, so sealing adds no padding, which the next assertion
        // confirms.
        const std::string sealed = writer.Seal(c.body);
        ASSERT_EQ(BigEndian32(sealed, 9), c.body.size()) << c.label;
        // The forged header claims only data_len, so the reader treats the body's tail as padding
        // and checks it.
        const std::string record = Header(c.data_len, c.body.size()) + sealed.substr(13);
        for (const Room& room : kRooms) {
            const uint32_t size = RoomFor(room, c.data_len);
            if (size == 0) {
                continue;
            }
            for (Delivery delivery : kDeliveries) {
                SCOPED_TRACE(std::string(c.label) + ", into " + room.label +
                             (delivery == Delivery::kPieces ? ", in pieces" : ""));
                LogCapture log;
                Layer reader(VORN_CRYPTO_AES_256_CBC);
                Deliver(reader.sock, record, delivery);
                Deliver(reader.sock, after, Delivery::kWhole);
                CallerBuffer buffer(size);
                if (c.good) {
                    EXPECT_TRUE(ReadRecord(reader, buffer, c.data_len) ==
                                c.body.substr(0, c.data_len));
                    CallerBuffer large(65536);
                    EXPECT_EQ(ReadRecord(reader, large, 40), Pattern(40, 9));
                    continue;
                }
                // A refused record answers -1 without touching the buffer, and the next read
                // answers -1 again.
                EXPECT_EQ(ReadSome(reader, buffer), -1);
                EXPECT_TRUE(LogCapture::Contains("bad padding")) << LogCapture::All();
                EXPECT_EQ(ReadSome(reader, buffer), -1);
            }
        }
    }
}

TEST(RecordLayer, HostileRecordsAreRefusedAndStayRefused) {
    struct Case {
        const char* label;
        uint32_t method;
        std::string bytes;
        const char* message;
    };
    Layer cbc(VORN_CRYPTO_AES_256_CBC);
    std::string goodCbc = cbc.Seal(Pattern(20));
    Layer ctr(VORN_CRYPTO_AES_256_CTR);
    std::string goodCtr = ctr.Seal(Pattern(40));
    // 65502 bytes exceeds what the reader accepts for a body; for the non-CBC modes, body and data
    // lengths must be equal. The 32 'x' bytes decipher to a tail that fails the padding check, as
    // the expected log line shows.
    const Case cases[] = {
        {"handshake magic", 3, Header(4, 4, 1, "\x16\x03\x01") + "abcd",
         "read error magic[22 3 1]."},
        {"data length 0", 3, Header(0, 4) + "abcd", "read error, need_len: 4, data_len: 0."},
        {"body length 0", 3, Header(4, 0), "read error, need_len: 0, data_len: 4."},
        {"length above the field limit", 3, Header(0x40000000, 4), "read error"},
        {"body larger than the buffer", 3, Header(65502, 65502), "read error"},
        {"flag1 not 1", 3, Header(4, 4, 2) + "abcd", "handle->header.flag1: 2"},
        {"stream body longer than its data", 3, Header(4, 8) + "abcdefgh", "read error"},
        {"stream data longer than its body", 3, Header(8, 4) + "abcd", "read error"},
        {"cbc body not whole blocks", 4, Header(20, 24) + std::string(24, 'x'), "read error"},
        {"cbc body a block too long", 4, Header(20, 48) + std::string(48, 'x'), "read error"},
        {"cbc data beyond the body", 4, Header(40, 32) + std::string(32, 'x'), "read error"},
        {"cbc garbled padding", 4, Header(20, 32) + std::string(32, 'x'), "bad padding"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        Layer reader(c.method);
        reader.sock.Feed(c.bytes);
        char buffer[256];
        EXPECT_EQ(vorn_crypto_read(reader.handle, buffer, sizeof(buffer)), -1) << c.label;
        EXPECT_TRUE(LogCapture::Contains(c.message)) << c.label << "\n" << LogCapture::All();
        // Nothing after a refused record is handed out, not even a good one.
        reader.sock.Feed(c.method == 4 ? goodCbc : goodCtr);
        EXPECT_EQ(vorn_crypto_read(reader.handle, buffer, sizeof(buffer)), -1) << c.label;
    }
}

TEST(RecordLayer, ACbcBodyOfPartBlocksIsRefusedWithALogLine) {
    Layer writer(VORN_CRYPTO_AES_256_CBC);
    Layer reader(VORN_CRYPTO_AES_256_CBC);
    reader.sock.Feed(writer.Seal(Pattern(20)));
    EXPECT_EQ(reader.ReadAll(20), Pattern(20));  // a header was read: deciphering may start
    LogCapture log;
    uint8_t body[32] = {};
    // Decrypt is called directly with a length that is not a multiple of 16; it answers -1 with a
    // log line, and then succeeds on 32 bytes using the same handle.
    EXPECT_EQ(vorn_crypto_decrypt(reader.handle, body, body, 20, nullptr), -1);
    EXPECT_TRUE(LogCapture::Contains("cbc body length 20 is not whole 16-byte blocks"))
        << LogCapture::All();
    EXPECT_EQ(vorn_crypto_decrypt(reader.handle, body, body, 32, nullptr), 32);
}

TEST(RecordLayer, TransportResultsPassThrough) {
    Layer reader(VORN_CRYPTO_AES_256_OFB);
    char buffer[16];
    // An empty socket answers 0, and a transport failure such as -7 is returned unchanged.
    EXPECT_EQ(vorn_crypto_read(reader.handle, buffer, sizeof(buffer)), 0);
    reader.sock.recv_failure = -7;
    EXPECT_EQ(vorn_crypto_read(reader.handle, buffer, sizeof(buffer)), -7);
}

TEST(RecordLayer, GatheringWriteMakesOneRecord) {
    Layer layer(VORN_CRYPTO_AES_256_GCM);
    const std::string a = Pattern(40000, 1);
    const std::string b = Pattern(40000, 2);
    // The empty middle entry is skipped. 40000 bytes from `a` and 25488 from `b` fill one
    // 65488-byte record.
    iovec iov[3] = {{const_cast<char*>(a.data()), a.size()},
                    {nullptr, 0},
                    {const_cast<char*>(b.data()), b.size()}};
    EXPECT_EQ(vorn_crypto_writev(layer.handle, iov, 3), 65488);
    Layer reader(VORN_CRYPTO_AES_256_GCM);
    reader.sock.Feed(layer.sock.sent);
    EXPECT_EQ(reader.ReadAll(65488), (a + b).substr(0, 65488));
    // A count of 0 and a null handle each answer -1.
    EXPECT_EQ(vorn_crypto_writev(layer.handle, iov, 0), -1);
    EXPECT_EQ(vorn_crypto_writev(nullptr, iov, 1), -1);
}

TEST(RecordLayer, SetupAndArgumentFailures) {
    LogCapture log;
    // Method 0 names "unknow" without logging anything, whereas 9 logs an invalid-params line.
    EXPECT_STREQ(get_algorithm_name(0), "unknow");
    EXPECT_EQ(LogCapture::Count(), 0u);
    EXPECT_STREQ(get_algorithm_name(9), "unknow");
    EXPECT_TRUE(LogCapture::Contains("invalid params, handle: 9."));
    EXPECT_STREQ(get_algorithm_name(5), "aes-256-gcm");
    EXPECT_EQ(get_encoded_buff_size(6, 10), -1);
    EXPECT_EQ(get_encoded_buff_size(4, 0), -1);
    // For method 4, 17 bytes round up to 32, two whole blocks; an unknown method 6 or a length of
    // 0 answers -1.
    EXPECT_EQ(get_encoded_buff_size(4, 17), 32);

    MemorySock sock;
    sock_base base = sock.Base();
    // Methods 0 and 6 still produce a handle, but its init fails and logs that the setup failed.
    for (uint32_t method : {0u, 6u}) {
        sslevp_setting_info settings = Settings(method);
        vorn_crypto_instance* handle = vorn_crypto_new(&settings, &base);
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(vorn_crypto_init(handle), -1) << method;
        vorn_crypto_destroy(handle);
    }
    EXPECT_TRUE(LogCapture::Contains("sslevp_ctx_setup failed."));
    sslevp_setting_info settings = Settings(1);
    EXPECT_EQ(vorn_crypto_new(nullptr, &base), nullptr);
    EXPECT_EQ(vorn_crypto_new(&settings, nullptr), nullptr);
    EXPECT_EQ(vorn_crypto_init(nullptr), -1);
    char buffer[4];
    EXPECT_EQ(vorn_crypto_write(nullptr, buffer, 4), -1);
    EXPECT_EQ(vorn_crypto_read(nullptr, buffer, 4), -1);
    vorn_crypto_destroy(nullptr);

    // No key material, key or IV appears in any message.
    const std::string all = LogCapture::All();
    // The hex form of key_material_a must not appear anywhere in the captured log.
    EXPECT_EQ(all.find(vorntest::KeyHex(settings.key_material_a)), std::string::npos);
}

bool StartPeer(testsupport::ChildProcess& peer, const std::vector<std::string>& args) {
    return vorntest::StartRecordPeer(peer, args);
}

std::vector<std::string> KeyArgs(uint32_t method) {
    // The peer receives the same key material as the local Settings, so that both sides seal and
    // open records alike.
    sslevp_setting_info settings = Settings(method);
    return {"--method", std::to_string(method),
            "--key-a",  vorntest::KeyHex(settings.key_material_a),
            "--key-b",  vorntest::KeyHex(settings.key_material_b)};
}

// EAGAIN maps to 0, the layer's "nothing now", and other errors map to -1; MSG_NOSIGNAL turns a
// write to a closed socket into an error instead of a SIGPIPE.
int32_t FdSend(void* opaque, const void* data, uint32_t len, int32_t) {
    ssize_t n = send(*static_cast<int*>(opaque), data, len, MSG_NOSIGNAL);
    return n < 0 ? (errno == EAGAIN ? 0 : -1) : static_cast<int32_t>(n);
}
// A 0 from recv means the peer closed the socket and is mapped to -1, so an ended stream is never
// mistaken for "nothing now".
int32_t FdRecv(void* opaque, void* buff, uint32_t len, int32_t) {
    ssize_t n = recv(*static_cast<int*>(opaque), buff, len, 0);
    return n < 0 ? (errno == EAGAIN ? 0 : -1) : n == 0 ? -1 : static_cast<int32_t>(n);
}

std::string Sha256(const std::string& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    return std::string(reinterpret_cast<char*>(digest), sizeof(digest));
}

TEST(RecordPeerTest, RecordsOfEveryModeCrossTheWire) {
    testsupport::TempRoot root;
    for (uint32_t method : kMethods) {
        const std::string portFile = root.path() + "/port." + std::to_string(method);
        std::vector<std::string> args = {"serve", "--port-file", portFile};
        std::vector<std::string> keys = KeyArgs(method);
        args.insert(args.end(), keys.begin(), keys.end());
        testsupport::ChildProcess peer;
        ASSERT_TRUE(StartPeer(peer, args));
        ASSERT_TRUE(
            testsupport::WaitUntil([&] { return access(portFile.c_str(), F_OK) == 0; }, 30000));
        int port = std::stoi(testsupport::ReadFile(portFile));
        int fd = vorn_transport_sock_connect("127.0.0.1", port, 10000);
        ASSERT_GE(fd, 0);
        sslevp_setting_info settings = Settings(method);
        sock_base base{&fd, FdSend, FdRecv, nullptr};
        vorn_crypto_instance* handle = vorn_crypto_new(&settings, &base);
        ASSERT_EQ(vorn_crypto_init(handle), 0);

        for (size_t length : {size_t{20}, size_t{32}, size_t{100000}, size_t{5}}) {
            const std::string plain = Pattern(length, static_cast<unsigned>(length));
            int32_t sent = vorn_crypto_write(handle, plain.data(), plain.size());
            // A 100000-byte write is cut to 65488, as in LargeWriteSendsOneFullRecord.
            size_t taken = length < 65488 ? length : 65488;
            ASSERT_EQ(sent, static_cast<int32_t>(taken)) << method;
            // The peer is expected to answer with the SHA-256 of the data it received, followed by
            // that data.
            const std::string expected = Sha256(plain.substr(0, taken)) + plain.substr(0, taken);
            std::string got;
            // The 70000-byte buffer is larger than any record, so each read can take a whole
            // record.
            std::string buffer(70000, '\0');
            while (got.size() < expected.size()) {
                int32_t n = vorn_crypto_read(handle, &buffer[0], buffer.size());
                ASSERT_GT(n, 0) << method << " " << length;
                got.append(buffer, 0, n);
            }
            EXPECT_TRUE(got == expected) << "method " << method << " length " << length;
        }
        vorn_crypto_destroy(handle);
        close(fd);
        // After the socket closes, the peer must exit with status 0.
        EXPECT_EQ(peer.WaitExit(60000), 0);
    }
}

TEST(RecordPeerTest, RecordedStreamsOfThePeerReadInAnyPieces) {
    testsupport::TempRoot root;
    const std::vector<size_t> lengths = {20, 32, 25, 1, 65488, 17};
    std::string list;
    for (size_t n : lengths) {
        list += std::to_string(n) + ",";
    }
    for (uint32_t method : kMethods) {
        const std::string out = root.path() + "/records." + std::to_string(method);
        // The peer writes records of the listed lengths to a file; each record's plaintext is
        // Pattern(length, k), where k is its index.
        std::vector<std::string> args = {"make", "--out", out, "--lengths", list};
        std::vector<std::string> keys = KeyArgs(method);
        args.insert(args.end(), keys.begin(), keys.end());
        testsupport::ChildProcess make;
        ASSERT_TRUE(StartPeer(make, args));
        ASSERT_EQ(make.WaitExit(60000), 0);
        const std::string stream = testsupport::ReadFile(out);
        // Piece sizes 1, 7 and 13 cut the 13-byte header and the body at many offsets; the last
        // size queues the whole stream as one piece.
        for (size_t piece : {size_t{1}, size_t{7}, size_t{13}, size_t{4096}, stream.size()}) {
            Layer reader(method);
            for (size_t at = 0; at < stream.size(); at += piece) {
                reader.sock.Feed(stream.substr(at, piece));
                // The empty piece after each chunk gives the reader a "nothing now" answer between
                // chunks.
                reader.sock.Feed("");
            }
            for (size_t k = 0; k < lengths.size(); ++k) {
                std::string got;
                // A buffer of exactly the record's length also checks that no read runs into the
                // next record.
                std::string buffer(lengths[k], '\0');
                while (got.size() < lengths[k]) {
                    int32_t n = vorn_crypto_read(reader.handle, &buffer[0], buffer.size());
                    ASSERT_GE(n, 0) << method << " piece " << piece;
                    // "Nothing now" with nothing left to come would be asked
                    // again for ever.
                    ASSERT_TRUE(n > 0 || !reader.sock.pieces.empty())
                        << method << " piece " << piece << ": the stream ended in record " << k;
                    got.append(buffer, 0, n);
                }
                EXPECT_EQ(got, Pattern(lengths[k], k)) << method << " record " << k;
            }
        }
    }
}

}  // namespace
